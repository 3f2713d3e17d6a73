import { useEffect, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import type { Text } from "../../i18n/i18n";
import type { OpenSession, Shell, KeyValue } from "../../shell/store";
import { errorText } from "../../shell/store";
import { useShell } from "../../ui/hooks";
import type { Feature } from "../registry";
import type { Point } from "../collab/client";
import type { CollabConnection } from "../collab/connect";
import { acquireSessionCollab } from "../collab/session";
import { decideUpscale, isSoftwareRenderer, rcasStrength, Upscaler } from "../../session/upscale";
import type { DrawnPicture, VideoStreamReader } from "../../session/videoreader";
import {
  applyAudio, AUDIO_KEY, demoGeometry, diagnostics, DISPLAYS_KEY, fitStream, gamingProfile, GAMING_KEY, initialAudio, meshGrade,
  micLive, orderDisplays, orderPaths, QUALITY_KEY, qualityPlan, readAudioPrefs, readDisplayPrefs, readGamingPrefs, readQualityPrefs,
  sessionQuality, streamRequest, FPS_CAPS, type AudioCmd, type AudioState, type DisplayGeometry, type PathInfo, type Preset,
  type StreamFit,
} from "./plan";

const T = (en: string, zh: string): Text => ({ en, zh });

export const FS = {
  quality: T("Quality", "画质"),
  upscale: T("GPU upscaling", "GPU 超分辨率"),
  noWebgl: T("GPU upscaling is off: this webview has no WebGL2 on a graphics processor (a software one stalls the picture).", "GPU 超分辨率已关闭：此网页视图没有在图形处理器上运行的 WebGL2（软件实现会让画面卡顿）。"),
  content: T("Detected content", "检测到的内容"),
  textUi: T("Text / static UI", "文字 / 静态界面"),
  motion: T("Motion", "动态画面"),
  plan: T("Encoder plan", "编码计划"),
  sharpen: T("Sharpening", "锐化"),
  displays: T("Displays", "显示器"),
  streaming: T("Streaming {w} × {h} at {hz} Hz", "以 {hz} Hz 传输 {w} × {h}"),
  "limit.display": T("Capped at the screen's own resolution", "已限制为屏幕自身分辨率"),
  "limit.encoder": T("Capped by the video encoder", "受视频编码器限制"),
  "limit.pixel-rate": T("Reduced to keep the frame rate", "已降低以保持帧率"),
  allDisplays: T("All displays", "所有显示器"),
  follow: T("Follow the pointer", "跟随指针"),
  openWindow: T("Open in a window", "在窗口中打开"),
  privacy: T("Privacy screen", "隐私屏幕"),
  privacyOn: T("Privacy screen is on", "隐私屏幕已开启"),
  privacyEsc: T("Someone at the remote computer can end it by pressing Esc three times.", "远程电脑旁的人连按三次 Esc 即可结束。"),
  audio: T("Audio", "音频"),
  mute: T("Mute", "静音"),
  unmute: T("Unmute", "取消静音"),
  hostSound: T("Sound from the other computer", "来自另一台电脑的声音"),
  mic: T("Microphone", "麦克风"),
  micOff: T("Off", "关闭"),
  micOpen: T("Open", "常开"),
  micPtt: T("Push to talk", "按键通话"),
  micLocal: T("The microphone drives the level meter only: nothing is sent to the other computer yet.", "麦克风目前只驱动电平表：不会发送到另一台电脑。"),
  displaysLocal: T("These are this computer's displays, not the other computer's.", "这些是本电脑的显示器，而不是另一台电脑的。"),
  echo: T("Echo cancellation", "回声消除"),
  fec: T("Loss repair", "丢包修复"),
  meter: T("Level", "电平"),
  tooLoud: T("Too loud", "音量过大"),
  saveDefaults: T("Save as defaults", "保存为默认值"),
  saved: T("Audio defaults saved", "音频默认值已保存"),
  check: T("Audio check", "音频检测"),
  runCheck: T("Run", "运行"),
  gaming: T("Gaming", "游戏"),
  gameMode: T("Game mode", "游戏模式"),
  fpsCap: T("Frame-rate cap", "帧率上限"),
  tearing: T("Allow tearing", "允许撕裂"),
  syskeys: T("Send system keys", "发送系统按键"),
  profile: T("Stream profile", "流配置"),
  measure: T("Measure", "测量"),
  latency: T("Latency hiding", "延迟隐藏"),
  latencyDebug: T("Show locally drawn regions", "显示本地绘制区域"),
  enabled: T("On", "开启"),
  mesh: T("Network paths", "网络路径"),
  copyDiag: T("Copy diagnostics", "复制诊断信息"),
  copied: T("Diagnostics copied", "诊断信息已复制"),
  noPaths: T("No path reports yet.", "还没有路径报告。"),
  "grade.good": T("Good connection", "连接良好"),
  "grade.fair": T("Fair connection", "连接一般"),
  "grade.poor": T("Poor connection", "连接较差"),
  record: T("Record", "录制"),
  stopRecord: T("Stop recording", "停止录制"),
  recordAsk: T("Record this session?", "录制此会话？"),
  stopAsk: T("Stop the recording?", "停止录制？"),
  mandatory: T("This host requires every session to be recorded. Recording stops when the session ends.", "此主机要求录制每个会话。会话结束时录制停止。"),
  screenshot: T("Screenshot", "截图"),
  marker: T("Add marker", "添加标记"),
  markerAsk: T("Marker text", "标记文字"),
  markerAdded: T("Marker added", "已添加标记"),
  notRecording: T("This session is not being recorded.", "此会话未在录制。"),
  shotSaved: T("Screenshot saved to {path}", "截图已保存到 {path}"),
  noPicture: T("No picture to capture yet.", "还没有可截取的画面。"),
  recording: T("Recording", "正在录制"),
  draw: T("Draw", "绘制"),
  board: T("Whiteboard", "白板"),
  chat: T("Chat", "聊天"),
  people: T("People", "参与者"),
  invite: T("Invite", "邀请"),
  devices: T("Devices", "设备"),
  printing: T("Remote printing", "远程打印"),
  testPrint: T("Print a test page", "打印测试页"),
  camera: T("Camera", "摄像头"),
  allowCamera: T("Allow camera", "允许摄像头"),
  unavailable: T("Not available: {error}", "不可用：{error}"),
  demoData: T("Demo values (the program is not connected)", "演示数据（未连接程序）"),
} satisfies Record<string, Text>;

type Get = () => Shell;

// A read of a back-end command for a panel; outside the shell nothing is called.
function useRead<T>(shell: Shell, cmd: string, args: Record<string, unknown>, deps: unknown[]): { value: T | null; error: string | null; reload: () => void } {
  const [state, setState] = useState<{ value: T | null; error: string | null }>({ value: null, error: null });
  const [n, setN] = useState(0);
  useEffect(() => {
    if (!shell.inShell || !shell.bridge) return;
    let live = true;
    shell.bridge.invoke<T>(cmd, args).then(
      (value) => { if (live) setState({ value, error: null }); },
      (e) => { if (live) setState({ value: null, error: errorText(e) }); },
    );
    return () => { live = false; };
  }, [...deps, n]);
  return { ...state, reload: () => setN(n + 1) };
}

// A user action: the command's error becomes a toast.
async function act<T>(shell: Shell, cmd: string, args: Record<string, unknown> = {}): Promise<T | null> {
  if (!shell.inShell || !shell.bridge) return null;
  try {
    return await shell.bridge.invoke<T>(cmd, args);
  } catch (e) {
    shell.toast(errorText(e), { kind: "error" });
    return null;
  }
}

function Unavailable({ shell, error }: { shell: Shell; error: string | null }) {
  if (error === null) return null;
  return <p class="muted small" data-testid="feature-unavailable">{shell.t(FS.unavailable, { error })}</p>;
}

function Row({ label, children }: { label: string; children: ComponentChildren }) {
  return <div class="feature-row"><span>{label}</span><span>{children}</span></div>;
}

function Toggle({ checked, onChange, label }: { checked: boolean; onChange: (v: boolean) => void; label: string }) {
  return (
    <label class="check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <span>{label}</span>
    </label>
  );
}

function active(shell: Shell): OpenSession | null {
  return shell.state.sessions.find((s) => s.info.sessionId === shell.state.tab) ?? null;
}

const saveJson = (store: KeyValue, key: string, v: unknown) => store.setItem(key, JSON.stringify(v));

// Asked once: every probe makes a context, and Chromium keeps only a few
// (past its limit it takes the oldest away, which may be the picture's own).
let webgl2: boolean | null = null;
export function hasWebGL2(): boolean {
  if (webgl2 !== null) return webgl2;
  try {
    const gl = typeof document !== "undefined" ? document.createElement("canvas").getContext("webgl2") : null;
    // WebGL2 drawn on the CPU (SwiftShader, llvmpipe) counts as none: the
    // pass stays off there, and the page must not offer it as on.
    const info = gl?.getExtension("WEBGL_debug_renderer_info");
    const renderer = gl ? String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? "") : "";
    webgl2 = !!gl && !isSoftwareRenderer(renderer);
    gl?.getExtension("WEBGL_lose_context")?.loseContext();
  } catch {
    webgl2 = false;
  }
  return webgl2;
}

