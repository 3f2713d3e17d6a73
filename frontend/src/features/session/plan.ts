// The arithmetic of the session features: the quality preset's encoder plan,
// the display stream request, mesh path grades and the stored preferences.
import type { Quality } from "../../engine/facade";
import type { KeyValue } from "../../shell/store";
import { bool, inRange, oneOf, readJson } from "./prefs";

// ---- quality

export type Preset = "speed" | "balanced" | "quality" | "text";
export type Chroma = "c420" | "c422" | "c444";

export interface QualityPrefs {
  preset: Preset;
  upscale: "fsr" | "off";
  sharpen: number;
  codec: "auto" | "h264" | "hevc" | "av1";
}

export const QUALITY_KEY = "tr.quality.v1";
export const QUALITY_DEFAULTS: QualityPrefs = { preset: "balanced", upscale: "fsr", sharpen: 0.25, codec: "auto" };

// Out-of-range stored values fall back to the defaults, field by field.
export function readQualityPrefs(store: KeyValue): QualityPrefs {
  const v = readJson(store, QUALITY_KEY);
  return {
    preset: oneOf(v.preset, ["speed", "balanced", "quality", "text"] as const, QUALITY_DEFAULTS.preset),
    upscale: oneOf(v.upscale, ["fsr", "off"] as const, QUALITY_DEFAULTS.upscale),
    sharpen: inRange(v.sharpen, 0, 2, QUALITY_DEFAULTS.sharpen),
    codec: oneOf(v.codec, ["auto", "h264", "hevc", "av1"] as const, QUALITY_DEFAULTS.codec),
  };
}

// What the session is told: "quality" and "text" both mean fidelity.
export function sessionQuality(p: Preset): Quality {
  return p === "speed" ? "speed" : p === "balanced" ? "balanced" : "fidelity";
}

export interface EncoderPlan {
  mode: "text" | "motion";
  chroma: Chroma;
  fps: number;
  qp: [number, number];
  scale: number;
  // null: no sharpening.
  sharpen: number | null;
}

export function qualityPlan(p: Preset, movingShare: number, bitrate: number, peerChroma: Chroma, rate = 60): EncoderPlan {
  const mode = p === "text" ? "text" : movingShare > 0.25 ? "motion" : "text";
  let chroma: Chroma = "c420";
  if (mode === "text" && peerChroma !== "c420" && (p === "text" || ((p === "quality" || p === "balanced") && bitrate >= 3_000_000))) {
    chroma = peerChroma;
  }
  let fps: number;
  if (p === "speed") fps = rate;
  else if (mode === "motion") fps = p === "quality" && bitrate < 3_000_000 ? Math.max(30, Math.floor(rate / 2)) : rate;
  else if (p === "text") fps = Math.min(30, rate);
  else fps = bitrate >= 8_000_000 ? rate : Math.min(30, rate);
  const qp: [number, number] = mode === "text" ? (p === "text" ? [12, 34] : [16, 38])
    : p === "quality" ? [18, 42] : p === "speed" ? [24, 48] : [20, 46];
  let scale = 1;
  if (mode === "motion" && (p === "speed" || p === "balanced") && bitrate < 3_000_000) scale = 2 / 3;
  else if (mode === "motion" && p === "speed" && bitrate < 6_000_000) scale = 0.75;
  const sharpen = scale < 1 ? 0.5 : mode === "text" ? null : 2;
  return { mode, chroma, fps, qp, scale, sharpen };
}

// ---- displays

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
export const DISPLAY_DEFAULTS: DisplayPrefs = { startOn: "main", resolution: "matchWindow", refreshHz: 0, follow: true, privacyOnConnect: false };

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
    case "native": w = d.width; h = d.height; break;
    case "points": w = d.bounds.width; h = d.bounds.height; break;
    case "custom": w = ask.custom?.width ?? d.width; h = ask.custom?.height ?? d.height; break;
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
  const resolution = ask.resolution === "matchWindow"
    ? { kind: "matchWindow", width: Math.round(ask.window?.width ?? 0), height: Math.round(ask.window?.height ?? 0), devicePixelRatio: ask.window?.pixelRatio ?? 1 }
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
export function demoGeometry(list: readonly { id: string; name: string; width: number; height: number; refreshHz: number; primary: boolean }[]): DisplayGeometry[] {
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
    if (score < bestScore) { best = d; bestScore = score; }
  }
  return best;
}

// ---- mesh paths

export interface PathInfo {
  index: number;
  kind: string;
  remote: string;
  active: boolean;
  standby: boolean;
  alive: boolean;
  srttMs: number | null;
  minRttMs: number | null;
  fwdLossPct: number | null;
  rtLossPct: number | null;
  scoreMs: number | null;
}

export type PathGrade = "good" | "fair" | "poor";

export function meshGrade(paths: readonly PathInfo[]): PathGrade {
  const a = paths.find((p) => p.active);
  if (!a) return "poor";
  const v = (a.srttMs ?? Infinity) + 8 * (a.fwdLossPct ?? 0);
  return v < 60 ? "good" : v < 160 ? "fair" : "poor";
}

const rank = (p: PathInfo) => (p.active ? 0 : p.standby ? 1 : p.alive ? 2 : 3);
export function orderPaths(paths: readonly PathInfo[]): PathInfo[] {
  return [...paths].sort((a, b) => rank(a) - rank(b) || (a.scoreMs ?? Infinity) - (b.scoreMs ?? Infinity) || a.index - b.index);
}

// IPv6 addresses over 28 characters keep their first 9 and last 6 characters.
export function shortRemote(remote: string): string {
  return remote.includes(":") && remote.split(":").length > 2 && remote.length > 28
    ? `${remote.slice(0, 9)}…${remote.slice(-6)}`
    : remote;
}

const num = (v: number | null, digits = 1) => (v === null || !Number.isFinite(v) ? "-" : v.toFixed(digits));

export function diagnostics(sessionId: string, at: Date, paths: readonly PathInfo[]): string {
  const lines = [`tovak-remote paths session=${sessionId} at=${at.toISOString()}`];
  for (const p of orderPaths(paths)) {
    const mark = p.active ? "*" : p.standby ? "+" : " ";
    lines.push(`${mark} ${p.kind.padEnd(6)} ${shortRemote(p.remote).padEnd(46)} rtt=${num(p.srttMs)} min=${num(p.minRttMs)} fwd=${num(p.fwdLossPct)} rt=${num(p.rtLossPct)} ${p.alive ? "alive" : "dead"}`);
  }
  return lines.join("\n");
}
