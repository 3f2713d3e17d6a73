import { describe, expect, it } from "vitest";
import { CORRECT_MS, GIVE_UP_MS, NOT_SEEN_MS, Predictor, readLatencyPrefs, SCROLL_PX_PER_UNIT } from "../../src/features/latency/model";
import { PhotonEstimator } from "../../src/session/photon";
import type { InputEvent } from "../../src/session/input";
import { MemoryStorage } from "./helpers";

describe("latency estimator", () => {
  // Input stamped at t = 0, 1, 2, …; one frame acknowledges each after `delays[i]`.
  const cases: { name: string; delays: number[]; p50: number; p95: number }[] = [
    { name: "one sample", delays: [40], p50: 40, p95: 40 },
    { name: "ten even samples", delays: [10, 20, 30, 40, 50, 60, 70, 80, 90, 100], p50: 60, p95: 100 },
    { name: "a slow outlier moves p95 only", delays: [...Array(19).fill(30), 400], p50: 30, p95: 400 },
  ];
  for (const c of cases) {
    it(c.name, () => {
      let now = 0;
      const est = new PhotonEstimator(() => now);
      c.delays.forEach((d, i) => {
        now = i * 1000;
        const e: InputEvent = { kind: "move", x: 0, y: 0 };
        est.stamp(e);
        now += d;
        est.frame(e.seq!);
      });
      // The newest sample was taken when the last event's frame was drawn.
      const latestAt = (c.delays.length - 1) * 1000 + c.delays[c.delays.length - 1]!;
      expect(est.figures()).toEqual({ p50: c.p50, p95: c.p95, n: c.delays.length, latestAt });
    });
  }

  it("has no figures before a frame acknowledges input", () => {
    const est = new PhotonEstimator(() => 0);
    est.stamp({ kind: "move", x: 0, y: 0 });
    est.frame(0);
    expect(est.figures()).toBeNull();
  });
});

describe("local prediction", () => {
  let seq = 0;
  const ev = (e: InputEvent): InputEvent => ({ ...e, seq: ++seq });

  it("draws the pointer at once and corrects it when a frame shows the move", () => {
    const p = new Predictor();
    p.input(ev({ kind: "move", x: 100, y: 200 }), 0);
    expect(p.view(10).pointer).toEqual({ x: 100, y: 200, state: "waiting" });
    expect(p.view(NOT_SEEN_MS).pointer?.state).toBe("notSeen");
    p.ack(seq, 600);
    expect(p.view(610).pointer?.state).toBe("correcting");
    expect(p.view(600 + CORRECT_MS).pointer).toBeNull();
  });

  it("types at the pressed point, takes back a Backspace and keeps acknowledged characters until corrected", () => {
    const p = new Predictor();
    p.input(ev({ kind: "move", x: 5, y: 6 }), 0);
    p.input(ev({ kind: "button", button: 0, down: true }), 0);
    const a = ev({ kind: "key", hid: 4, down: true, modifiers: 0, text: "a" });
    p.input(a, 1);
    p.input(ev({ kind: "key", hid: 5, down: true, modifiers: 0, text: "b" }), 2);
    p.input(ev({ kind: "key", hid: 42, down: true, modifiers: 0, text: "\b" }), 3);
    p.input(ev({ kind: "key", hid: 6, down: true, modifiers: 0, text: "c" }), 4);
    p.input(ev({ kind: "key", hid: 6, down: false, modifiers: 0 }), 5);
    expect(p.view(10).text).toEqual({ x: 5, y: 6, chars: "ac", state: "waiting" });
    p.ack(a.seq!, 20);
    expect(p.view(30).text).toMatchObject({ chars: "ac", state: "waiting" });
    expect(p.view(20 + CORRECT_MS).text).toMatchObject({ chars: "c" });
  });

  it("shifts the picture by a waiting scroll and lets it snap back when shown; unseen input is dropped in the end", () => {
    const p = new Predictor();
    const s = ev({ kind: "scroll", dx: 0, dy: -120 });
    p.input(s, 0);
    expect(p.view(1).scroll).toEqual({ dy: Math.round(-120 * SCROLL_PX_PER_UNIT), state: "waiting" });
    p.ack(s.seq!, 50);
    expect(p.view(60).scroll).toEqual({ dy: 0, state: "correcting" });
    p.input(ev({ kind: "scroll", dx: 0, dy: 120 }), 100);
    expect(p.view(100 + GIVE_UP_MS).scroll).toBeNull();
  });

  it("reads its switches, falling back to on and no debug", () => {
    const s = new MemoryStorage();
    expect(readLatencyPrefs(s)).toEqual({ enabled: true, debug: false });
    s.setItem("tr.latency.v1", JSON.stringify({ enabled: "no", debug: true }));
    expect(readLatencyPrefs(s)).toEqual({ enabled: true, debug: true });
  });
});
