// Recording a live session: the decision when it goes live (and the host's
// requirement), the toolbar's record, screenshot and marker, the question
// in the session bar, and the badge over the picture.
import { errorText } from "../../base/errors";
import { createStore, without } from "../../base/store";
import { T, type Text } from "../../i18n/i18n";
import { recordingStopText } from "../../i18n/program";
import type { AppApi } from "../../shell/appapi";
import { knownDisplay, type OpenSession } from "../../shell/sessions";
import { useApp, useStore } from "../../ui/hooks";
import { act } from "../../ui/kit";
import { sessionCollab } from "../collab/live";
import { RECORDING_STOPPED_BY } from "../collab/participant";
import { sessionRecordingClient, type RecordingsClient } from "./client";
import { decisionStep, requiredStep, type RecState } from "./model";

export const REC_TEXTS = {
  record: T("Record", "录制"),
  stop: T("Stop recording", "停止录制"),
  stopAsk: T("Stop the recording?", "停止录制？"),
  mandatory: T(
    "This host requires every session to be recorded. Recording stops when the session ends.",
    "此主机要求录制每个会话。会话结束时录制停止。",
  ),
  screenshot: T("Screenshot", "截图"),
  marker: T("Add marker", "添加标记"),
  markerAsk: T("Marker text", "标记文字"),
  markerAdded: T("Marker added", "已添加标记"),
  notRecording: T("This session is not being recorded.", "此会话未在录制。"),
  shotSaved: T("Screenshot saved to {path}", "截图已保存到 {path}"),
  noPicture: T("No picture to capture yet.", "还没有可截取的画面。"),
  // The badge over a picture being recorded, and the palette's group.
  recordingNow: T("Recording", "正在录制"),
  recording: T("Recording", "录制"),
  askRecord: T("Record this session?", "录制此会话？"),
  askYes: T("Yes", "是"),
  askNo: T("No", "否"),
  // A recording that stopped by itself, with the recorder's reason in words:
  // the chat's notice says the same.
  stopped: RECORDING_STOPPED_BY,
  copyShot: T("Copy screenshot", "复制截图"),
  shotCopied: T("Screenshot copied to the clipboard", "截图已复制到剪贴板"),
} satisfies Record<string, Text>;

// Each session's recording, as the toolbar, the ask bar and the overlay show it.
const recordings = createStore<Record<string, RecState>>({});
const keep = (id: string, r: RecState) => recordings.set((all) => ({ ...all, [id]: r }));

export const isRecording = (api: AppApi): boolean => recordings.get()[api.activeSession?.info.sessionId ?? ""]?.recording === true;

// "recording.overlay": while this computer records the session, the picture says so.
export function RecordingOverlay({ api }: { api: AppApi }) {
  useApp(api);
  const all = useStore(recordings);
  const id = api.activeSession?.info.sessionId;
  const r = id ? all[id] : undefined;
  if (r?.recording !== true && r?.stopped === undefined) return null;
  if (r.recording !== true)
    return (
      <div class="recording-badge stopped" data-testid="recording-stopped" role="alert">
        ■ {api.t(REC_TEXTS.stopped, { reason: recordingStopText(r.stopped ?? "", api.locale) })}
      </div>
    );
  return (
    <div class="recording-badge" data-testid="recording-overlay" role="status">
      ● {api.t(REC_TEXTS.recordingNow)}
    </div>
  );
}

// "recording.ask": the policy's "ask", put to the person in the session bar
// until they answer.
export function RecordAsk({ api, sessionId }: { api: AppApi; sessionId: string }) {
  const r = useStore(recordings)[sessionId];
  if (!r?.ask || r.recording) return null;
  const answer = (yes: boolean) => {
    keep(sessionId, { ...r, ask: false });
    const o = api.sessions.find((s) => s.info.sessionId === sessionId);
    if (yes && o && startRecording) void startRecording(o, false);
  };
  return (
    <span class="record-ask" role="group" aria-label={api.t(REC_TEXTS.askRecord)} data-testid="record-ask">
      <span>{api.t(REC_TEXTS.askRecord)}</span>
      <button type="button" class="button small primary" onClick={() => answer(true)}>
        {api.t(REC_TEXTS.askYes)}
      </button>
      <button type="button" class="button small" onClick={() => answer(false)}>
        {api.t(REC_TEXTS.askNo)}
      </button>
    </span>
  );
}

// The other computers of the session are told when this one starts or
// stops recording it, and why a recording stopped by itself.
const announce = (id: string, on: boolean, stopped?: string) => sessionCollab(id)?.participant.recording(on, stopped);

