import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { createStore } from "../../base/store";
import { saveJson, type KeyValue } from "../../base/storage";
import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { decideUpscale, isSoftwareRenderer, rcasStrength, softwareRenderer, Upscaler } from "../../session/upscale";
import type { DrawnPicture, VideoStreamReader } from "../../session/videoreader";
import { useApp } from "../../ui/hooks";
import { Row, Toggle } from "../../ui/kit";
import {
  detectedContent,
  pictureFigures,
  QUALITY_KEY,
  qualityPlan,
  readQualityPrefs,
  sessionQuality,
  type Preset,
  type QualityPrefs,
} from "./model";

export const QUALITY_TEXTS = {
  quality: T("Quality", "画质"),
  upscale: T("GPU upscaling", "GPU 超分辨率"),
  noWebgl: T("This webview has no WebGL2, so GPU upscaling is off.", "此网页视图没有 WebGL2，因此 GPU 超分辨率已关闭。"),
  softwareWebgl: T(
    "This webview's WebGL2 runs only in software ({renderer}), so GPU upscaling is off: it would stall the picture.",
    "此网页视图的 WebGL2 只以软件方式运行（{renderer}），因此 GPU 超分辨率已关闭：它会让画面卡顿。",
  ),
  content: T("Detected content", "检测到的内容"),
  preset: {
    speed: T("Speed", "速度优先"),
    balanced: T("Balanced", "均衡"),
    quality: T("Quality", "画质优先"),
    text: T("Text", "文字"),
  },
  textUi: T("Text / static UI", "文字 / 静态界面"),
  motion: T("Motion", "动态画面"),
  plan: T("Encoder plan", "编码计划"),
  planLine: T("{chroma} · {fps} fps · QP {qpMin}–{qpMax} · scale {scale}", "{chroma} · {fps} 帧/秒 · QP {qpMin}–{qpMax} · 缩放 {scale}"),
  planSharpen: T("{plan} · sharpen {sharpen}", "{plan} · 锐化 {sharpen}"),
  sharpen: T("Sharpening", "锐化"),
};

// What this webview's WebGL2 is: on a graphics processor, none, or drawn on
// the CPU (SwiftShader, llvmpipe), which counts as none: the pass stays off
// there, and the page must not offer it as on.
export type WebGL2Support = { kind: "gpu" } | { kind: "none" } | { kind: "software"; renderer: string };

// Asked once: every probe makes a context, and Chromium keeps only a few
// (past its limit it takes the oldest away, which may be the picture's own).
let support: WebGL2Support | null = null;
export function webgl2Support(): WebGL2Support {
  if (support !== null) return support;
  try {
    const gl = typeof document !== "undefined" ? document.createElement("canvas").getContext("webgl2") : null;
    const info = gl?.getExtension("WEBGL_debug_renderer_info");
    const renderer = gl ? String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? "") : "";
    const software = softwareRenderer(renderer);
    support = !gl ? { kind: "none" } : software !== null ? { kind: "software", renderer: software } : { kind: "gpu" };
    gl?.getExtension("WEBGL_lose_context")?.loseContext();
  } catch {
    support = { kind: "none" };
  }
  return support;
}

export const hasWebGL2 = (): boolean => webgl2Support().kind === "gpu";

// Why upscaling is not offered: no WebGL2 at all, or one only in software.
export function noUpscaleText(t: AppApi["t"], s: WebGL2Support): string {
  return s.kind === "software" ? t(QUALITY_TEXTS.softwareWebgl, { renderer: s.renderer }) : t(QUALITY_TEXTS.noWebgl);
}

// ---- quality

// The encoder plan in words: chroma as 4:2:0 or 4:4:4, the rate, the QP range,
// the scale and the sharpening.
function planText(t: AppApi["t"], plan: ReturnType<typeof qualityPlan>): string {
  const line = t(QUALITY_TEXTS.planLine, {
    chroma: plan.chroma.replace(/^c(\d)(\d)(\d)$/, "$1:$2:$3"),
    fps: plan.fps,
    qpMin: plan.qp[0],
    qpMax: plan.qp[1],
    scale: +plan.scale.toFixed(3),
  });
  return plan.sharpen === null ? line : t(QUALITY_TEXTS.planSharpen, { plan: line, sharpen: plan.sharpen });
}

// The preferences last saved here, for the views that follow them (the
// upscaling overlay).
const savedQuality = createStore<QualityPrefs | null>(null);
export function saveQuality(store: KeyValue, prefs: QualityPrefs) {
  saveJson(store, QUALITY_KEY, prefs);
  savedQuality.set(prefs);
}
export const toggleUpscale = (store: KeyValue) => {
  const prefs = readQualityPrefs(store);
  saveQuality(store, { ...prefs, upscale: prefs.upscale === "fsr" ? "off" : "fsr" });
};

const SLOW_FRAMES = 10;

