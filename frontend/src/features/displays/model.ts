// The host's displays as the program lists them, turned into the geometry
// the arrangement and the stream request work on, and the privacy screen's
// state as the panel and overlay tell it.
import { bool, inRange, oneOf, readJson, type KeyValue } from "../../base/storage";
import type { Text } from "../../i18n/i18n";

// One entry of `display_list` (and the answer of `display_virtual_add`).
export interface ProgramDisplay {
  id: string;
  name: string;
  bounds: { x: number; y: number; w: number; h: number };
  pixelWidth: number;
  pixelHeight: number;
  scale: number;
  refreshHz: number;
  primary: boolean;
  builtin: boolean;
  isVirtual: boolean;
}

export type HostDisplay = DisplayGeometry & { isVirtual: boolean };

export function fromProgram(list: unknown): HostDisplay[] | null {
  if (!Array.isArray(list)) return null;
  const out: HostDisplay[] = [];
  for (const raw of list as Partial<ProgramDisplay>[]) {
    const b = raw?.bounds;
    if (!raw || typeof raw.id !== "string" || !b || typeof b.w !== "number" || typeof b.h !== "number") continue;
    out.push({
      id: raw.id,
      name: typeof raw.name === "string" ? raw.name : raw.id,
      width: Number(raw.pixelWidth) || b.w,
      height: Number(raw.pixelHeight) || b.h,
      bounds: { x: Number(b.x) || 0, y: Number(b.y) || 0, width: b.w, height: b.h },
      refreshHz: Number(raw.refreshHz) || 60,
      primary: raw.primary === true,
      isVirtual: raw.isVirtual === true,
    });
  }
  return out;
}

export interface PrivacyState {
  active: boolean;
  remainingMs: number | null;
  endReason: "hotkey" | "deadline" | "requested" | "shutdown" | null;
  inputLocked: boolean;
  shielded: string[];
}

export const PRIVACY_OFF: PrivacyState = { active: false, remainingMs: null, endReason: null, inputLocked: false, shielded: [] };

// Whole hours left, rounded up, for "Ends on its own after {h} h.".
export function hoursLeft(remainingMs: number | null): number | null {
  return remainingMs === null || !(remainingMs > 0) ? null : Math.ceil(remainingMs / 3_600_000);
}

export const END_REASONS: Record<NonNullable<PrivacyState["endReason"]>, Text> = {
  hotkey: { en: "Esc was pressed three times at the remote computer", zh: "远程电脑旁有人连按了三次 Esc" },
  deadline: { en: "its time ran out", zh: "时间已到" },
  requested: { en: "it was turned off from here", zh: "已从这里关闭" },
  shutdown: { en: "the program stopped", zh: "程序已停止" },
};

export interface VirtualAsk {
  width: number;
  height: number;
  refreshHz: number;
}

export const VIRTUAL_DEFAULT: VirtualAsk = { width: 1920, height: 1080, refreshHz: 60 };

// ---- the stream request

export type Resolution = "matchWindow" | "native" | "points" | "custom";

export interface DisplayPrefs {
  startOn: "main" | "all";
  resolution: Resolution;
  refreshHz: number;
  follow: boolean;
  privacyOnConnect: boolean;
  customWidth?: number;
  customHeight?: number;
}

export const DISPLAYS_KEY = "tr.displays.prefs";
export const DISPLAY_DEFAULTS: DisplayPrefs = {
  startOn: "main",
  resolution: "matchWindow",
  refreshHz: 0,
  follow: true,
  privacyOnConnect: false,
};

export function readDisplayPrefs(store: KeyValue): DisplayPrefs {
  const v = readJson(store, DISPLAYS_KEY);
  const out: DisplayPrefs = {
    startOn: oneOf(v.startOn, ["main", "all"] as const, DISPLAY_DEFAULTS.startOn),
    resolution: oneOf(v.resolution, ["matchWindow", "native", "points", "custom"] as const, DISPLAY_DEFAULTS.resolution),
    refreshHz: inRange(v.refreshHz, 0, 1000, DISPLAY_DEFAULTS.refreshHz),
    follow: bool(v.follow, DISPLAY_DEFAULTS.follow),
    privacyOnConnect: bool(v.privacyOnConnect, DISPLAY_DEFAULTS.privacyOnConnect),
  };
  if (typeof v.customWidth === "number" && typeof v.customHeight === "number") {
    out.customWidth = inRange(v.customWidth, 2, 16384, 1920);
    out.customHeight = inRange(v.customHeight, 2, 16384, 1080);
  }
  return out;
}

export interface DisplayGeometry {
  id: string;
  name: string;
  // pixels
  width: number;
  height: number;
  // points, placed in the arrangement
  bounds: { x: number; y: number; width: number; height: number };
  refreshHz: number;
  primary: boolean;
}

export interface StreamAsk {
  resolution: Resolution;
  refreshHz: number;
  window?: { width: number; height: number; pixelRatio: number };
  custom?: { width: number; height: number };
}

export type LimitedBy = "display" | "encoder" | "pixel-rate";
export interface StreamFit {
  width: number;
  height: number;
  refreshHz: number;
  scale: number;
  limitedBy: LimitedBy | null;
}