// ---- quality

// Views that follow the quality preferences (the upscaling overlay).
const qualityWatchers = new Set<() => void>();
function saveQuality(store: KeyValue, prefs: ReturnType<typeof readQualityPrefs>) {
  saveJson(store, QUALITY_KEY, prefs);
  for (const w of [...qualityWatchers]) w();
}
const toggleUpscale = (store: KeyValue) => {
  const prefs = readQualityPrefs(store);
  saveQuality(store, { ...prefs, upscale: prefs.upscale === "fsr" ? "off" : "fsr" });
};

const SLOW_FRAMES = 10;

// "quality.view": the picture upscaled and sharpened on a WebGL2 canvas over
// the 2D one, while upscaling is on and the picture is shown larger than it
// is streamed; otherwise (or when the GL fails or its context is lost) the
// canvas hides and the 2D picture shows. data-state says which.
function UpscaleView({ get, store }: { get: Get; store: KeyValue }) {
  const shell = useShell(get());
  const sid = active(shell)?.info.sessionId ?? null;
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
    let prefs = readQualityPrefs(store);
    // Frames in a row that found the GL still busy with the one before; past
    // SLOW_FRAMES upscaling stays off until it is switched on again.
    let behind = 0;
    let slow = false;
    const onPrefs = () => {
      const was = prefs.upscale;
      prefs = readQualityPrefs(store);
      if (prefs.upscale !== "fsr") show(false, "setting");
      else if (was !== "fsr") { slow = false; behind = 0; }
    };
    qualityWatchers.add(onPrefs);
    const onLost = (e: Event) => { e.preventDefault(); show(false, "context-lost"); };
    const onRestored = () => { failed = false; make(); };
    el.addEventListener("webglcontextlost", onLost);
    el.addEventListener("webglcontextrestored", onRestored);
    const onFrame = (picture: DrawnPicture, width: number, height: number) => {
      const box = el.parentElement?.getBoundingClientRect();
      const frameSize = { width, height };
      const d = decideUpscale({
        webgl2: up !== null && !failed, softwareGl: up !== null && isSoftwareRenderer(up.renderer), engine: get().engine.source === "engine", upscale: prefs.upscale, frame: frameSize,
        box: { width: box?.width ?? 0, height: box?.height ?? 0 }, pixelRatio: window.devicePixelRatio,
        contextLost: up?.lost ?? false, gpuSlow: slow, maxSide: up?.maxSide ?? 0,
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
      const r = get().readers.get(sid) ?? null;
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
      qualityWatchers.delete(onPrefs);
      el.removeEventListener("webglcontextlost", onLost);
      el.removeEventListener("webglcontextrestored", onRestored);
      up?.dispose();
    };
  }, [sid]);
  return <canvas ref={ref} class="upscaled" data-testid="upscaled" data-state="no-frame" hidden />;
}

