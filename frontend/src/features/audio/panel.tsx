import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { createStore } from "../../base/store";
import { saveJson } from "../../base/storage";
import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useApp, useRead } from "../../ui/hooks";
import { act, notAvailable, Row, Toggle, typingInto, Unavailable } from "../../ui/kit";
import { audioClient, type MeterReading } from "./client";
import {
  applyAudio,
  AUDIO_KEY,
  checkFigures,
  checkSpec,
  hostSoundNote,
  initialAudio,
  micLive,
  previewCheck,
  readAudioPrefs,
  type AudioCmd,
  type AudioState,
  type CheckResult,
} from "./model";

export const AS = {
  audio: T("Audio", "音频"),
  mute: T("Mute", "静音"),
  unmute: T("Unmute", "取消静音"),
  muteAll: T("Mute all audio", "全部静音"),
  muteHost: T("Mute the other computer's sound", "将另一台电脑的声音静音"),
  unmuteHost: T("Unmute the other computer's sound", "取消另一台电脑的声音静音"),
  muteMic: T("Mute the microphone", "将麦克风静音"),
  unmuteMic: T("Unmute the microphone", "取消麦克风静音"),
  settings: T("Audio settings", "音频设置"),
  hostSound: T("Sound from the other computer", "来自另一台电脑的声音"),
  mic: T("Microphone", "麦克风"),
  micOff: T("Off", "关闭"),
  micOpen: T("Open", "常开"),
  micPtt: T("Push to talk", "按键通话"),
  micLocal: T(
    "The microphone drives the level meter only: nothing is sent to the other computer yet.",
    "麦克风目前只驱动电平表：不会发送到另一台电脑。",
  ),
  echo: T("Echo cancellation", "回声消除"),
  fec: T("Loss repair", "丢包修复"),
  meter: T("Level", "电平"),
  gain: T("Gain", "增益"),
  tooLoud: T("Too loud", "音量过大"),
  saveDefaults: T("Save as defaults", "保存为默认值"),
  saved: T("Audio defaults saved", "音频默认值已保存"),
  check: T("Audio check", "音频检测"),
  loss: T("Loss", "丢包"),
  runCheck: T("Run", "运行"),
  checking: T("Checking…", "检测中…"),
  preview: T("Preview figures (the program is not connected)", "预览数据（未连接程序）"),
};

// The sound controls of each session as last applied here; the program's
// answers replace them.
export const audioStates = createStore<Record<string, AudioState>>({});

export function audioStateOf(api: AppApi, sessionId: string): AudioState {
  return audioStates.get()[sessionId] ?? initialAudio(readAudioPrefs(api.storage));
}

const keep = (sessionId: string, state: AudioState) => audioStates.set((all) => ({ ...all, [sessionId]: state }));

// Applies a command here at once and sends it; the program's answer, when
// there is one, replaces the local state.
export async function sendAudio(api: AppApi, sessionId: string, cmd: AudioCmd): Promise<AudioState> {
  const local = applyAudio(audioStateOf(api, sessionId), cmd);
  keep(sessionId, local);
  const client = audioClient(api);
  const answer = client ? await act(api, () => client.command(sessionId, cmd)) : null;
  if (answer && typeof answer === "object") keep(sessionId, { ...local, ...answer });
  return audioStateOf(api, sessionId);
}

