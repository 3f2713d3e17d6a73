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
  const qp: [number, number] =
    mode === "text" ? (p === "text" ? [12, 34] : [16, 38]) : p === "quality" ? [18, 42] : p === "speed" ? [24, 48] : [20, 46];
  let scale = 1;
  if (mode === "motion" && (p === "speed" || p === "balanced") && bitrate < 3_000_000) scale = 2 / 3;
  else if (mode === "motion" && p === "speed" && bitrate < 6_000_000) scale = 0.75;
  const sharpen = scale < 1 ? 0.5 : mode === "text" ? null : 2;
  return { mode, chroma, fps, qp, scale, sharpen };
}
