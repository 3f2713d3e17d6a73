// Recording a live session: the decision when it goes live, the toolbar's
// record, screenshot and marker, and the badge over the picture.
import { errorText } from "../../base/errors";
import { createStore, without } from "../../base/store";
import { T, type Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import type { OpenSession } from "../../shell/sessions";
import { useApp, useStore } from "../../ui/hooks";
import { act } from "../../ui/kit";
import { RECORDING_STARTED, RECORDING_STOPPED } from "../collab/participant";
import { sessionCollab } from "../collab/live";
import { sessionRecordingClient } from "./client";

export const REC_TEXTS = {
  record: T("Record", "录制"),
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
  recording: T("Recording", "正在录制"),
} satisfies Record<string, Text>;

interface RecState {
  decided: boolean;
  recording: boolean;
  mandatory: boolean;
  ask: boolean;
}

// Each session's recording, as the toolbar and the overlay show it.
const recordings = createStore<Record<string, RecState>>({});
const keep = (id: string, r: RecState) => recordings.set((all) => ({ ...all, [id]: r }));

export const isRecording = (api: AppApi): boolean => recordings.get()[api.activeSession?.info.sessionId ?? ""]?.recording === true;

// "recording.overlay": while this computer records the session, the picture says so.
export function RecordingOverlay({ api }: { api: AppApi }) {
  useApp(api);
  const all = useStore(recordings);
  const id = api.activeSession?.info.sessionId;
  if (!id || all[id]?.recording !== true) return null;
  return (
    <div class="recording-badge" data-testid="recording-overlay" role="status">
      ● {api.t(REC_TEXTS.recording)}
    </div>
  );
}

// Set while the recording feature is set up.
let startRecording: ((o: OpenSession, mandatory: boolean) => Promise<void>) | null = null;

export function recordingSetup(api: AppApi): () => void {
  const polls = new Map<string, ReturnType<typeof setInterval>>();
  const start = async (o: OpenSession, mandatory: boolean) => {
    const client = sessionRecordingClient(api);
    const d = o.info.displays.find((x) => x.id === o.info.activeDisplayId);
    const ok = client
      ? await act(api, () =>
          client.start({
            sessionId: o.info.sessionId,
            deviceId: o.info.device.id,
            deviceName: o.info.device.name,
            codec: o.info.codec === "hevc" ? "hevc" : "h264",
            width: d?.width ?? 1920,
            height: d?.height ?? 1080,
            mandatory,
          }),
        )
      : null;
    if (ok === null && !client) return;
    keep(o.info.sessionId, { decided: true, recording: true, mandatory, ask: false });
    sessionCollab(o.info.sessionId)?.participant.chat(api.t(RECORDING_STARTED));
    if (!polls.has(o.info.sessionId) && client) {
      polls.set(
        o.info.sessionId,
        setInterval(() => void client.status(o.info.sessionId).catch(() => {}), 1000),
      );
    }
  };
  const stop = (id: string) => {
    const t = polls.get(id);
    if (t !== undefined) clearInterval(t);
    polls.delete(id);
    const r = recordings.get()[id];
    recordings.set((all) => without(all, id));
    if (r?.recording)
      sessionRecordingClient(api)
        ?.stop(id, true)
        .catch(() => {});
  };
  const seen = new Set<string>();
  const unsub = api.subscribe(() => {
    const client = sessionRecordingClient(api);
    if (!client) return;
    const open = new Set(api.sessions.filter((s) => s.phase !== "ended").map((s) => s.info.sessionId));
    for (const id of [...seen])
      if (!open.has(id)) {
        seen.delete(id);
        stop(id);
      }
    for (const o of api.sessions) {
      const id = o.info.sessionId;
      if (o.phase !== "live" || seen.has(id)) continue;
      seen.add(id);
      keep(id, { decided: false, recording: false, mandatory: false, ask: false });
      void (async () => {
        const answer = await client.decide(o.info.device.id).catch(() => null);
        if (answer === "yes" || answer === "mandatory") await start(o, answer === "mandatory");
        else keep(id, { decided: true, recording: false, mandatory: false, ask: answer === "ask" });
      })();
    }
  });
  startRecording = start;
  return () => {
    unsub();
    startRecording = null;
    for (const id of [...polls.keys()]) stop(id);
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
    if (client) await act(api, () => client.stop(o.info.sessionId, false));
    keep(o.info.sessionId, { ...r, recording: false });
    sessionCollab(o.info.sessionId)?.participant.chat(api.t(RECORDING_STOPPED));
    return;
  }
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
    const added = await client.mark(o.info.sessionId, label.trim());
    // null: the recording ended meanwhile.
    if (added === null) api.toast(api.t(REC_TEXTS.notRecording));
    else api.toast(api.t(REC_TEXTS.markerAdded), { kind: "success" });
  } catch (e) {
    api.toast(errorText(e), { kind: "error" });
  }
}

export async function screenshot(api: AppApi) {
  const o = api.activeSession;
  const reader = o ? api.videoReader(o.info.sessionId) : null;
  const canvas = document.querySelector<HTMLCanvasElement>(`[data-session="${o?.info.sessionId}"] [data-testid=picture]`);
  if (!o || !reader || reader.frames === 0 || !canvas) {
    api.toast(api.t(REC_TEXTS.noPicture));
    return;
  }
  const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, "image/png"));
  if (!blob) {
    api.toast(api.t(REC_TEXTS.noPicture));
    return;
  }
  const png = [...new Uint8Array(await blob.arrayBuffer())];
  const client = sessionRecordingClient(api);
  const path = client ? await act(api, () => client.saveScreenshot(o.info.sessionId, o.info.device.name, png)) : null;
  if (path !== null) api.toast(api.t(REC_TEXTS.shotSaved, { path: String(path) }), { kind: "success" });
}
