import { describe, expect, it } from "vitest";
import { InputBatcher } from "../../src/session/batcher";
import {
  HID_USAGE,
  InputQueue,
  KeyCapture,
  letterbox,
  modifierBits,
  pictureAspect,
  picturepoint,
  remoteButton,
  sessionAspect,
  typedText,
  wheelScroll,
  type InputEvent,
  type KeyLike,
} from "../../src/session/input";

describe("letterbox mapping", () => {
  const box = { left: 100, top: 50, width: 1000, height: 700 };
  const aspect = 16 / 9; // picture 1000 × 562.5, bars of 68.75 above and below
  const cases: { name: string; x: number; y: number; want: { x: number; y: number } | null }[] = [
    { name: "top-left corner of the picture", x: 100, y: 118.75, want: { x: 0, y: 0 } },
    { name: "bottom-right corner", x: 1100, y: 681.25, want: { x: 65535, y: 65535 } },
    { name: "centre", x: 600, y: 400, want: { x: 32768, y: 32768 } },
    { name: "in the top bar", x: 600, y: 100, want: null },
    { name: "in the bottom bar", x: 600, y: 700, want: null },
    { name: "left of the box", x: 99, y: 400, want: null },
  ];
  for (const c of cases) it(c.name, () => expect(picturepoint(box, aspect, c.x, c.y)).toEqual(c.want));

  it("puts bars left and right in a wide box", () => {
    expect(letterbox({ left: 0, top: 0, width: 2000, height: 900 }, 16 / 9)).toEqual({ left: 200, top: 0, width: 1600, height: 900 });
    expect(picturepoint({ left: 0, top: 0, width: 2000, height: 900 }, 16 / 9, 150, 450)).toBeNull();
    expect(picturepoint({ left: 0, top: 0, width: 0, height: 900 }, 16 / 9, 0, 0)).toBeNull();
  });

  it("takes the aspect of the first display, 16:9 without one", () => {
    expect(
      sessionAspect([
        { width: 2560, height: 1600 },
        { width: 1920, height: 1080 },
      ]),
    ).toBe(1.6);
    expect(sessionAspect([])).toBe(16 / 9);
  });

  it("takes the aspect of the picture once one came", () => {
    expect(pictureAspect({ width: 1920, height: 540 })).toBe(32 / 9);
    expect(pictureAspect({ width: 0, height: 540 })).toBeNull();
    expect(pictureAspect(null)).toBeNull();
  });
});

describe("buttons and wheel", () => {
  it("maps the browser's buttons 0..4 to 0, 2, 1, 3, 4", () => {
    expect([0, 1, 2, 3, 4, 5].map(remoteButton)).toEqual([0, 2, 1, 3, 4, null]);
  });
  const cases = [
    { name: "pixel wheel", dx: 0, dy: 4, mode: 0, want: { dx: 0, dy: -10 } },
    { name: "pixel wheel, halves round up", dx: 1, dy: -1.1, mode: 0, want: { dx: -2, dy: 3 } },
    { name: "line wheel", dx: 0, dy: 3, mode: 1, want: { dx: 0, dy: -300 } },
    { name: "line wheel sideways", dx: -0.5, dy: 0, mode: 1, want: { dx: 50, dy: 0 } },
    { name: "page mode counts as lines", dx: 0, dy: 1, mode: 2, want: { dx: 0, dy: -100 } },
  ];
  for (const c of cases) it(c.name, () => expect(wheelScroll(c.dx, c.dy, c.mode)).toEqual(c.want));
});

describe("coalescing", () => {
  const mv = (x: number): InputEvent => ({ kind: "move", x, y: x });
  it("keeps only the latest move, and a move waiting before another event goes first", () => {
    const q = new InputQueue();
    q.push(mv(1));
    q.push(mv(2));
    q.push(mv(3));
    q.push({ kind: "button", button: 0, down: true });
    q.push(mv(4));
    q.push(mv(5));
    q.push({ kind: "scroll", dx: 0, dy: -10 });
    q.push(mv(6));
    q.push(mv(7));
    expect(q.take()).toEqual([mv(3), { kind: "button", button: 0, down: true }, mv(5), { kind: "scroll", dx: 0, dy: -10 }, mv(7)]);
    expect(q.take()).toEqual([]);
  });
});

