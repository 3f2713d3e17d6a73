// Mouse, wheel and keyboard on the picture of the focused session, turned into
// the program's input events and sent once per animation frame.

export type InputEvent =
  | { kind: "move"; x: number; y: number; seq?: number }
  | { kind: "button"; button: number; down: boolean; seq?: number }
  | { kind: "scroll"; dx: number; dy: number; seq?: number }
  | { kind: "key"; hid: number; down: boolean; modifiers: number; text?: string; seq?: number };

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const FULL_SCALE = 65535;

// The picture inside `box` when it keeps the aspect `aspect` (width / height)
// and is centred with bars on two sides.
export function letterbox(box: Rect, aspect: number): Rect {
  if (!(box.width > 0 && box.height > 0) || !(aspect > 0)) return { left: box.left, top: box.top, width: 0, height: 0 };
  if (box.width / box.height > aspect) {
    const width = box.height * aspect;
    return { left: box.left + (box.width - width) / 2, top: box.top, width, height: box.height };
  }
  const height = box.width / aspect;
  return { left: box.left, top: box.top + (box.height - height) / 2, width: box.width, height };
}

// A pointer position in the picture as 0..65535 on both axes; null in the bars.
export function picturepoint(box: Rect, aspect: number, clientX: number, clientY: number): { x: number; y: number } | null {
  const p = letterbox(box, aspect);
  if (p.width <= 0 || p.height <= 0) return null;
  const fx = (clientX - p.left) / p.width;
  const fy = (clientY - p.top) / p.height;
  if (!(fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1)) return null;
  return { x: Math.round(fx * FULL_SCALE), y: Math.round(fy * FULL_SCALE) };
}

// The aspect of a picture of this size; null before there is one.
export function pictureAspect(size: { width: number; height: number } | null): number | null {
  return size && size.width > 0 && size.height > 0 ? size.width / size.height : null;
}

// The aspect of the session's first display; 16:9 without one.
export function sessionAspect(displays: readonly { width: number; height: number }[]): number {
  const d = displays[0];
  return d && d.width > 0 && d.height > 0 ? d.width / d.height : 16 / 9;
}

// The aspect of the picture the stage around `el` shows once one is drawn
// (what the pointer's mapping uses), else of the session's first display:
// layers drawn over the picture must place their points as that mapping does.
export function shownAspect(el: Element | null, displays: readonly { width: number; height: number }[]): number {
  const picture = el?.closest("[data-testid=stage]")?.querySelector<HTMLCanvasElement>("canvas.picture:not(.pending)");
  return (picture && pictureAspect(picture)) ?? sessionAspect(displays);
}

// The browser numbers the middle button 1 and the right one 2; the program
// numbers them the other way round.
const BUTTONS = [0, 2, 1, 3, 4];
export function remoteButton(browserButton: number): number | null {
  return BUTTONS[browserButton] ?? null;
}

export const DOM_DELTA_PIXEL = 0;
export function wheelScroll(deltaX: number, deltaY: number, deltaMode: number): { dx: number; dy: number } {
  const f = deltaMode === DOM_DELTA_PIXEL ? 2.5 : 100;
  // `+ 0` turns a rounded −0 into 0.
  return { dx: Math.round(-deltaX * f) + 0, dy: Math.round(-deltaY * f) + 0 };
}

// Only the latest move waits between flushes; any other event first queues
// the waiting move, so the order stays as it happened.
export class InputQueue {
  private events: InputEvent[] = [];
  private move: InputEvent | null = null;

  push(e: InputEvent): void {
    if (e.kind === "move") {
      this.move = e;
      return;
    }
    if (this.move) this.events.push(this.move);
    this.move = null;
    this.events.push(e);
  }

  take(): InputEvent[] {
    const out = this.events;
    if (this.move) out.push(this.move);
    this.events = [];
    this.move = null;
    return out;
  }

  get size(): number {
    return this.events.length + (this.move ? 1 : 0);
  }
}

