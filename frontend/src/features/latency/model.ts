// Latency hiding: what this computer draws at once for input that the remote
// picture has not shown yet (the pointer, typed characters, scrolling), and
// how each prediction is corrected when a frame acknowledging its input
// arrives. Input events carry a `seq`; a frame's ack is the newest seq the
// host had applied when it captured the frame.
import type { InputEvent } from "../../session/input";
import { bool, readJson, type KeyValue } from "../../base/storage";
import type { Text } from "../../i18n/i18n";

export const LATENCY_KEY = "tr.latency.v1";
export interface LatencyPrefs {
  enabled: boolean;
  debug: boolean;
}
export function readLatencyPrefs(store: KeyValue): LatencyPrefs {
  const v = readJson(store, LATENCY_KEY);
  return { enabled: bool(v.enabled, true), debug: bool(v.debug, false) };
}

// A prediction is drawn until a frame shows its input, then fades out over
// CORRECT_MS while the picture takes over; one not shown after NOT_SEEN_MS is
// marked, and one not shown after GIVE_UP_MS is dropped.
export const CORRECT_MS = 150;
export const NOT_SEEN_MS = 500;
export const GIVE_UP_MS = 2000;

export type PredictionKind = "pointer" | "text" | "scroll";
export type PredictionState = "waiting" | "notSeen" | "correcting";

export const LABELS: Record<PredictionKind | "notSeen" | "correcting", Text> = {
  pointer: { en: "Local pointer", zh: "本地指针" },
  text: { en: "Predicted text", zh: "预测的文字" },
  scroll: { en: "Scrolled locally", zh: "本地滚动" },
  notSeen: { en: "Not seen yet", zh: "尚未出现" },
  correcting: { en: "Being corrected", zh: "正在校正" },
};

interface Pending {
  seq: number;
  at: number;
  ackedAt: number | null;
}

export interface LocalView {
  // Picture coordinates 0..65535.
  pointer: { x: number; y: number; state: PredictionState } | null;
  text: { x: number; y: number; chars: string; state: PredictionState } | null;
  // Pixels the picture is shifted by while a scroll waits (the program's
  // scroll units are 1/120 of a notch; a notch moves about 40 px).
  scroll: { dy: number; state: PredictionState } | null;
}

export const SCROLL_PX_PER_UNIT = 40 / 120;

export class Predictor {
  private pointer: (Pending & { x: number; y: number }) | null = null;
  private chars: (Pending & { ch: string })[] = [];
  private anchor = { x: 0, y: 0 };
  private scrolls: (Pending & { dy: number })[] = [];
  private acked = 0;

  input(e: InputEvent, now: number): void {
    const seq = e.seq;
    if (seq === undefined) return;
    switch (e.kind) {
      case "move":
        this.pointer = { seq, at: now, ackedAt: null, x: e.x, y: e.y };
        return;
      case "button":
        // Typing continues where the pointer was pressed.
        if (e.down && this.pointer) {
          this.anchor = { x: this.pointer.x, y: this.pointer.y };
          this.chars = [];
        }
        return;
      case "scroll":
        if (e.dy !== 0) this.scrolls.push({ seq, at: now, ackedAt: null, dy: e.dy });
        return;
      case "key": {
        // `text` is set only for keys that type (Backspace as "\b").
        if (!e.down || !e.text) return;
        if (e.text === "\b") {
          for (let i = this.chars.length - 1; i >= 0; i--) {
            if (this.chars[i]!.ackedAt === null) {
              this.chars.splice(i, 1);
              break;
            }
          }
          return;
        }
        this.chars.push({ seq, at: now, ackedAt: null, ch: e.text });
      }
    }
  }

  // A frame was drawn that shows input up to `ack`.
  ack(ack: number, now: number): void {
    if (ack <= this.acked) return;
    this.acked = ack;
    const mark = (p: Pending | null) => {
      if (p && p.ackedAt === null && p.seq <= ack) p.ackedAt = now;
    };
    mark(this.pointer);
    this.chars.forEach(mark);
    this.scrolls.forEach(mark);
  }

  view(now: number): LocalView {
    const live = (p: Pending) => (p.ackedAt === null ? now - p.at < GIVE_UP_MS : now - p.ackedAt < CORRECT_MS);
    const state = (p: Pending): PredictionState => (p.ackedAt !== null ? "correcting" : now - p.at >= NOT_SEEN_MS ? "notSeen" : "waiting");
    if (this.pointer && !live(this.pointer)) this.pointer = null;
    this.chars = this.chars.filter(live);
    this.scrolls = this.scrolls.filter(live);
    const worst = (ps: Pending[]): PredictionState =>
      ps.some((p) => state(p) === "notSeen") ? "notSeen" : ps.every((p) => state(p) === "correcting") ? "correcting" : "waiting";
    const waitingScroll = this.scrolls.filter((s) => s.ackedAt === null);
    return {
      pointer: this.pointer ? { x: this.pointer.x, y: this.pointer.y, state: state(this.pointer) } : null,
      text: this.chars.length ? { ...this.anchor, chars: this.chars.map((c) => c.ch).join(""), state: worst(this.chars) } : null,
      scroll: this.scrolls.length
        ? { dy: Math.round(waitingScroll.reduce((a, s) => a + s.dy, 0) * SCROLL_PX_PER_UNIT), state: worst(this.scrolls) }
        : null,
    };
  }
}