const key = (code: string, k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  code,
  key: k,
  shiftKey: false,
  ctrlKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

describe("keyboard", () => {
  it("uses the HID keyboard usages", () => {
    const want: [string, number][] = [
      ["KeyA", 4],
      ["KeyZ", 29],
      ["Digit1", 30],
      ["Digit9", 38],
      ["Digit0", 39],
      ["Enter", 40],
      ["Escape", 41],
      ["Backspace", 42],
      ["Tab", 43],
      ["Space", 44],
      ["Minus", 45],
      ["Slash", 56],
      ["CapsLock", 57],
      ["F1", 58],
      ["F12", 69],
      ["PrintScreen", 70],
      ["ArrowUp", 82],
      ["NumLock", 83],
      ["Numpad1", 89],
      ["Numpad0", 98],
      ["NumpadDecimal", 99],
      ["NumpadEqual", 103],
      ["F13", 104],
      ["F24", 115],
      ["IntlRo", 135],
      ["NonConvert", 139],
      ["Lang1", 144],
      ["Lang2", 145],
      ["ControlLeft", 224],
      ["ShiftLeft", 225],
      ["AltLeft", 226],
      ["MetaLeft", 227],
      ["ControlRight", 228],
      ["MetaRight", 231],
    ];
    expect(want.map(([c]) => [c, HID_USAGE[c]])).toEqual(want);
    for (const c of ["IntlBackslash", "ContextMenu", "Power", "MediaPlayPause", "Fn"]) expect(HID_USAGE[c]).toBeUndefined();
  });

  it("modifier bits and typed text", () => {
    expect(modifierBits({ shiftKey: true, ctrlKey: false, altKey: true, metaKey: true })).toBe(0b1101);
    expect(typedText(key("KeyA", "A", { shiftKey: true }))).toBe("A");
    expect(typedText(key("KeyA", "a", { ctrlKey: true }))).toBeUndefined();
    expect(typedText(key("Backspace", "Backspace"))).toBe("\b");
    expect(typedText(key("ArrowLeft", "ArrowLeft"))).toBeUndefined();
    expect(typedText(key("Space", " "))).toBe(" ");
  });

  it("sends nothing without capture, never sends Escape, and releases every held key when capture ends", () => {
    const k = new KeyCapture();
    expect(k.down(key("KeyA", "a"))).toBeNull();
    k.active = true;
    expect(k.down(key("ShiftLeft", "Shift", { shiftKey: true }))).toEqual({ kind: "key", hid: 225, down: true, modifiers: 1 });
    expect(k.down(key("KeyA", "A", { shiftKey: true }))).toEqual({ kind: "key", hid: 4, down: true, modifiers: 1, text: "A" });
    expect(k.down(key("MediaPlayPause", "MediaPlayPause"))).toBeNull();
    expect(k.down(key("Escape", "Escape"))).toBeNull();
    expect(k.up(key("KeyA", "A", { shiftKey: true }))).toEqual({ kind: "key", hid: 4, down: false, modifiers: 1 });
    expect(k.down(key("ControlRight", "Control", { ctrlKey: true }))).toMatchObject({ hid: 228 });
    expect(k.release()).toEqual([
      { kind: "key", hid: 225, down: false, modifiers: 0 },
      { kind: "key", hid: 228, down: false, modifiers: 0 },
    ]);
    expect(k.active).toBe(false);
    expect(k.heldCount).toBe(0);
  });
});

describe("sending", () => {
  // A picture element that hands its listeners to the test.
  function rig() {
    const win = { addEventListener() {}, removeEventListener() {} } as unknown as Window;
    const listeners = new Map<string, (e: unknown) => void>();
    const element = {
      addEventListener: (t: string, f: (e: unknown) => void) => listeners.set(t, f),
      removeEventListener() {},
      focus() {},
      setPointerCapture() {},
      getBoundingClientRect: () => ({ left: 0, top: 0, width: 160, height: 90 }),
    } as unknown as HTMLElement;
    const calls: { events: InputEvent[]; answer: () => void }[] = [];
    const batcher = new InputBatcher({
      element,
      aspect: () => 16 / 9,
      win,
      onError: () => {},
      onCapture: () => {},
      send: (events) => new Promise((resolve) => calls.push({ events, answer: () => resolve(null) })),
    });
    batcher.attach();
    const pointer = (type: string, button: number) =>
      listeners.get(type)!({ button, clientX: 80, clientY: 45, pointerId: 1, preventDefault() {} });
    // Lets the queued microtasks (the flush, a call's answer) run.
    const settle = async () => {
      for (let i = 0; i < 4; i++) await Promise.resolve();
    };
    return { calls, pointer, settle };
  }
  const buttons = (events: InputEvent[]) => events.filter((e) => e.kind === "button");

  it("sends at the end of the task, not a frame later, with all that task made", async () => {
    const { calls, pointer, settle } = rig();
    pointer("pointerdown", 0);
    expect(calls.length).toBe(0);
    await settle();
    expect(calls.length).toBe(1);
    expect(calls[0]!.events.map((e) => e.kind)).toEqual(["move", "button"]);
  });

  it("keeps one call in flight; what gathers meanwhile goes next, in order, once it answers", async () => {
    const { calls, pointer, settle } = rig();
    pointer("pointerdown", 0);
    await settle();
    pointer("pointerup", 0);
    await settle();
    pointer("pointerdown", 2);
    pointer("pointerup", 2);
    await settle();
    expect(calls.length).toBe(1);
    expect(buttons(calls[0]!.events)).toEqual([{ kind: "button", button: 0, down: true }]);
    calls[0]!.answer();
    await settle();
    expect(calls.length).toBe(2);
    expect(buttons(calls[1]!.events)).toEqual([
      { kind: "button", button: 0, down: false },
      { kind: "button", button: 1, down: true },
      { kind: "button", button: 1, down: false },
    ]);
    calls[1]!.answer();
    await settle();
    expect(calls.length).toBe(2);
  });
});