function QualityPanel({ get, store }: { get: Get; store: KeyValue }) {
  const shell = useShell(get());
  const [prefs, setPrefs] = useState(() => readQualityPrefs(store));
  const o = active(shell);
  const webgl = hasWebGL2();
  const update = (patch: Partial<typeof prefs>) => {
    const next = { ...prefs, ...patch };
    setPrefs(next);
    saveQuality(store, next);
  };
  const setPreset = async (preset: Preset) => {
    update({ preset });
    if (!o) return;
    try {
      await shell.engine.setQuality(o.info.sessionId, sessionQuality(preset));
      shell.setSessionInfo(o.info.sessionId, { quality: sessionQuality(preset) });
    } catch (e) { shell.toast(errorText(e), { kind: "error" }); }
  };
  const bitrate = (o?.stats?.bitrateKbps ?? 0) * 1000;
  const display = o?.info.displays.find((d) => d.id === o.info.activeDisplayId);
  // The program does not report the share of moving tiles yet: the picture counts as still.
  const moving = 0;
  const plan = qualityPlan(prefs.preset, moving, bitrate, "c420", display?.refreshHz || 60);
  return (
    <div class="feature" data-testid="quality-panel">
      <div class="segmented">
        {(["speed", "balanced", "quality", "text"] as const).map((p) => (
          <button type="button" key={p} class={prefs.preset === p ? "seg active" : "seg"} aria-pressed={prefs.preset === p}
            onClick={() => void setPreset(p)}>{p[0]!.toUpperCase() + p.slice(1)}</button>
        ))}
      </div>
      <Row label={shell.t(FS.content)}>{shell.t(plan.mode === "motion" ? FS.motion : FS.textUi)}</Row>
      <Row label={shell.t(FS.plan)}>
        <code data-testid="encoder-plan">{`${plan.chroma} · ${plan.fps} fps · QP ${plan.qp[0]}–${plan.qp[1]} · scale ${+plan.scale.toFixed(3)}${plan.sharpen === null ? "" : ` · sharpen ${plan.sharpen}`}`}</code>
      </Row>
      {webgl ? (
        <>
          <Toggle label={shell.t(FS.upscale)} checked={prefs.upscale === "fsr"} onChange={(v) => update({ upscale: v ? "fsr" : "off" })} />
          <Row label={shell.t(FS.sharpen)}>
            <input type="range" min="0" max="2" step="0.05" value={prefs.sharpen}
              onInput={(e) => update({ sharpen: Number((e.target as HTMLInputElement).value) })} />
          </Row>
        </>
      ) : <p class="muted">{shell.t(FS.noWebgl)}</p>}
    </div>
  );
}

// ---- displays

interface DisplayView {
  list: DisplayGeometry[];
  fit: StreamFit | null;
  error: string | null;
}

function DisplaysPanel({ get, store }: { get: Get; store: KeyValue }) {
  const shell = useShell(get());
  const o = active(shell);
  const prefs = readDisplayPrefs(store);
  const sid = o?.info.sessionId ?? "";
  const read = useRead<unknown>(shell, "display_list", { sessionId: sid }, [sid]);
  const [view, setView] = useState<DisplayView>({ list: [], fit: null, error: null });
  const [follow, setFollow] = useState(prefs.follow);
  const [privacy, setPrivacy] = useState(false);
  useEffect(() => {
    const fromEngine = Array.isArray(read.value) ? (read.value as DisplayGeometry[]).filter((d) => d && typeof d.id === "string" && d.bounds) : null;
    const list = orderDisplays(fromEngine ?? demoGeometry(o?.info.displays ?? []));
    setView((v) => ({ ...v, list, error: read.error }));
  }, [read.value, read.error, sid]);
  if (!o) return null;
  const pick = async (d: DisplayGeometry) => {
    const ask = {
      resolution: prefs.resolution, refreshHz: prefs.refreshHz,
      window: { width: window.innerWidth, height: window.innerHeight, pixelRatio: window.devicePixelRatio },
      ...(prefs.customWidth && prefs.customHeight ? { custom: { width: prefs.customWidth, height: prefs.customHeight } } : {}),
    };
    let fit = fitStream(d, ask);
    try {
      await shell.engine.selectDisplay(sid, d.id);
      shell.setSessionInfo(sid, { activeDisplayId: d.id });
    } catch (e) { shell.toast(errorText(e), { kind: "error" }); }
    const answer = await act<StreamFit>(shell, "display_set_stream", { sessionId: sid, displayId: d.id, req: streamRequest(ask) });
    if (answer && typeof answer.width === "number") fit = answer;
    setView((v) => ({ ...v, fit }));
  };
  const total = view.list.reduce((a, d) => ({ w: Math.max(a.w, d.bounds.x + d.bounds.width), h: Math.max(a.h, d.bounds.y + d.bounds.height) }), { w: 1, h: 1 });
  const k = Math.min(300 / total.w, 140 / total.h);
  return (
    <div class="feature" data-testid="displays-panel">
      <Unavailable shell={shell} error={view.error} />
      <p class="muted" data-testid="displays-local">{shell.t(FS.displaysLocal)}</p>
      <div class="arrangement" ref={(el) => { if (el) el.style.height = `${Math.ceil(total.h * k) + 8}px`; }}>
        {view.list.map((d, i) => (
          <button type="button" key={d.id} class={d.id === o.info.activeDisplayId ? "arr-display active" : "arr-display"}
            ref={(el) => {
              if (!el) return;
              el.style.left = `${d.bounds.x * k + 2}px`;
              el.style.top = `${d.bounds.y * k + 2}px`;
              el.style.width = `${Math.max(8, d.bounds.width * k - 4)}px`;
              el.style.height = `${Math.max(8, d.bounds.height * k - 4)}px`;
            }}
            onClick={() => void pick(d)}>{i + 1}</button>
        ))}
      </div>
      {view.fit && (
        <p data-testid="stream-fit">
          {shell.t(FS.streaming, { w: view.fit.width, h: view.fit.height, hz: +view.fit.refreshHz.toFixed(2) })}
          {view.fit.limitedBy && <span class="muted"> · {shell.t(FS[`limit.${view.fit.limitedBy}`])}</span>}
        </p>
      )}
      <div class="feature-actions">
        <button type="button" class="button small" onClick={() => void act(shell, "display_select_all", { sessionId: sid })}>{shell.t(FS.allDisplays)}</button>
        <button type="button" class="button small" onClick={() => {
          const d = view.list.find((x) => x.id === o.info.activeDisplayId) ?? view.list[0];
          if (d) void act(shell, "display_open_window", { sessionId: sid, displayId: d.id, title: `${o.info.device.name} · ${d.name}`, monitor: null });
        }}>{shell.t(FS.openWindow)}</button>
      </div>
      <Toggle label={shell.t(FS.follow)} checked={follow} onChange={(v) => { setFollow(v); void act(shell, "display_set_follow", { sessionId: sid, on: v }); }} />
      <Toggle label={shell.t(FS.privacy)} checked={privacy} onChange={(v) => { setPrivacy(v); void act(shell, "display_privacy_set", { sessionId: sid, on: v }); }} />
      {privacy && <p class="muted small">{shell.t(FS.privacyOn)}. {shell.t(FS.privacyEsc)}</p>}
    </div>
  );
}

