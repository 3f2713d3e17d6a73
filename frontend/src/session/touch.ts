// Fingers on the picture of the touch layout (phones and tablets), turned into
// the program's mouse events. Two ways to drive the other computer's pointer:
// "trackpad" (the default: a finger moves the pointer by how far it slides,
// as on a laptop's pad) and "touch" (the pointer goes where the finger is).
// In both, a tap clicks, a long press or a two-finger tap right-clicks, and
// two fingers sliding scroll. Each click gives a short vibration.
import type { KeyValue } from "../base/storage";
import { FULL_SCALE, type InputEvent } from "./input";

export type GestureMode = "trackpad" | "touch";
export const GESTURE_MODES: readonly GestureMode[] = ["trackpad", "touch"];
export const GESTURE_KEY = "tr.mobile.gestureMode";

export function readGestureMode(store: KeyValue): GestureMode {
  const v = store.getItem(GESTURE_KEY);
  return v === "touch" ? "touch" : "trackpad";
}

export function saveGestureMode(store: KeyValue, mode: GestureMode): void {
  store.setItem(GESTURE_KEY, mode);
}

// A finger that slides less than this is still tapping (CSS pixels).
export const SLOP_PX = 8;
// A finger held this long without sliding right-clicks when it lifts.
export const LONG_PRESS_MS = 500;
// Trackpad: a slide across the whole picture moves the pointer this many
// times across the other screen.
export const TRACKPAD_SPEED = 1.5;
// Two-finger slides scroll as a wheel's pixel deltas do (input.ts).
const SCROLL_PER_PX = 2.5;

// Vibration patterns (ms), for navigator.vibrate.
export const HAPTIC = {
  click: 10,
  rightClick: [10, 50, 10],
  drag: 20,
} as const;
export type Haptic = (typeof HAPTIC)[keyof typeof HAPTIC];

// A short vibration where the device offers one; nothing elsewhere.
export function vibrate(pattern: Haptic, nav: { vibrate?: unknown } = navigator): void {
  if (typeof nav.vibrate !== "function") return;
  try {
    (nav.vibrate as (p: number | readonly number[]) => boolean).call(nav, pattern);
  } catch {
    /* a refused vibration is no fault */
  }
}

export interface TouchPoint {
  id: number;
  // Client coordinates (CSS pixels) and the event's time (ms).
  x: number;
  y: number;
  t: number;
}

// Where the picture is: a client point as 0..65535 (null in the bars), and
// the picture's size in CSS pixels.
export interface PictureArea {
  toPoint(x: number, y: number): { x: number; y: number } | null;
  size(): { width: number; height: number };
}

export interface GestureOutput {
  events: InputEvent[];
  haptic: Haptic | null;
}

interface Finger {
  startX: number;
  startY: number;
  lastX: number;
  lastY: number;
}

const LEFT = 0;
const RIGHT = 1; // the program's numbering (input.ts)

export class TouchGestures {
  private fingers = new Map<number, Finger>();
  // The gesture under way: its mode, start, most fingers seen, and whether
  // it slid (then it is no tap) or is dragging with the left button held.
  private mode: GestureMode = "trackpad";
  private startT = 0;
  private most = 0;
  private slid = false;
  private dragging = false;
  private scrollRest = { x: 0, y: 0 };
  // Where the other computer's pointer is, as far as this page moved it.
  cursor = { x: Math.round(FULL_SCALE / 2), y: Math.round(FULL_SCALE / 2) };

  constructor(
    private readonly modeNow: () => GestureMode,
    private readonly area: PictureArea,
  ) {}

  down(p: TouchPoint): GestureOutput {
    if (this.fingers.size === 0) {
      this.mode = this.modeNow();
      this.startT = p.t;
      this.most = 0;
      this.slid = false;
      this.dragging = false;
      this.scrollRest = { x: 0, y: 0 };
    }
    this.fingers.set(p.id, { startX: p.x, startY: p.y, lastX: p.x, lastY: p.y });
    this.most = Math.max(this.most, this.fingers.size);
    return none();
  }

