// The quality preset's stored preference and its encoder plan.
import type { Quality } from "../../engine/facade";
import { inRange, oneOf, readJson, type KeyValue } from "../../base/storage";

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
  const mode = p === "text" ? "text" : detectedContent(movingShare);
  let chroma: Chroma = "c420";
  if (mode === "text" && peerChroma !== "c420" && (p === "text" || ((p === "quality" || p === "balanced") && bitrate >= 3_000_000))) {
    chroma = peerChroma;
  }
  let fps: number;
  if (p === "speed") fps = rate;
  else if (mode === "motion") fps = p === "quality" && bitrate < 3_000_000 ? Math.max(30, Math.floor(rate / 2)) : rate;
  else if (p === "text") fps = Math.min(30, rate);
  else fps = bitrate >= 8_000_000 ? rate : Math.min(30, rate);
  const qp: [number, number] =
    mode === "text" ? (p === "text" ? [12, 34] : [16, 38]) : p === "quality" ? [18, 42] : p === "speed" ? [24, 48] : [20, 46];
  let scale = 1;
  if (mode === "motion" && (p === "speed" || p === "balanced") && bitrate < 3_000_000) scale = 2 / 3;
  else if (mode === "motion" && p === "speed" && bitrate < 6_000_000) scale = 0.75;
  const sharpen = scale < 1 ? 0.5 : mode === "text" ? null : 2;
  return { mode, chroma, fps, qp, scale, sharpen };
}

// More than this share of the picture changing per frame is motion.
export const MOTION_SHARE = 0.25;

export interface PictureFigures {
  movingShare: number;
  chroma: Chroma;
  refreshHz: number;
}

// The figures the plan is made from, as the session reports them: the share
// of the picture that moved (0 until the host has said; kept within 0..1),
// the chroma the stream carries (4:2:0 for anything unknown) and the host
// display's rate (the session's display's, else 60, when the host has not
// said), rounded to whole frames.
export function pictureFigures(
  stats: { movingShare?: unknown; chroma?: unknown; refreshHz?: unknown } | null | undefined,
  displayHz?: number,
): PictureFigures {
  const m = stats?.movingShare;
  const movingShare = typeof m === "number" && Number.isFinite(m) ? Math.min(1, Math.max(0, m)) : 0;
  const chroma = oneOf(stats?.chroma, ["c420", "c422", "c444"] as const, "c420");
  const positive = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 1;
  const hz = positive(stats?.refreshHz) ? stats.refreshHz : positive(displayHz) ? displayHz : 60;
  return { movingShare, chroma, refreshHz: Math.round(hz) };
}

// What the picture is, whatever preset encodes it.
export const detectedContent = (movingShare: number): "text" | "motion" => (movingShare > MOTION_SHARE ? "motion" : "text");