export const MAX_PIXEL_RATE = 2_123_366_400; // 8192 × 4320 × 60
export const MAX_REFRESH = 240;
export const MAX_SIDE = 8192;

const even = (v: number) => Math.max(2, Math.floor(v / 2) * 2);

export function fitStream(d: Pick<DisplayGeometry, "width" | "height" | "bounds" | "refreshHz">, ask: StreamAsk): StreamFit {
  let w: number;
  let h: number;
  switch (ask.resolution) {
    case "native":
      w = d.width;
      h = d.height;
      break;
    case "points":
      w = d.bounds.width;
      h = d.bounds.height;
      break;
    case "custom":
      w = ask.custom?.width ?? d.width;
      h = ask.custom?.height ?? d.height;
      break;
    default: {
      const ratio = ask.window && ask.window.pixelRatio > 0 && Number.isFinite(ask.window.pixelRatio) ? ask.window.pixelRatio : 1;
      w = (ask.window?.width ?? d.width) * ratio;
      h = (ask.window?.height ?? d.height) * ratio;
    }
  }
  w = Math.max(2, w);
  h = Math.max(2, h);
  const aspect = d.width > 0 && d.height > 0 ? d.width / d.height : w / h;
  if (w / h > aspect) w = h * aspect;
  else h = w / aspect;
  let limitedBy: LimitedBy | null = null;
  if (w > d.width + 0.5) {
    w = d.width;
    h = d.height;
    limitedBy = "display";
  }
  if (w > MAX_SIDE || h > MAX_SIDE) {
    const k = Math.min(MAX_SIDE / w, MAX_SIDE / h);
    w *= k;
    h *= k;
    limitedBy = "encoder";
  }
  const own = Math.max(1, d.refreshHz);
  let rate = Math.min(ask.refreshHz > 0 ? Math.min(ask.refreshHz, own) : own, MAX_REFRESH);
  if (w * h * rate > MAX_PIXEL_RATE) {
    const k = Math.sqrt(MAX_PIXEL_RATE / (w * h * rate));
    if (k >= 0.5) {
      w *= k;
      h *= k;
    } else {
      w /= 2;
      h /= 2;
      rate = Math.max(1, Math.floor(MAX_PIXEL_RATE / (w * h)));
    }
    limitedBy = "pixel-rate";
  }
  const width = even(w);
  const height = even(h);
  return { width, height, refreshHz: rate, scale: d.bounds.width > 0 ? width / d.bounds.width : 1, limitedBy };
}

// The stream request as the program reads it.
export function streamRequest(ask: StreamAsk): { resolution: Record<string, unknown>; refreshHz: number } {
  const resolution =
    ask.resolution === "matchWindow"
      ? {
          kind: "matchWindow",
          width: Math.round(ask.window?.width ?? 0),
          height: Math.round(ask.window?.height ?? 0),
          devicePixelRatio: ask.window?.pixelRatio ?? 1,
        }
      : ask.resolution === "custom"
        ? { kind: "fixed", width: Math.round(ask.custom?.width ?? 0), height: Math.round(ask.custom?.height ?? 0) }
        : { kind: ask.resolution };
  return { resolution, refreshHz: ask.refreshHz };
}

// Primary first, then left to right, then top to bottom.
export function orderDisplays<T extends Pick<DisplayGeometry, "primary" | "bounds">>(list: readonly T[]): T[] {
  return [...list].sort((a, b) => (a.primary === b.primary ? 0 : a.primary ? -1 : 1) || a.bounds.x - b.bounds.x || a.bounds.y - b.bounds.y);
}

// The demo's arrangement: side by side, half the pixel size in points (scale 2)
// for displays at least 3000 pixels wide.
export function demoGeometry(
  list: readonly { id: string; name: string; width: number; height: number; refreshHz: number; primary: boolean }[],
): DisplayGeometry[] {
  let x = 0;
  return list.map((d) => {
    const s = d.width >= 3000 ? 2 : 1;
    const g: DisplayGeometry = { ...d, bounds: { x, y: 0, width: d.width / s, height: d.height / s } };
    x += d.width / s;
    return g;
  });
}

export type Direction = "left" | "right" | "up" | "down";
// The nearest display in a direction: centre distance along the axis d > 0,
// sideways offset s ≤ d, smallest d + 2s.
export function neighbour<T extends Pick<DisplayGeometry, "id" | "bounds">>(list: readonly T[], fromId: string, dir: Direction): T | null {
  const from = list.find((d) => d.id === fromId);
  if (!from) return null;
  const c = (d: T) => ({ x: d.bounds.x + d.bounds.width / 2, y: d.bounds.y + d.bounds.height / 2 });
  const f = c(from);
  let best: T | null = null;
  let bestScore = Infinity;
  for (const d of list) {
    if (d.id === fromId) continue;
    const p = c(d);
    const along = dir === "right" ? p.x - f.x : dir === "left" ? f.x - p.x : dir === "down" ? p.y - f.y : f.y - p.y;
    const side = dir === "left" || dir === "right" ? Math.abs(p.y - f.y) : Math.abs(p.x - f.x);
    if (along <= 0 || side > along) continue;
    const score = along + 2 * side;
    if (score < bestScore) {
      best = d;
      bestScore = score;
    }
  }
  return best;
}