export function AudioPanel({ api }: { api: AppApi }) {
  useApp(api);
  const o = api.activeSession;
  const sid = o?.info.sessionId ?? "";
  const client = audioClient(api);
  const [state, setState] = useState<AudioState>(() => audioStateOf(api, sid));
  const read = useRead(client && (() => client.state(sid)), [sid]);
  const [meter, setMeter] = useState<MeterReading | null>(null);
  const [gainDb, setGainDb] = useState(0);
  useEffect(() => {
    if (read.value && typeof read.value === "object") {
      const next = { ...audioStateOf(api, sid), ...read.value };
      keep(sid, next);
      setState(next);
    }
  }, [read.value]);
  useEffect(() => {
    if (!client) return;
    return client.onState((id, told) => {
      if (id !== sid) return;
      const next = { ...audioStateOf(api, sid), ...told };
      keep(sid, next);
      setState(next);
    });
  }, [api.inShell, sid]);
  useEffect(() => {
    if (!client) return;
    const off = client.onMeter(setMeter);
    client.meterStart().catch((e: unknown) => console.warn("[audio] level meter:", e));
    return () => {
      off();
      void client.meterStop().catch(() => {});
    };
  }, [api.inShell]);
  if (!o) return null;
  const send = async (cmd: AudioCmd) => {
    setState((s) => applyAudio(s, cmd));
    setState(await sendAudio(api, sid, cmd));
  };
  const saveDefaults = async () => {
    const defaults = {
      hostAudio: !state.hostMuted,
      hostVolume: state.hostVolume,
      micMode: state.micMode,
      echoCancellation: state.echoCancellation,
      fec: state.fec,
      pttKey: readAudioPrefs(api.storage).pttKey,
    };
    saveJson(api.storage, AUDIO_KEY, defaults);
    if (client && (await act(api, () => client.setDefaults(defaults))) === null) return;
    api.toast(api.t(AS.saved), { kind: "success" });
  };
  const level = (db: number) => Math.min(0, db + gainDb);
  return (
    <div class="feature" data-testid="audio-panel">
      <Unavailable inline text={notAvailable(api, read.error)} />
      <Row label={api.t(AS.hostSound)}>
        <button
          type="button"
          class="button small"
          data-testid="audio-host-mute"
          aria-label={api.t(state.hostMuted ? AS.unmuteHost : AS.muteHost)}
          onClick={() => void send({ kind: "setMuted", lane: "host", muted: !state.hostMuted })}
        >
          {api.t(state.hostMuted ? AS.unmute : AS.mute)}
        </button>
        <input
          type="range"
          min="0"
          max="1"
          step="0.05"
          value={state.hostVolume}
          aria-label={api.t(AS.hostSound)}
          onChange={(e) => void send({ kind: "setVolume", lane: "host", volume: Number((e.target as HTMLInputElement).value) })}
        />
      </Row>
      {hostSoundNote(state) && (
        <p class="muted" role="status" data-testid="audio-no-sound">
          {api.t(hostSoundNote(state)!)}
        </p>
      )}
      <Row label={api.t(AS.mic)}>
        <button
          type="button"
          class="button small"
          data-testid="audio-mic-mute"
          aria-label={api.t(state.micMuted ? AS.unmuteMic : AS.muteMic)}
          onClick={() => void send({ kind: "setMuted", lane: "mic", muted: !state.micMuted })}
        >
          {api.t(state.micMuted ? AS.unmute : AS.mute)}
        </button>
        <select
          value={state.micMode}
          aria-label={api.t(AS.mic)}
          onChange={(e) => void send({ kind: "setMicMode", mode: (e.target as HTMLSelectElement).value as AudioState["micMode"] })}
        >
          <option value="off">{api.t(AS.micOff)}</option>
          <option value="open">{api.t(AS.micOpen)}</option>
          <option value="pushToTalk">{api.t(AS.micPtt)}</option>
        </select>
        <span class={micLive(state) ? "badge live" : "badge"} data-testid="audio-mic-live">
          {micLive(state) ? "●" : "○"}
        </span>
      </Row>
      <p class="muted" data-testid="mic-local">
        {api.t(AS.micLocal)}
      </p>
      <Toggle
        label={api.t(AS.echo)}
        checked={state.echoCancellation}
        onChange={(v) => void send({ kind: "setEchoCancellation", enabled: v })}
      />
      <Toggle label={api.t(AS.fec)} checked={state.fec} onChange={(v) => void send({ kind: "setFec", enabled: v })} />
      <Row label={api.t(AS.meter)}>
        <meter min={-60} max={0} value={meter ? level(meter.rmsDb) : -60} />
        {meter?.clipped && <span class="danger-text">{api.t(AS.tooLoud)}</span>}
      </Row>
      <Row label={api.t(AS.gain)}>
        <input
          type="range"
          min="-20"
          max="20"
          step="1"
          value={gainDb}
          aria-label={api.t(AS.gain)}
          onInput={(e) => setGainDb(Number((e.target as HTMLInputElement).value))}
        />
      </Row>
      <AudioCheck api={api} fec={state.fec} />
      <button type="button" class="button small" onClick={() => void saveDefaults()}>
        {api.t(AS.saveDefaults)}
      </button>
    </div>
  );
}

const CHECK_LOSSES = [0, 5, 10, 15] as const;

// Runs the program's audio check at a chosen loss and shows its figures;
// outside the program, fixed preview figures after a short wait.
function AudioCheck({ api, fec }: { api: AppApi; fec: boolean }) {
  useApp(api);
  const [loss, setLoss] = useState<number>(0);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ lossPct: number; figures: CheckResult; preview: boolean } | null>(null);
  const run = async () => {
    setRunning(true);
    try {
      const client = audioClient(api);
      if (!client) {
        await new Promise((r) => setTimeout(r, 500));
        setResult({ lossPct: loss, figures: previewCheck(loss), preview: true });
        return;
      }
      try {
        const figures = await client.check(checkSpec(loss, fec));
        setResult({ lossPct: loss, figures, preview: false });
      } catch (e) {
        api.toast(errorText(e), { kind: "error" });
      }
    } finally {
      setRunning(false);
    }
  };
  return (
    <div class="audio-check" data-testid="audio-check">
      <Row label={api.t(AS.check)}>
        <select
          value={String(loss)}
          aria-label={api.t(AS.loss)}
          data-testid="audio-check-loss"
          onChange={(e) => setLoss(Number((e.target as HTMLSelectElement).value))}
        >
          {CHECK_LOSSES.map((l) => (
            <option key={l} value={String(l)}>
              {l} %
            </option>
          ))}
        </select>
        <button type="button" class="button small" disabled={running} data-testid="audio-check-run" onClick={() => void run()}>
          {api.t(running ? AS.checking : AS.runCheck)}
        </button>
      </Row>
      {result && (
        <dl class="figures" data-testid="audio-check-figures" data-loss={String(result.lossPct)}>
          {checkFigures(result.figures, api.locale).map((f) => (
            <div key={f.id} class="feature-row" data-figure={f.id}>
              <dt>{api.t(f.label)}</dt>
              <dd>{f.value}</dd>
            </div>
          ))}
          {result.preview && <p class="muted small">{api.t(AS.preview)}</p>}
        </dl>
      )}
    </div>
  );
}

// The push-to-talk key is held through keydown and keyup outside text fields.
export function pushToTalk(api: AppApi): () => void {
  const on = (held: boolean) => (e: KeyboardEvent) => {
    if (e.repeat || typingInto(e.target) || e.code !== readAudioPrefs(api.storage).pttKey) return;
    const o = api.activeSession;
    if (!o) return;
    const s = audioStateOf(api, o.info.sessionId);
    if (s.micMode !== "pushToTalk" || s.pttHeld === held) return;
    void sendAudio(api, o.info.sessionId, { kind: "setPtt", held });
  };
  const down = on(true);
  const up = on(false);
  window.addEventListener("keydown", down);
  window.addEventListener("keyup", up);
  return () => {
    window.removeEventListener("keydown", down);
    window.removeEventListener("keyup", up);
  };
}