// ---- audio

const audioStates = new Map<string, AudioState>();

function AudioPanel({ get, store }: { get: Get; store: KeyValue }) {
  const shell = useShell(get());
  const o = active(shell);
  const sid = o?.info.sessionId ?? "";
  const [state, setState] = useState<AudioState>(() => audioStates.get(sid) ?? initialAudio(readAudioPrefs(store)));
  const read = useRead<AudioState>(shell, "audio_get_state", { sessionId: sid }, [sid]);
  const [meter, setMeter] = useState<{ rmsDb: number; peakDb: number; clipped: boolean } | null>(null);
  const [check, setCheck] = useState<string | null>(null);
  useEffect(() => { if (read.value && typeof read.value === "object") setState({ ...state, ...read.value }); }, [read.value]);
  useEffect(() => { audioStates.set(sid, state); }, [state, sid]);
  useEffect(() => {
    if (!shell.inShell || !shell.bridge) return;
    const off = shell.bridge.listen("audio://meter", (p) => { if (p && typeof p === "object") setMeter(p as never); });
    shell.bridge.invoke("audio_meter_start").catch(() => { /* no meter: the level stays empty */ });
    return () => { off(); void shell.bridge?.invoke("audio_meter_stop").catch(() => {}); };
  }, [shell.inShell]);
  if (!o) return null;
  const send = async (cmd: AudioCmd) => {
    setState((s) => applyAudio(s, cmd));
    const answer = await act<AudioState>(shell, "audio_command", { sessionId: sid, cmd });
    if (answer && typeof answer === "object") setState((s) => ({ ...s, ...answer }));
  };
  const saveDefaults = async () => {
    const defaults = { hostAudio: !state.hostMuted, hostVolume: state.hostVolume, micMode: state.micMode, echoCancellation: state.echoCancellation, fec: state.fec, pttKey: readAudioPrefs(store).pttKey };
    saveJson(store, AUDIO_KEY, defaults);
    await act(shell, "audio_set_defaults", { defaults });
    shell.toast(shell.t(FS.saved), { kind: "success" });
  };
  const runCheck = async (lossPct: number) => {
    if (!shell.inShell) {
      setTimeout(() => setCheck(`loss ${lossPct} % · latency 62 ms · gaps 0 · repaired ${lossPct === 0 ? 0 : lossPct * 10} · MOS ${lossPct === 0 ? 4.4 : lossPct <= 5 ? 4.1 : 3.6}`), 500);
      return;
    }
    const r = await act<Record<string, unknown>>(shell, "audio_check", { spec: { lossPct } });
    if (r) setCheck(Object.entries(r).map(([k, v]) => `${k} ${typeof v === "number" ? +v.toFixed(2) : String(v)}`).join(" · "));
  };
  return (
    <div class="feature" data-testid="audio-panel">
      <Unavailable shell={shell} error={read.error} />
      <Row label={shell.t(FS.hostSound)}>
        <button type="button" class="button small" onClick={() => void send({ kind: "setMuted", lane: "host", muted: !state.hostMuted })}>
          {shell.t(state.hostMuted ? FS.unmute : FS.mute)}</button>
        <input type="range" min="0" max="1" step="0.05" value={state.hostVolume}
          onChange={(e) => void send({ kind: "setVolume", lane: "host", volume: Number((e.target as HTMLInputElement).value) })} />
      </Row>
      <Row label={shell.t(FS.mic)}>
        <select value={state.micMode} onChange={(e) => void send({ kind: "setMicMode", mode: (e.target as HTMLSelectElement).value as AudioState["micMode"] })}>
          <option value="off">{shell.t(FS.micOff)}</option><option value="open">{shell.t(FS.micOpen)}</option><option value="pushToTalk">{shell.t(FS.micPtt)}</option>
        </select>
        <span class={micLive(state) ? "badge live" : "badge"}>{micLive(state) ? "●" : "○"}</span>
      </Row>
      <p class="muted" data-testid="mic-local">{shell.t(FS.micLocal)}</p>
      <Toggle label={shell.t(FS.echo)} checked={state.echoCancellation} onChange={(v) => void send({ kind: "setEchoCancellation", enabled: v })} />
      <Toggle label={shell.t(FS.fec)} checked={state.fec} onChange={(v) => void send({ kind: "setFec", enabled: v })} />
      <Row label={shell.t(FS.meter)}>
        <meter min={-60} max={0} value={meter ? meter.rmsDb : -60} />{meter?.clipped && <span class="danger-text">{shell.t(FS.tooLoud)}</span>}
      </Row>
      <Row label={shell.t(FS.check)}>
        {[0, 5, 15].map((l) => <button type="button" key={l} class="button small" onClick={() => void runCheck(l)}>{l} %</button>)}
      </Row>
      {check && <p class="muted small" data-testid="audio-check">{check}</p>}
      <button type="button" class="button small" onClick={() => void saveDefaults()}>{shell.t(FS.saveDefaults)}</button>
    </div>
  );
}

