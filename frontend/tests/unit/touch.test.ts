// @vitest-environment happy-dom
// The touch layout: fingers as mouse events in each gesture mode, the stored
// mode, vibrations, and the host app's safe-area insets.
import { describe, expect, it, vi } from "vitest";
import type { InputEvent } from "../../src/session/input";
import {
  GESTURE_KEY,
  HAPTIC,
  LONG_PRESS_MS,
  readGestureMode,
  TouchGestures,
  vibrate,
  type GestureMode,
  type Haptic,
} from "../../src/session/touch";
import { followInsets, readInsets } from "../../src/window/insets";
import { MemoryStorage } from "./helpers";

// A 655 × 655 px picture at the page's origin: one pixel is 100 units.
const area = {
  toPoint: (x: number, y: number) =>
    x >= 0 && x <= 655.35 && y >= 0 && y <= 655.35 ? { x: Math.round(x * 100), y: Math.round(y * 100) } : null,
  size: () => ({ width: 655.35, height: 655.35 }),
};

type Step = ["down" | "move" | "up" | "cancel", number, number, number, number]; // op, finger, x, y, t

function run(mode: GestureMode, steps: Step[]) {
  const g = new TouchGestures(() => mode, area);
  const events: InputEvent[] = [];
  const haptics: Haptic[] = [];
  for (const [op, id, x, y, t] of steps) {
    const out = op === "cancel" ? g.cancel(id) : g[op]({ id, x, y, t });
    events.push(...out.events);
    if (out.haptic !== null) haptics.push(out.haptic);
  }
  return { events, haptics };
}

const btn = (button: number, down: boolean): InputEvent => ({ kind: "button", button, down });
const click = (button: number) => [btn(button, true), btn(button, false)];
const at = (x: number, y: number): InputEvent => ({ kind: "move", x, y });

describe("touch gestures", () => {
  it.each<[string, GestureMode, Step[], InputEvent[], Haptic[]]>([
    [
      "trackpad: a tap clicks where the pointer is",
      "trackpad",
      [
        ["down", 1, 100, 100, 0],
        ["up", 1, 102, 101, 80],
      ],
      [at(32768, 32768), ...click(0)],
      [HAPTIC.click],
    ],
    [
      "trackpad: a slide moves the pointer by 1.5 times the slide, and clicks nothing",
      "trackpad",
      [
        ["down", 1, 100, 100, 0],
        ["move", 1, 120, 100, 20],
        ["move", 1, 120, 90, 40],
        ["up", 1, 120, 90, 60],
      ],
      [at(35768, 32768), at(35768, 31268), at(35768, 31268)],
      [],
    ],
    [
      "trackpad: the pointer stops at the screen's edge",
      "trackpad",
      [
        ["down", 1, 0, 0, 0],
        ["move", 1, 600, 0, 20],
        ["up", 1, 600, 0, 40],
      ],
      [at(65535, 32768), at(65535, 32768)],
      [],
    ],
    [
      "a two-finger tap right-clicks",
      "trackpad",
      [
        ["down", 1, 100, 100, 0],
        ["down", 2, 200, 100, 10],
        ["up", 1, 100, 100, 90],
        ["up", 2, 200, 100, 95],
      ],
      [at(32768, 32768), ...click(1)],
      [HAPTIC.rightClick],
    ],
    [
      "a long press right-clicks",
      "trackpad",
      [
        ["down", 1, 100, 100, 0],
        ["up", 1, 100, 100, LONG_PRESS_MS],
      ],
      [at(32768, 32768), ...click(1)],
      [HAPTIC.rightClick],
    ],
    [
      "two fingers sliding up scroll down, as a wheel does",
      "touch",
      [
        ["down", 1, 100, 300, 0],
        ["down", 2, 200, 300, 5],
        ["move", 1, 100, 280, 20],
        ["move", 2, 200, 280, 25],
        ["up", 1, 100, 280, 40],
        ["up", 2, 200, 280, 45],
      ],
      [
        { kind: "scroll", dx: 0, dy: -25 },
        { kind: "scroll", dx: 0, dy: -25 },
      ],
      [],
    ],
    [
      "touch: a tap clicks where the finger was",
      "touch",
      [
        ["down", 1, 100, 200, 0],
        ["up", 1, 103, 200, 80],
      ],
      [at(10000, 20000), ...click(0)],
      [HAPTIC.click],
    ],
    [
      "touch: a slide presses where the finger first touched and drags",
      "touch",
      [
        ["down", 1, 100, 200, 0],
        ["move", 1, 150, 200, 30],
        ["move", 1, 200, 250, 60],
        ["up", 1, 200, 250, 90],
      ],
      [at(10000, 20000), btn(0, true), at(15000, 20000), at(20000, 25000), at(20000, 25000), btn(0, false)],
      [HAPTIC.drag],
    ],
    [
      "touch: a drag the system takes back lets go and clicks nothing",
      "touch",
      [
        ["down", 1, 100, 200, 0],
        ["move", 1, 150, 200, 30],
        ["cancel", 1, 0, 0, 40],
      ],
      [at(10000, 20000), btn(0, true), at(15000, 20000), btn(0, false)],
      [HAPTIC.drag],
    ],
  ])("%s", (_name, mode, steps, events, haptics) => {
    const got = run(mode, steps);
    expect(got.events).toEqual(events);
    expect(got.haptics).toEqual(haptics);
  });

  it("keeps the mode a gesture started with, and the pointer between gestures", () => {
    let mode: GestureMode = "touch";
    const g = new TouchGestures(() => mode, area);
    g.down({ id: 1, x: 10, y: 20, t: 0 });
    mode = "trackpad";
    expect(g.up({ id: 1, x: 10, y: 20, t: 50 }).events).toEqual([at(1000, 2000), ...click(0)]);
    g.down({ id: 2, x: 300, y: 300, t: 100 });
    expect(g.up({ id: 2, x: 300, y: 300, t: 150 }).events).toEqual([at(1000, 2000), ...click(0)]);
  });
});

