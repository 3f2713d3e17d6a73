// The safe-area insets of the touch layout: what the phone's notch, rounded
// corners and home bar cover. An app that hosts this page may say them
// through its "TovakInsets" bridge (and the event "tovak-insets" when they
// change, as on rotation); without one the browser's own env(safe-area-inset-*)
// hold. They become the CSS variables --inset-top, -right, -bottom, -left.

export interface Insets {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

const SIDES = ["top", "right", "bottom", "left"] as const;
// More than this is no inset but a fault of the caller.
const MAX_INSET_PX = 400;

// Insets as the host app gives them: an object, or its JSON text (a native
// bridge hands strings); each side a number of CSS pixels, 0 to 400. Anything
// else is not read (null), so a bad value changes nothing.
export function readInsets(v: unknown): Insets | null {
  let x = v;
  if (typeof x === "string") {
    try {
      x = JSON.parse(x) as unknown;
    } catch {
      return null;
    }
  }
  if (!x || typeof x !== "object") return null;
  const o = x as Record<string, unknown>;
  const out = { top: 0, right: 0, bottom: 0, left: 0 };
  for (const side of SIDES) {
    const n = o[side];
    if (typeof n !== "number" || !Number.isFinite(n) || n < 0 || n > MAX_INSET_PX) return null;
    out[side] = n;
  }
  return out;
}

// The host app's bridge: the insets themselves, or an object whose `get()`
// gives them.
function fromBridge(bridge: unknown): Insets | null {
  if (!bridge || typeof bridge !== "object") return null;
  const get = (bridge as { get?: unknown }).get;
  if (typeof get === "function") {
    try {
      return readInsets((get as () => unknown).call(bridge));
    } catch {
      return null;
    }
  }
  return readInsets(bridge);
}

export function applyInsets(root: HTMLElement, insets: Insets): void {
  for (const side of SIDES) root.style.setProperty(`--inset-${side}`, `${insets[side]}px`);
}

// Applies the host app's insets now and whenever it says they changed;
// returns what stops following them.
export function followInsets(win: Window, root: HTMLElement): () => void {
  const bridge = () => (win as unknown as { TovakInsets?: unknown }).TovakInsets;
  const now = fromBridge(bridge());
  if (now) applyInsets(root, now);
  const changed = (e: Event) => {
    const detail = (e as CustomEvent<unknown>).detail;
    const next = readInsets(detail) ?? fromBridge(bridge());
    if (next) applyInsets(root, next);
  };
  win.addEventListener("tovak-insets", changed);
  return () => win.removeEventListener("tovak-insets", changed);
}