// The push-to-talk key is held through keydown and keyup outside text fields.
function pushToTalk(get: Get, store: KeyValue): () => void {
  const typing = (t: EventTarget | null) =>
    t instanceof HTMLElement && (t.isContentEditable || t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT");
  const on = (held: boolean) => (e: KeyboardEvent) => {
    if (e.repeat || typing(e.target) || e.code !== readAudioPrefs(store).pttKey) return;
    const shell = get();
    const o = active(shell);
    if (!o) return;
    const s = audioStates.get(o.info.sessionId) ?? initialAudio(readAudioPrefs(store));
    if (s.micMode !== "pushToTalk" || s.pttHeld === held) return;
    const cmd: AudioCmd = { kind: "setPtt", held };
    audioStates.set(o.info.sessionId, applyAudio(s, cmd));
    if (shell.inShell) shell.bridge?.invoke("audio_command", { sessionId: o.info.sessionId, cmd }).catch(() => {});
  };
  const down = on(true);
  const up = on(false);
  window.addEventListener("keydown", down);
  window.addEventListener("keyup", up);
  return () => { window.removeEventListener("keydown", down); window.removeEventListener("keyup", up); };
}

// ---- gaming

function GamingPanel({ get, store }: { get: Get; store: KeyValue }) {
  const shell = useShell(get());
  const [prefs, setPrefs] = useState(() => readGamingPrefs(store));
  const [bench, setBench] = useState<string | null>(null);
  const status = useRead<unknown>(shell, "gaming_status", {}, []);
  const o = active(shell);
  const update = (patch: Partial<typeof prefs>) => {
    const next = { ...prefs, ...patch };
    setPrefs(next);
    saveJson(store, GAMING_KEY, next);
    if ((patch.gameMode !== undefined || patch.syskeys !== undefined) && shell.inShell) {
      shell.bridge?.invoke("gaming_set_syskeys", { enabled: next.gameMode && next.syskeys }).catch((e: unknown) => console.warn("[gaming] system keys:", e));
    }
  };
  const hostRate = o?.info.displays.find((d) => d.id === o.info.activeDisplayId)?.refreshHz || 60;
  const profile = gamingProfile(prefs.fpsCap, hostRate, 60, prefs.tearing);
  const measure = async () => {
    const r = await act<{ p50Us?: number; p99Us?: number; p50?: number; p99?: number }>(shell, "gaming_bench", { count: 4000, rateHz: 1000 });
    if (r) setBench(`p50 ${r.p50Us ?? r.p50 ?? "–"} · p99 ${r.p99Us ?? r.p99 ?? "–"}`);
  };
  return (
    <div class="feature" data-testid="gaming-panel">
      <Unavailable shell={shell} error={status.error} />
      <Toggle label={shell.t(FS.gameMode)} checked={prefs.gameMode} onChange={(v) => update({ gameMode: v })} />
      <Row label={shell.t(FS.fpsCap)}>
        <select value={String(prefs.fpsCap)} onChange={(e) => update({ fpsCap: Number((e.target as HTMLSelectElement).value) })}>
          {FPS_CAPS.map((f) => <option key={f} value={String(f)}>{f}</option>)}
        </select>
      </Row>
      <Toggle label={shell.t(FS.tearing)} checked={prefs.tearing} onChange={(v) => update({ tearing: v })} />
      <Toggle label={shell.t(FS.syskeys)} checked={prefs.syskeys} onChange={(v) => update({ syskeys: v })} />
      <Row label={shell.t(FS.profile)}>
        <code>{`${profile.maxFps} fps · ${profile.pacing} · ${profile.slices} slices · wait ${profile.displayWaitUs} µs`}</code>
      </Row>
      <button type="button" class="button small" onClick={() => void measure()}>{shell.t(FS.measure)}</button>
      {bench && <p class="muted small">{bench}</p>}
    </div>
  );
}

// ---- latency hiding (local)

export const LATENCY_KEY = "tr.latency.v1";
function LatencyPanel({ get, store }: { get: Get; store: KeyValue }) {
  const shell = useShell(get());
  const [p, setP] = useState(() => {
    try { const v = JSON.parse(store.getItem(LATENCY_KEY) ?? "{}") as { enabled?: unknown; debug?: unknown }; return { enabled: v.enabled !== false, debug: v.debug === true }; } catch { return { enabled: true, debug: false }; }
  });
  const update = (patch: Partial<typeof p>) => { const n = { ...p, ...patch }; setP(n); saveJson(store, LATENCY_KEY, n); };
  return (
    <div class="feature" data-testid="latency-panel">
      <Toggle label={shell.t(FS.enabled)} checked={p.enabled} onChange={(v) => update({ enabled: v })} />
      <Toggle label={shell.t(FS.latencyDebug)} checked={p.debug} onChange={(v) => update({ debug: v })} />
    </div>
  );
}

// ---- mesh

const pathsBySession = new Map<string, PathInfo[]>();

function demoPaths(): PathInfo[] {
  const j = () => Math.round(Math.random() * 40) / 10;
  return [
    { index: 0, kind: "direct", remote: "192.0.2.41:41641", active: true, standby: false, alive: true, srttMs: 18 + j(), minRttMs: 16.2, fwdLossPct: 0.2, rtLossPct: 0.3, scoreMs: 20 },
    { index: 1, kind: "relay", remote: "198.51.100.7:3478", active: false, standby: true, alive: true, srttMs: 41 + j(), minRttMs: 38.9, fwdLossPct: 0, rtLossPct: 0.1, scoreMs: 44 },
    { index: 2, kind: "lan", remote: "[fe80::1c2b:3aff:fe4d:5e6f%en0]:41641", active: false, standby: false, alive: false, srttMs: null, minRttMs: null, fwdLossPct: null, rtLossPct: null, scoreMs: null },
  ];
}

function usePaths(shell: Shell, sid: string): PathInfo[] {
  const [paths, setPaths] = useState<PathInfo[]>(pathsBySession.get(sid) ?? []);
  useEffect(() => {
    if (!sid) return;
    if (shell.engine.source !== "engine") {
      const tick = () => { const p = demoPaths(); pathsBySession.set(sid, p); setPaths(p); };
      tick();
      const t = setInterval(tick, 2000);
      return () => clearInterval(t);
    }
    return shell.engine.onSessionPaths(sid, (p) => { pathsBySession.set(sid, p); setPaths(p); });
  }, [sid]);
  return paths;
}

function MeshChip({ get }: { get: Get }) {
  const shell = useShell(get());
  const o = active(shell);
  const paths = usePaths(shell, o?.info.sessionId ?? "");
  // The last figures of a silent link are not a good connection.
  if (!o || o.phase !== "live" || paths.length === 0) return null;
  const g = meshGrade(paths);
  return (
    <button type="button" class={`mesh-chip ${g}`} data-testid="mesh-chip" onClick={() => shell.api.openPanel("mesh.panel")}>
      {shell.t(FS[`grade.${g}`])}
    </button>
  );
}

function MeshPanel({ get }: { get: Get }) {
  const shell = useShell(get());
  const o = active(shell);
  const paths = usePaths(shell, o?.info.sessionId ?? "");
  if (!o) return null;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(diagnostics(o.info.sessionId, new Date(), paths));
      shell.toast(shell.t(FS.copied), { kind: "success" });
    } catch (e) { shell.toast(errorText(e), { kind: "error" }); }
  };
  return (
    <div class="feature" data-testid="mesh-panel">
      {paths.length === 0 ? <p class="muted">{shell.t(FS.noPaths)}</p> : (
        <ul class="paths">
          {orderPaths(paths).map((p) => (
            <li key={p.index} class={p.active ? "path active" : p.alive ? "path" : "path dead"}>
              <span>{p.active ? "●" : p.standby ? "◐" : "○"} {p.kind}</span>
              <span class="muted small">{p.remote}</span>
              <span class="small">{p.srttMs === null ? "–" : `${p.srttMs.toFixed(1)} ms`}</span>
            </li>
          ))}
        </ul>
      )}
      <button type="button" class="button small" disabled={paths.length === 0} onClick={() => void copy()}>{shell.t(FS.copyDiag)}</button>
    </div>
  );
}