// Set while the recording feature is set up.
let startRecording: ((o: OpenSession, mandatory: boolean) => Promise<void>) | null = null;

export function recordingSetup(api: AppApi): () => void {
  const polls = new Map<string, ReturnType<typeof setInterval>>();
  // Sessions that went live here, until they end or their view closes.
  const seen = new Set<string>();
  // Each such session's latest recordingRequired.
  const required = new Map<string, boolean>();
  const starting = new Set<string>();
  // A required recording that failed to start is not retried on every report
  // (its error was shown once).
  const refused = new Set<string>();
  const isOpen = (id: string) => api.sessions.some((s) => s.info.sessionId === id && s.phase !== "ended");

  const start = async (o: OpenSession, mandatory: boolean) => {
    const client = sessionRecordingClient(api);
    const id = o.info.sessionId;
    if (!client || starting.has(id)) return;
    starting.add(id);
    try {
      const listed = o.info.displays.find((x) => x.id === o.info.activeDisplayId);
      // The size the pictures are coded at, once the first said it.
      const d = listed && knownDisplay(o, listed);
      const ok = await act(api, () =>
        client.start({
          sessionId: id,
          deviceId: o.info.device.id,
          deviceName: o.info.device.name,
          codec: o.info.codec === "hevc" ? "hevc" : "h264",
          width: d?.width || 1920,
          height: d?.height || 1080,
          mandatory,
        }),
      );
      const was = recordings.get()[id];
      if (ok === null) {
        if (mandatory) refused.add(id);
        if (was) keep(id, { ...was, decided: true });
        return;
      }
      // Ended or closed while it started: the recording ends with it.
      if (!isOpen(id)) {
        await client.stop(id, true).catch(() => {});
        return;
      }
      // A running recording that the host now requires is kept, and can no longer be stopped.
      keep(id, { decided: true, recording: true, mandatory: mandatory || was?.mandatory === true, ask: false });
      if (!was?.recording) announce(id, true);
      // Polled while it records (a recording stopped by choice may start
      // again): one that stops by itself is shown stopped, with its reason.
      if (!polls.has(id))
        polls.set(
          id,
          setInterval(() => {
            if (recordings.get()[id]?.recording)
              void client
                .status(id)
                .then((s) => stoppedBy(id, s))
                .catch(() => {});
          }, 1000),
        );
    } finally {
      starting.delete(id);
    }
  };
  const stoppedBy = (id: string, status: unknown) => {
    const { recording, stopped } = (status ?? {}) as { recording?: unknown; stopped?: unknown };
    const r = recordings.get()[id];
    if (recording !== false || typeof stopped !== "string" || !r?.recording) return;
    keep(id, { ...r, recording: false, stopped });
    announce(id, false, stopped);
    // A required recording that stops is one that could not start: said
    // as an error, and not started again on every report.
    if (r.mandatory) refused.add(id);
    api.toast(api.t(REC_TEXTS.stopped, { reason: recordingStopText(stopped, api.locale) }), { kind: "error" });
  };
  const stop = (id: string) => {
    const t = polls.get(id);
    if (t !== undefined) clearInterval(t);
    polls.delete(id);
    required.delete(id);
    refused.delete(id);
    const r = recordings.get()[id];
    recordings.set((all) => without(all, id));
    if (r?.recording)
      sessionRecordingClient(api)
        ?.stop(id, true)
        .catch(() => {});
  };
  const decide = async (client: RecordingsClient, o: OpenSession) => {
    const id = o.info.sessionId;
    const answer = await client.decide(o.info.device.id, required.get(id) === true).catch(() => null);
    if (!seen.has(id)) return;
    // The host's requirement may have come while the policy answered.
    const step = decisionStep(answer, required.get(id) === true);
    if (step.kind === "start") await start(o, step.mandatory);
    else keep(id, { decided: true, recording: false, mandatory: false, ask: step.kind === "ask" });
  };
  const evaluate = () => {
    const client = sessionRecordingClient(api);
    if (!client) return;
    for (const id of [...seen])
      if (!isOpen(id)) {
        seen.delete(id);
        stop(id);
      }
    for (const o of api.sessions) {
      const id = o.info.sessionId;
      if (o.phase !== "live") continue;
      if (!seen.has(id)) {
        seen.add(id);
        keep(id, { decided: false, recording: false, mandatory: false, ask: false });
        void decide(client, o);
      } else if (!starting.has(id) && !refused.has(id) && requiredStep(recordings.get()[id], required.get(id) === true).kind === "start") {
        void start(o, true);
      }
    }
  };
  const unlisten = sessionRecordingClient(api)?.onSessionState((e) => {
    if (!api.sessions.some((s) => s.info.sessionId === e.sessionId)) return;
    required.set(e.sessionId, e.recordingRequired);
    evaluate();
  });
  const unsub = api.subscribe(evaluate);
  // Ctrl+Shift+R (⌘⇧R on macOS) records the focused session, or stops its recording.
  const onKey = (e: KeyboardEvent) => {
    if (!(e.ctrlKey || e.metaKey) || !e.shiftKey || e.altKey || e.code !== "KeyR" || e.repeat) return;
    if (!api.activeSession) return;
    e.preventDefault();
    void toggleRecording(api);
  };
  window.addEventListener("keydown", onKey);
  startRecording = start;
  return () => {
    window.removeEventListener("keydown", onKey);
    unlisten?.();
    unsub();
    startRecording = null;
    for (const id of [...seen]) stop(id);
    seen.clear();
  };
}