describe("gesture mode and vibrations", () => {
  it.each([
    [null, "trackpad"],
    ["touch", "touch"],
    ["trackpad", "trackpad"],
    ["pinch", "trackpad"],
  ])("stored %s reads as %s", (stored, mode) => {
    const s = new MemoryStorage();
    if (stored !== null) s.setItem(GESTURE_KEY, stored);
    expect(readGestureMode(s)).toBe(mode);
  });

  it("vibrates where the device offers it, and is quiet elsewhere", () => {
    const nav = { vibrate: vi.fn(() => true) };
    vibrate(HAPTIC.rightClick, nav);
    expect(nav.vibrate).toHaveBeenCalledWith([10, 50, 10]);
    expect(() => vibrate(HAPTIC.click, {})).not.toThrow();
    expect(() =>
      vibrate(HAPTIC.click, {
        vibrate: () => {
          throw new Error("not allowed");
        },
      }),
    ).not.toThrow();
  });
});

describe("safe-area insets from the host app", () => {
  it.each([
    ["an object", { top: 47, right: 0, bottom: 34, left: 0 }, { top: 47, right: 0, bottom: 34, left: 0 }],
    ["its JSON text", '{"top":20,"right":44,"bottom":21,"left":44}', { top: 20, right: 44, bottom: 21, left: 44 }],
    ["a side missing", { top: 47, bottom: 34, left: 0 }, null],
    ["a negative side", { top: -1, right: 0, bottom: 0, left: 0 }, null],
    ["an absurd side", { top: 5000, right: 0, bottom: 0, left: 0 }, null],
    ["broken JSON", "{top:", null],
    ["nothing", undefined, null],
  ])("reads %s", (_name, v, insets) => {
    expect(readInsets(v)).toEqual(insets);
  });

  it("applies the bridge's insets at once and again on each tovak-insets event", () => {
    const root = document.createElement("div");
    const w = window as unknown as { TovakInsets?: unknown };
    let now = '{"top":47,"right":0,"bottom":34,"left":0}';
    w.TovakInsets = { get: () => now };
    const stop = followInsets(window, root);
    const read = () => ["top", "right", "bottom", "left"].map((s) => root.style.getPropertyValue(`--inset-${s}`));
    expect(read()).toEqual(["47px", "0px", "34px", "0px"]);
    // Rotated: the event carries the new insets...
    window.dispatchEvent(new CustomEvent("tovak-insets", { detail: { top: 0, right: 47, bottom: 21, left: 47 } }));
    expect(read()).toEqual(["0px", "47px", "21px", "47px"]);
    // ...or only says they changed, and the bridge has them.
    now = '{"top":47,"right":0,"bottom":34,"left":0}';
    window.dispatchEvent(new Event("tovak-insets"));
    expect(read()).toEqual(["47px", "0px", "34px", "0px"]);
    // A bad value changes nothing.
    window.dispatchEvent(new CustomEvent("tovak-insets", { detail: { top: "lots" } }));
    now = "nonsense";
    window.dispatchEvent(new Event("tovak-insets"));
    expect(read()).toEqual(["47px", "0px", "34px", "0px"]);
    stop();
    delete w.TovakInsets;
  });
});