// ---- recording

interface RecState { decided: boolean; recording: boolean; mandatory: boolean; ask: boolean }
const recording = new Map<string, RecState>();
// Set while the recording feature is set up.
let startRecording: ((o: OpenSession, mandatory: boolean) => Promise<void>) | null = null;

function recordingSetup(get: Get): () => void {
  const shell = get();
  const polls = new Map<string, ReturnType<typeof setInterval>>();
  const start = async (o: OpenSession, mandatory: boolean) => {
    const d = o.info.displays.find((x) => x.id === o.info.activeDisplayId);
    const ok = await act(shell, "record_start", { req: {
      sessionId: o.info.sessionId, deviceId: o.info.device.id, deviceName: o.info.device.name, codec: o.info.codec === "hevc" ? "hevc" : "h264",
      width: d?.width ?? 1920, height: d?.height ?? 1080, mandatory,
    } });
    if (ok === null && !shell.inShell) return;
    recording.set(o.info.sessionId, { decided: true, recording: true, mandatory, ask: false });
    if (!polls.has(o.info.sessionId)) polls.set(o.info.sessionId, setInterval(() => void shell.bridge?.invoke("record_status", { sessionId: o.info.sessionId }).catch(() => {}), 1000));
  };
  const stop = (id: string) => {
    const t = polls.get(id);
    if (t !== undefined) clearInterval(t);
    polls.delete(id);
    const r = recording.get(id);
    recording.delete(id);
    if (r?.recording) shell.bridge?.invoke("record_stop", { sessionId: id, sessionEnded: true }).catch(() => {});
  };
  const seen = new Set<string>();
  const unsub = shell.subscribe(() => {
    if (!shell.inShell) return;
    const open = new Set(shell.state.sessions.filter((s) => s.phase !== "ended").map((s) => s.info.sessionId));
    for (const id of [...seen]) if (!open.has(id)) { seen.delete(id); stop(id); }
    for (const o of shell.state.sessions) {
      const id = o.info.sessionId;
      if (o.phase !== "live" || seen.has(id)) continue;
      seen.add(id);
      recording.set(id, { decided: false, recording: false, mandatory: false, ask: false });
      void (async () => {
        const answer = await shell.bridge?.invoke<string>("record_decide", { deviceId: o.info.device.id, peerRequires: false }).catch(() => null);
        if (answer === "yes" || answer === "mandatory") await start(o, answer === "mandatory");
        else recording.set(id, { decided: true, recording: false, mandatory: false, ask: answer === "ask" });
      })();
    }
  });
  startRecording = start;
  return () => { unsub(); startRecording = null; for (const id of [...polls.keys()]) stop(id); };
}

async function toggleRecording(get: Get) {
  const shell = get();
  const o = active(shell);
  if (!o) return;
  const r = recording.get(o.info.sessionId);
  if (r?.recording) {
    if (r.mandatory) { shell.toast(shell.t(FS.mandatory)); return; }
    if (!window.confirm(shell.t(FS.stopAsk))) return;
    await act(shell, "record_stop", { sessionId: o.info.sessionId, sessionEnded: false });
    recording.set(o.info.sessionId, { ...r, recording: false });
    return;
  }
  if (startRecording) await startRecording(o, false);
}

// A note on the running recording's timeline, at the moment it is added.
async function addMarker(get: Get) {
  const shell = get();
  const o = active(shell);
  if (!o) return;
  if (recording.get(o.info.sessionId)?.recording !== true) { shell.toast(shell.t(FS.notRecording)); return; }
  const label = window.prompt(shell.t(FS.markerAsk));
  if (label === null || label.trim() === "") return;
  if (!shell.inShell || !shell.bridge) return;
  try {
    const added = await shell.bridge.invoke<unknown>("record_mark", { sessionId: o.info.sessionId, kind: "note", label: label.trim(), detail: null });
    // null: the recording ended meanwhile.
    if (added === null) shell.toast(shell.t(FS.notRecording));
    else shell.toast(shell.t(FS.markerAdded), { kind: "success" });
  } catch (e) {
    shell.toast(errorText(e), { kind: "error" });
  }
}

async function screenshot(get: Get) {
  const shell = get();
  const o = active(shell);
  const reader = o ? shell.readers.get(o.info.sessionId) : undefined;
  const canvas = document.querySelector<HTMLCanvasElement>(`[data-session="${o?.info.sessionId}"] [data-testid=picture]`);
  if (!o || !reader || reader.frames === 0 || !canvas) { shell.toast(shell.t(FS.noPicture)); return; }
  const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, "image/png"));
  if (!blob) { shell.toast(shell.t(FS.noPicture)); return; }
  const png = [...new Uint8Array(await blob.arrayBuffer())];
  const path = await act<string>(shell, "record_save_screenshot", { sessionId: o.info.sessionId, deviceName: o.info.device.name, png });
  if (path !== null) shell.toast(shell.t(FS.shotSaved, { path: String(path) }), { kind: "success" });
}

// ---- devices

function DevicesPanel({ get }: { get: Get }) {
  const shell = useShell(get());
  const status = useRead<Record<string, unknown>>(shell, "devices_status", {}, []);
  const jobs = useRead<unknown[]>(shell, "devices_print_jobs", {}, []);
  const printer = typeof status.value?.printer === "string" ? status.value.printer : "";
  return (
    <div class="feature" data-testid="devices-panel">
      <h3>{shell.t(FS.printing)}</h3>
      <Unavailable shell={shell} error={status.error} />
      {Array.isArray(jobs.value) && <p class="muted small">{jobs.value.length} job(s)</p>}
      <button type="button" class="button small" onClick={() => void act(shell, "devices_test_print", { printer })}>{shell.t(FS.testPrint)}</button>
      <h3>{shell.t(FS.camera)}</h3>
      <button type="button" class="button small" onClick={() => void act(shell, "devices_camera_request_permission")}>{shell.t(FS.allowCamera)}</button>
      <h3>{shell.t(FS.mic)}</h3>
      <p class="muted small">{shell.t(FS.audio)}</p>
    </div>
  );
}