export async function toggleRecording(api: AppApi) {
  const o = api.activeSession;
  if (!o) return;
  const r = recordings.get()[o.info.sessionId];
  if (r?.recording) {
    if (r.mandatory) {
      api.toast(api.t(REC_TEXTS.mandatory));
      return;
    }
    if (!window.confirm(api.t(REC_TEXTS.stopAsk))) return;
    const client = sessionRecordingClient(api);
    if (client && (await act(api, () => client.stop(o.info.sessionId, false))) === null) return;
    keep(o.info.sessionId, { ...r, recording: false });
    announce(o.info.sessionId, false);
    return;
  }
  if (r?.ask) keep(o.info.sessionId, { ...r, ask: false });
  if (startRecording) await startRecording(o, false);
}

// A note on the running recording's timeline, at the moment it is added.
export async function addMarker(api: AppApi) {
  const o = api.activeSession;
  if (!o) return;
  if (recordings.get()[o.info.sessionId]?.recording !== true) {
    api.toast(api.t(REC_TEXTS.notRecording));
    return;
  }
  const label = window.prompt(api.t(REC_TEXTS.markerAsk));
  if (label === null || label.trim() === "") return;
  const client = sessionRecordingClient(api);
  if (!client) return;
  try {
    const added = await client.mark(o.info.sessionId, "note", label.trim());
    // null: the recording ended meanwhile.
    if (added === null) api.toast(api.t(REC_TEXTS.notRecording));
    else api.toast(api.t(REC_TEXTS.markerAdded), { kind: "success" });
  } catch (e) {
    api.toast(errorText(e), { kind: "error" });
  }
}

// The focused session's picture as PNG; null (and said so) without one.
async function capture(api: AppApi): Promise<{ o: OpenSession; png: Blob } | null> {
  const o = api.activeSession;
  const reader = o ? api.videoReader(o.info.sessionId) : null;
  const canvas = document.querySelector<HTMLCanvasElement>(`[data-session="${o?.info.sessionId}"] [data-testid=picture]`);
  const png = o && reader && reader.frames > 0 && canvas ? await new Promise<Blob | null>((r) => canvas.toBlob(r, "image/png")) : null;
  if (!o || !png) {
    api.toast(api.t(REC_TEXTS.noPicture));
    return null;
  }
  return { o, png };
}

// Saved as a file by the program.
export async function screenshot(api: AppApi) {
  const shot = await capture(api);
  if (!shot) return;
  const { o } = shot;
  const png = [...new Uint8Array(await shot.png.arrayBuffer())];
  const client = sessionRecordingClient(api);
  const path = client ? await act(api, () => client.saveScreenshot(o.info.sessionId, o.info.device.name, png)) : null;
  if (path !== null) api.toast(api.t(REC_TEXTS.shotSaved, { path: String(path) }), { kind: "success" });
}

// Copied to the clipboard; a running recording gets a marker where it was taken.
export async function copyScreenshot(api: AppApi) {
  const shot = await capture(api);
  if (!shot) return;
  try {
    await navigator.clipboard.write([new ClipboardItem({ "image/png": shot.png })]);
  } catch (e) {
    api.toast(errorText(e), { kind: "error" });
    return;
  }
  api.toast(api.t(REC_TEXTS.shotCopied), { kind: "success" });
  // Not recorded: the program answers null and there is nothing to mark.
  const client = sessionRecordingClient(api);
  if (client) await act(api, () => client.mark(shot.o.info.sessionId, "screenshot", "clipboard"));
}