// USB HID keyboard usages (keyboard page) by KeyboardEvent.code.
export const HID_USAGE: Readonly<Record<string, number>> = (() => {
  const t: Record<string, number> = {};
  for (let i = 0; i < 26; i++) t[`Key${String.fromCharCode(65 + i)}`] = 4 + i;
  for (let i = 1; i <= 9; i++) t[`Digit${i}`] = 29 + i;
  t.Digit0 = 39;
  const named: [string, number][] = [
    ["Enter", 40],
    ["Escape", 41],
    ["Backspace", 42],
    ["Tab", 43],
    ["Space", 44],
    ["Minus", 45],
    ["Equal", 46],
    ["BracketLeft", 47],
    ["BracketRight", 48],
    ["Backslash", 49],
    ["Semicolon", 51],
    ["Quote", 52],
    ["Backquote", 53],
    ["Comma", 54],
    ["Period", 55],
    ["Slash", 56],
    ["CapsLock", 57],
    ["PrintScreen", 70],
    ["ScrollLock", 71],
    ["Pause", 72],
    ["Insert", 73],
    ["Home", 74],
    ["PageUp", 75],
    ["Delete", 76],
    ["End", 77],
    ["PageDown", 78],
    ["ArrowRight", 79],
    ["ArrowLeft", 80],
    ["ArrowDown", 81],
    ["ArrowUp", 82],
    ["NumLock", 83],
    ["NumpadDivide", 84],
    ["NumpadMultiply", 85],
    ["NumpadSubtract", 86],
    ["NumpadAdd", 87],
    ["NumpadEnter", 88],
    ["Numpad0", 98],
    ["NumpadDecimal", 99],
    ["NumpadEqual", 103],
    ["IntlRo", 135],
    ["KanaMode", 136],
    ["IntlYen", 137],
    ["Convert", 138],
    ["NonConvert", 139],
    ["Lang1", 144],
    ["Lang2", 145],
    ["ControlLeft", 224],
    ["ShiftLeft", 225],
    ["AltLeft", 226],
    ["MetaLeft", 227],
    ["ControlRight", 228],
    ["ShiftRight", 229],
    ["AltRight", 230],
    ["MetaRight", 231],
  ];
  for (const [k, v] of named) t[k] = v;
  for (let i = 1; i <= 12; i++) t[`F${i}`] = 57 + i;
  for (let i = 13; i <= 24; i++) t[`F${i}`] = 91 + i;
  for (let i = 1; i <= 9; i++) t[`Numpad${i}`] = 88 + i;
  return Object.freeze(t);
})();

export interface KeyLike {
  code: string;
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  repeat?: boolean;
}

export function modifierBits(e: Pick<KeyLike, "shiftKey" | "ctrlKey" | "altKey" | "metaKey">): number {
  return (e.shiftKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);
}

// The text a key types, for latency hiding: printable keys without Meta,
// Ctrl or Alt, and Backspace as "\b".
export function typedText(e: KeyLike): string | undefined {
  if (e.metaKey || e.ctrlKey || e.altKey) return undefined;
  if (e.key === "Backspace") return "\b";
  return [...e.key].length === 1 ? e.key : undefined;
}

// Keyboard capture: which keys are down, so that leaving capture can let go
// of every one of them.
export class KeyCapture {
  active = false;
  private held = new Map<string, number>();

  // Events for a key going down; null when the key is not sent (no usage, or
  // capture is off). Escape is never sent: it ends capture (see `escape`).
  down(e: KeyLike): InputEvent | null {
    if (!this.active || e.code === "Escape") return null;
    const hid = HID_USAGE[e.code];
    if (hid === undefined) return null;
    this.held.set(e.code, hid);
    const ev: InputEvent = { kind: "key", hid, down: true, modifiers: modifierBits(e) };
    const text = typedText(e);
    if (text !== undefined) ev.text = text;
    return ev;
  }

  up(e: KeyLike): InputEvent | null {
    if (!this.active || e.code === "Escape") return null;
    const hid = HID_USAGE[e.code];
    if (hid === undefined) return null;
    this.held.delete(e.code);
    return { kind: "key", hid, down: false, modifiers: modifierBits(e) };
  }

  // Ends capture: a key-up for every key still down.
  release(): InputEvent[] {
    const out: InputEvent[] = [...this.held.values()].map((hid) => ({ kind: "key", hid, down: false, modifiers: 0 }));
    this.held.clear();
    this.active = false;
    return out;
  }

  get heldCount(): number {
    return this.held.size;
  }
}