// ---- collaboration (the document and its drawing land with the collaboration back end)

function CollabPanel({ get, what }: { get: Get; what: "chat" | "people" | "invite" }) {
  const shell = useShell(get());
  const o = active(shell);
  const [error, setError] = useState<string | null>(null);
  const [conn, setConn] = useState<CollabConnection | null>(null);
  const [, setTick] = useState(0);
  const [draft, setDraft] = useState("");
  const [token, setToken] = useState<string | null>(null);
  useEffect(() => {
    if (!o || !shell.inShell || !shell.bridge) return;
    const c = acquireSessionCollab(shell.bridge, o.info.sessionId, "You");
    c.link.catch((e: unknown) => setError(errorText(e)));
    const stop = c.client.onChange(() => setTick((n) => n + 1));
    setConn(c);
    return () => { stop(); c.close(); setConn(null); };
  }, [o?.info.sessionId, shell.bridge]);
  const invite = async () => {
    if (!o) return;
    const r = await act<string>(shell, "collab_invite_create", { sessionId: o.info.sessionId, mode: "view", ttlMs: 3_600_000 });
    if (typeof r === "string") setToken(r);
  };
  const view = conn?.client.view();
  return (
    <div class="feature" data-testid={`collab-${what}`}>
      <Unavailable shell={shell} error={error} />
      {what === "chat" && conn && view && (
        <>
          <ol class="collab-chat" data-testid="collab-chat-lines">
            {view.chat.map((l) => <li key={`${l.from}-${l.ts}-${l.text}`}>{l.name}: {l.text}</li>)}
          </ol>
          <form onSubmit={(e) => { e.preventDefault(); conn.client.chat(draft); setDraft(""); }}>
            <input data-testid="collab-chat-input" aria-label={shell.t(FS.chat)} value={draft}
              onInput={(e) => setDraft((e.target as HTMLInputElement).value)} />
          </form>
          <DrawPad conn={conn} />
        </>
      )}
      {what === "people" && view && (
        <ul data-testid="collab-people">
          {view.people.map((p) => <li key={p.actor} style={{ color: p.color }}>{p.name}{p.present ? "" : " (left)"}</li>)}
        </ul>
      )}
      {what === "invite" && <button type="button" class="button small" onClick={() => void invite()}>{shell.t(FS.invite)}</button>}
      {what === "invite" && token && <p class="muted small" data-testid="collab-invite-token">{token}</p>}
    </div>
  );
}

// A small pad standing for the shared screen: strokes drawn here are shapes
// of the session (coordinates 0..1), and the pointer over it is this
// participant's presence.
function DrawPad({ conn }: { conn: CollabConnection }) {
  const [stroke, setStroke] = useState<number | null>(null);
  const at = (e: PointerEvent): Point => {
    const r = (e.currentTarget as SVGElement).getBoundingClientRect();
    const clamp = (v: number) => Math.min(1, Math.max(0, v));
    return [clamp((e.clientX - r.left) / (r.width || 1)), clamp((e.clientY - r.top) / (r.height || 1))];
  };
  const shapes = conn.client.view().shapes;
  return (
    <svg data-testid="collab-pad" viewBox="0 0 1 1" preserveAspectRatio="none" width="320" height="180"
      style={{ border: "1px solid var(--border, #888)", touchAction: "none" }}
      onPointerDown={(e) => setStroke(conn.client.beginShape([at(e)], undefined, 4))}
      onPointerMove={(e) => { const p = at(e); conn.client.pointer(p); if (stroke !== null) conn.client.appendShape(stroke, [p]); }}
      onPointerUp={() => { if (stroke !== null) conn.client.endShape(stroke); setStroke(null); }}
      onPointerLeave={() => conn.client.pointer(null)}>
      {shapes.map((s) => (
        <polyline key={`${s.id.actor}:${s.id.seq}`} points={s.points.map(([x, y]) => `${x},${y}`).join(" ")}
          fill="none" stroke={s.color} stroke-width={0.01} />
      ))}
    </svg>
  );
}