  move(p: TouchPoint): GestureOutput {
    const f = this.fingers.get(p.id);
    if (!f) return none();
    const out = none();
    if (Math.hypot(p.x - f.startX, p.y - f.startY) > SLOP_PX) this.slid = true;
    if (this.most === 1) {
      if (this.slid) this.slide(f, p, out);
    } else if (this.fingers.size >= 2 && this.slid) {
      this.scroll(f, p, out);
    }
    if (this.most === 1 && !this.slid) return out; // still a tap: keep the start
    f.lastX = p.x;
    f.lastY = p.y;
    return out;
  }

  up(p: TouchPoint): GestureOutput {
    const f = this.fingers.get(p.id);
    if (!f) return none();
    const out = this.most === 1 ? this.move(p) : none();
    this.fingers.delete(p.id);
    if (this.fingers.size > 0) return out;
    if (this.dragging) {
      out.events.push({ kind: "button", button: LEFT, down: false });
      this.dragging = false;
      return out;
    }
    if (this.slid) return out;
    const right = this.most >= 2 || p.t - this.startT >= LONG_PRESS_MS;
    if (this.mode === "touch" && this.most === 1) this.moveTo(f.startX, f.startY, out);
    else out.events.push({ kind: "move", ...this.cursor });
    const button = right ? RIGHT : LEFT;
    out.events.push({ kind: "button", button, down: true }, { kind: "button", button, down: false });
    out.haptic = right ? HAPTIC.rightClick : HAPTIC.click;
    return out;
  }

  // The system took the touch (a gesture of its own, an alert): let go of a
  // held button, click nothing.
  cancel(id: number): GestureOutput {
    if (!this.fingers.delete(id)) return none();
    const out = none();
    if (this.fingers.size === 0 && this.dragging) {
      out.events.push({ kind: "button", button: LEFT, down: false });
      this.dragging = false;
    }
    if (this.fingers.size === 0) this.slid = true;
    return out;
  }

  private slide(f: Finger, p: TouchPoint, out: GestureOutput) {
    if (this.mode === "trackpad") {
      const { width, height } = this.area.size();
      if (!(width > 0 && height > 0)) return;
      const k = (FULL_SCALE * TRACKPAD_SPEED) / width;
      this.cursor = {
        x: clamp(Math.round(this.cursor.x + (p.x - f.lastX) * k)),
        y: clamp(Math.round(this.cursor.y + ((p.y - f.lastY) * k * width) / height)),
      };
      out.events.push({ kind: "move", ...this.cursor });
      return;
    }
    // Touch: the press waits until the finger slides (a tap clicks instead),
    // then goes down where the finger first touched and drags from there.
    if (!this.dragging) {
      this.moveTo(f.startX, f.startY, out);
      out.events.push({ kind: "button", button: LEFT, down: true });
      out.haptic = HAPTIC.drag;
      this.dragging = true;
    }
    this.moveTo(p.x, p.y, out);
  }

  // Each finger adds half its own slide: the two together give the mean.
  private scroll(f: Finger, p: TouchPoint, out: GestureOutput) {
    const share = 1 / this.fingers.size;
    this.scrollRest.x += (p.x - f.lastX) * SCROLL_PER_PX * share;
    this.scrollRest.y += (p.y - f.lastY) * SCROLL_PER_PX * share;
    const dx = Math.trunc(this.scrollRest.x);
    const dy = Math.trunc(this.scrollRest.y);
    if (dx === 0 && dy === 0) return;
    this.scrollRest.x -= dx;
    this.scrollRest.y -= dy;
    out.events.push({ kind: "scroll", dx: dx + 0, dy: dy + 0 });
  }

  private moveTo(x: number, y: number, out: GestureOutput) {
    const q = this.area.toPoint(x, y);
    if (!q) return;
    this.cursor = q;
    out.events.push({ kind: "move", ...q });
  }
}

function none(): GestureOutput {
  return { events: [], haptic: null };
}

function clamp(v: number): number {
  return Math.max(0, Math.min(FULL_SCALE, v));
}

// The page shows the touch layout (main.tsx marks the document).
export function isTouchLayout(doc: Document = document): boolean {
  return doc.documentElement.classList.contains("touch");
}