// "quality.view": the picture upscaled and sharpened on a WebGL2 canvas over
// the 2D one, while upscaling is on and the picture is shown larger than it
// is streamed; otherwise (or when the GL fails or its context is lost) the
// canvas hides and the 2D picture shows. data-state says which.
export function UpscaleView({ api }: { api: AppApi }) {
  useApp(api);
  const sid = api.activeSession?.info.sessionId ?? null;
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || !sid) return;
    const show = (on: boolean, state: string) => {
      el.hidden = !on;
      el.dataset.state = state;
    };
    let up: Upscaler | null = null;
    let failed = false;
    const make = () => {
      try {
        up = Upscaler.create(el);
      } catch (e) {
        console.warn("[quality] GPU upscaling:", e);
        failed = true;
      }
    };
    make();
    let prefs = readQualityPrefs(api.storage);
    // Frames in a row that found the GL still busy with the one before; past
    // SLOW_FRAMES upscaling stays off until it is switched on again.
    let behind = 0;
    let slow = false;
    const onPrefs = () => {
      const was = prefs.upscale;
      prefs = readQualityPrefs(api.storage);
      if (prefs.upscale !== "fsr") show(false, "setting");
      else if (was !== "fsr") {
        slow = false;
        behind = 0;
      }
    };
    const stopPrefs = savedQuality.subscribe(onPrefs);
    const onLost = (e: Event) => {
      e.preventDefault();
      show(false, "context-lost");
    };
    const onRestored = () => {
      failed = false;
      make();
    };
    el.addEventListener("webglcontextlost", onLost);
    el.addEventListener("webglcontextrestored", onRestored);
    const onFrame = (picture: DrawnPicture, width: number, height: number) => {
      const box = el.parentElement?.getBoundingClientRect();
      const frameSize = { width, height };
      const d = decideUpscale({
        webgl2: up !== null && !failed,
        softwareGl: up !== null && isSoftwareRenderer(up.renderer),
        engine: api.engine?.source === "engine",
        upscale: prefs.upscale,
        frame: frameSize,
        box: { width: box?.width ?? 0, height: box?.height ?? 0 },
        pixelRatio: window.devicePixelRatio,
        contextLost: up?.lost ?? false,
        gpuSlow: slow,
        maxSide: up?.maxSide ?? 0,
      });
      if (!d.on || !up) return show(false, d.on ? "no-webgl2" : d.why);
      // One picture in the GL at a time: a busy GL skips frames instead of
      // holding up the page (and with it the stream).
      if (!up.idle()) {
        if (++behind >= SLOW_FRAMES) {
          slow = true;
          show(false, "gpu-slow");
        }
        return;
      }
      behind = 0;
      try {
        up.draw(picture, frameSize, d.output, rcasStrength(prefs.sharpen));
        show(true, "on");
      } catch (e) {
        console.warn("[quality] GPU upscaling:", e);
        failed = true;
        show(false, "no-webgl2");
      }
    };
    // The session's reader starts after this view mounts and is replaced when
    // the picture restarts: follow the one the shell holds.
    let reader: VideoStreamReader | null = null;
    let untap: (() => void) | null = null;
    const follow = () => {
      const r = api.videoReader(sid);
      if (r === reader) return;
      untap?.();
      reader = r;
      untap = r ? r.tap(onFrame) : null;
    };
    follow();
    const timer = setInterval(follow, 250);
    return () => {
      clearInterval(timer);
      untap?.();
      stopPrefs();
      el.removeEventListener("webglcontextlost", onLost);
      el.removeEventListener("webglcontextrestored", onRestored);
      up?.dispose();
    };
  }, [sid]);
  return <canvas ref={ref} class="upscaled" data-testid="upscaled" data-state="no-frame" hidden />;
}

export function QualityPanel({ api }: { api: AppApi }) {
  useApp(api);
  const [prefs, setPrefs] = useState(() => readQualityPrefs(api.storage));
  const o = api.activeSession;
  const gl = webgl2Support();
  const update = (patch: Partial<typeof prefs>) => {
    const next = { ...prefs, ...patch };
    setPrefs(next);
    saveQuality(api.storage, next);
  };
  const setPreset = async (preset: Preset) => {
    update({ preset });
    if (!o) return;
    try {
      await api.engine?.setQuality(o.info.sessionId, sessionQuality(preset));
      api.setSessionInfo(o.info.sessionId, { quality: sessionQuality(preset) });
    } catch (e) {
      api.toast(errorText(e), { kind: "error" });
    }
  };
  const bitrate = (o?.stats?.bitrateKbps ?? 0) * 1000;
  const display = o?.info.displays.find((d) => d.id === o.info.activeDisplayId);
  const picture = pictureFigures(o?.stats, display?.refreshHz);
  const plan = qualityPlan(prefs.preset, picture.movingShare, bitrate, picture.chroma, picture.refreshHz);
  const content = detectedContent(picture.movingShare);
  return (
    <div class="feature" data-testid="quality-panel">
      <div class="segmented">
        {(["speed", "balanced", "quality", "text"] as const).map((p) => (
          <button
            type="button"
            key={p}
            class={prefs.preset === p ? "seg active" : "seg"}
            aria-pressed={prefs.preset === p}
            onClick={() => void setPreset(p)}
          >
            {api.t(QUALITY_TEXTS.preset[p])}
          </button>
        ))}
      </div>
      <Row label={api.t(QUALITY_TEXTS.content)}>
        <span data-testid="detected-content" data-moving={picture.movingShare.toFixed(2)}>
          {api.t(content === "motion" ? QUALITY_TEXTS.motion : QUALITY_TEXTS.textUi)}
        </span>
      </Row>
      <Row label={api.t(QUALITY_TEXTS.plan)}>
        <code data-testid="encoder-plan" data-chroma={plan.chroma}>
          {planText(api.t, plan)}
        </code>
      </Row>
      {gl.kind === "gpu" ? (
        <>
          <Toggle
            label={api.t(QUALITY_TEXTS.upscale)}
            checked={prefs.upscale === "fsr"}
            onChange={(v) => update({ upscale: v ? "fsr" : "off" })}
          />
          <Row label={api.t(QUALITY_TEXTS.sharpen)}>
            <input
              type="range"
              min="0"
              max="2"
              step="0.05"
              aria-label={api.t(QUALITY_TEXTS.sharpen)}
              value={prefs.sharpen}
              onInput={(e) => update({ sharpen: Number((e.target as HTMLInputElement).value) })}
            />
          </Row>
        </>
      ) : (
        <p class="muted" data-testid="no-upscale">
          {noUpscaleText(api.t, gl)}
        </p>
      )}
    </div>
  );
}