export function sessionFeatures(get: Get, store: KeyValue): Feature[] {
  const inSession = () => active(get()) !== null;
  const setPreset = (p: Preset) => () => {
    const prefs = { ...readQualityPrefs(store), preset: p };
    saveQuality(store, prefs);
    const o = active(get());
    if (o) return get().engine.setQuality(o.info.sessionId, sessionQuality(p));
  };
  const webgl = hasWebGL2();
  return [
    {
      id: "quality",
      toolbar: [
        { id: "quality.panel", order: 240, label: FS.quality, panel: "quality.panel" },
        ...(webgl ? [{ id: "quality.upscale", order: 241, label: FS.upscale, active: () => readQualityPrefs(store).upscale === "fsr",
          run: () => toggleUpscale(store) }] : []),
      ],
      // Right over the picture, below every other overlay.
      overlays: webgl ? [{ id: "quality.view", order: 1, when: () => inSession() && get().engine.source === "engine",
        component: () => <UpscaleView get={get} store={store} /> }] : [],
      panels: [{ id: "quality.panel", title: FS.quality, width: 360, component: () => <QualityPanel get={get} store={store} /> }],
      commands: [
        ...(["speed", "balanced", "quality", "text"] as const).map((p) => ({
          id: `quality.${p}`, title: T(`Quality: ${p}`, `画质：${p}`), group: FS.quality, when: inSession, run: setPreset(p),
        })),
        ...(webgl ? [{ id: "quality.upscaleToggle", title: FS.upscale, group: FS.quality, when: inSession,
          run: () => toggleUpscale(store) }] : []),
      ],
    },
    {
      id: "displays",
      toolbar: [{ id: "displays.panel", order: 120, label: FS.displays, panel: "displays.panel" }],
      panels: [{ id: "displays.panel", title: FS.displays, width: 340, component: () => <DisplaysPanel get={get} store={store} /> }],
      commands: [
        { id: "displays.open", title: FS.displays, group: FS.displays, when: inSession, run: (api) => api.openPanel("displays.panel") },
        { id: "displays.all", title: FS.allDisplays, group: FS.displays, when: inSession, run: () => act(get(), "display_select_all", { sessionId: active(get())?.info.sessionId }) },
        { id: "displays.follow", title: FS.follow, group: FS.displays, when: inSession, run: () => act(get(), "display_set_follow", { sessionId: active(get())?.info.sessionId, on: true }) },
        { id: "displays.privacy", title: FS.privacy, group: FS.displays, when: inSession, run: () => act(get(), "display_privacy_set", { sessionId: active(get())?.info.sessionId, on: true }) },
      ],
      settings: [{ id: "displays", order: 220, title: FS.displays, component: () => <DisplaySettings store={store} get={get} /> }],
    },
    {
      id: "audio",
      setup: () => pushToTalk(get, store),
      toolbar: [
        { id: "audio.mute", order: 230, label: FS.mute, run: () => {
          const o = active(get());
          if (!o) return;
          const s = audioStates.get(o.info.sessionId) ?? initialAudio(readAudioPrefs(store));
          const cmd: AudioCmd = { kind: "setMuted", lane: "host", muted: !s.hostMuted };
          audioStates.set(o.info.sessionId, applyAudio(s, cmd));
          return act(get(), "audio_command", { sessionId: o.info.sessionId, cmd });
        } },
        { id: "audio.panel", order: 231, label: FS.audio, panel: "audio.panel" },
      ],
      panels: [{ id: "audio.panel", title: FS.audio, width: 360, component: () => <AudioPanel get={get} store={store} /> }],
      commands: [
        { id: "audio.open", title: FS.audio, group: FS.audio, when: inSession, run: (api) => api.openPanel("audio.panel") },
        { id: "audio.muteAll", title: T("Mute all audio", "全部静音"), group: FS.audio, when: inSession, run: () => {
          const o = active(get());
          if (o) return act(get(), "audio_command", { sessionId: o.info.sessionId, cmd: { kind: "muteAll", muted: true } });
        } },
        { id: "audio.settings", title: T("Audio settings", "音频设置"), group: FS.audio, run: (api) => api.openSettings("audio") },
      ],
      settings: [{ id: "audio", order: 450, title: FS.audio }],
    },
    {
      id: "gaming",
      toolbar: [
        { id: "gaming.mode", order: 250, label: FS.gameMode, active: () => readGamingPrefs(store).gameMode, run: () => {
          const p = readGamingPrefs(store);
          saveJson(store, GAMING_KEY, { ...p, gameMode: !p.gameMode });
          const sh = get();
          if (sh.inShell) sh.bridge?.invoke("gaming_set_syskeys", { enabled: !p.gameMode && p.syskeys }).catch((e: unknown) => console.warn("[gaming] system keys:", e));
        } },
        { id: "gaming.panel", order: 260, label: FS.gaming, panel: "gaming.panel" },
      ],
      panels: [{ id: "gaming.panel", title: FS.gaming, width: 380, component: () => <GamingPanel get={get} store={store} /> }],
    },
    {
      id: "latency",
      toolbar: [{ id: "latency.panel", order: 252, label: FS.latency, panel: "latency.panel" }],
      panels: [{ id: "latency.panel", title: FS.latency, width: 340, component: () => <LatencyPanel get={get} store={store} /> }],
    },
    {
      id: "mesh",
      overlays: [{ id: "mesh.chip", when: inSession, component: () => <MeshChip get={get} /> }],
      toolbar: [{ id: "mesh.panel", order: 150, label: FS.mesh, panel: "mesh.panel" }],
      panels: [{ id: "mesh.panel", title: FS.mesh, width: 320, component: () => <MeshPanel get={get} /> }],
    },
    {
      id: "recording",
      setup: () => recordingSetup(get),
      toolbar: [
        { id: "recording.toggle", order: 60, label: FS.record, active: () => recording.get(active(get())?.info.sessionId ?? "")?.recording === true, run: () => toggleRecording(get) },
        { id: "recording.screenshot", order: 61, label: FS.screenshot, run: () => screenshot(get) },
        { id: "recording.marker", order: 62, label: FS.marker, run: () => addMarker(get) },
      ],
      commands: [
        { id: "recording.record", title: FS.record, group: FS.recording, when: inSession, run: () => toggleRecording(get) },
        { id: "recording.screenshot", title: FS.screenshot, group: FS.recording, when: inSession, run: () => screenshot(get) },
        { id: "recording.marker", title: FS.marker, group: FS.recording, when: inSession, run: () => addMarker(get) },
      ],
    },
    {
      id: "collab",
      toolbar: [
        { id: "collab.chat", order: 210, label: FS.chat, panel: "collab.chat" },
        { id: "collab.people", order: 215, label: FS.people, panel: "collab.people" },
      ],
      panels: [
        { id: "collab.chat", title: FS.chat, width: 360, component: () => <CollabPanel get={get} what="chat" /> },
        { id: "collab.people", title: FS.people, width: 360, component: () => <CollabPanel get={get} what="people" /> },
        { id: "collab.invite", title: FS.invite, width: 360, component: () => <CollabPanel get={get} what="invite" /> },
      ],
    },
    {
      id: "devices",
      toolbar: [{ id: "devices.panel", order: 270, label: FS.devices, panel: "devices.panel" }],
      panels: [{ id: "devices.panel", title: FS.devices, width: 380, component: () => <DevicesPanel get={get} /> }],
    },
  ];
}

function DisplaySettings({ store, get }: { store: KeyValue; get: Get }) {
  const shell = useShell(get());
  const [p, setP] = useState(() => readDisplayPrefs(store));
  const update = (patch: Partial<typeof p>) => { const n = { ...p, ...patch }; setP(n); saveJson(store, DISPLAYS_KEY, n); };
  return (
    <div class="feature">
      <Row label="Start on">
        <select value={p.startOn} onChange={(e) => update({ startOn: (e.target as HTMLSelectElement).value as typeof p.startOn })}>
          <option value="main">Main display</option><option value="all">All displays</option>
        </select>
      </Row>
      <Row label="Resolution">
        <select value={p.resolution} onChange={(e) => update({ resolution: (e.target as HTMLSelectElement).value as typeof p.resolution })}>
          <option value="matchWindow">Match the window</option><option value="native">Native</option><option value="points">Points</option><option value="custom">Custom</option>
        </select>
      </Row>
      <Toggle label={shell.t(FS.follow)} checked={p.follow} onChange={(v) => update({ follow: v })} />
      <Toggle label={shell.t(FS.privacy)} checked={p.privacyOnConnect} onChange={(v) => update({ privacyOnConnect: v })} />
    </div>
  );
}
