// The session features still kept together here: recording, and the
// collaboration document's chat and people panels with the ink and invites
// wired in. The others live in their own folders (features/<name>/).
import { useEffect, useState } from "preact/hooks";
import type { Text } from "../../i18n/i18n";
import type { OpenSession, KeyValue } from "../../shell/store";
import { errorText } from "../../shell/store";
import { useShell } from "../../ui/hooks";
import type { Feature } from "../registry";
import type { CollabConnection } from "../collab/connect";
import { acquireSessionCollab } from "../collab/session";
import { InkOverlay, inkKeys, inkMode, INK, toggleInk } from "../collab/ink";
import { InvitePanel } from "../collab/invite_panel";
import { BACKEND_ACTOR, RECORDING_STARTED, RECORDING_STOPPED } from "../collab/client";
import { watchHosted } from "../collab/hosted";
import { holdSessionCollab, participantName, sessionCollab } from "../collab/live";
import { act, active, T, Unavailable, type Get } from "./common";


export const FS = {
  record: T("Record", "录制"),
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
  chat: T("Chat", "聊天"),
  people: T("People", "参与者"),
  invite: T("Invite", "邀请"),
} satisfies Record<string, Text>;

// ---- recording

interface RecState { decided: boolean; recording: boolean; mandatory: boolean; ask: boolean }
// Each change is told to the overlay that shows the recording.
const recListeners = new Set<() => void>();
const recording = new (class extends Map<string, RecState> {
  override set(id: string, r: RecState) { super.set(id, r); for (const cb of recListeners) cb(); return this; }
  override delete(id: string) { const had = super.delete(id); for (const cb of recListeners) cb(); return had; }
})();

// "recording.overlay": while this computer records the session, the picture says so.
function RecordingOverlay({ get }: { get: Get }) {
  const shell = useShell(get());
  const [, setTick] = useState(0);
  useEffect(() => { const cb = () => setTick((n) => n + 1); recListeners.add(cb); return () => { recListeners.delete(cb); }; }, []);
  const id = active(shell)?.info.sessionId;
  if (!id || recording.get(id)?.recording !== true) return null;
  return <div class="recording-badge" data-testid="recording-overlay" role="status">● {shell.t(FS.recording)}</div>;
}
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
    sessionCollab(o.info.sessionId)?.client.chat(shell.t(RECORDING_STARTED));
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
    sessionCollab(o.info.sessionId)?.client.chat(shell.t(RECORDING_STOPPED));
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

// ---- collaboration (the document and its drawing land with the collaboration back end)

function CollabPanel({ get, what }: { get: Get; what: "chat" | "people" }) {
  const shell = useShell(get());
  const o = active(shell);
  const [error, setError] = useState<string | null>(null);
  const [conn, setConn] = useState<CollabConnection | null>(null);
  const [, setTick] = useState(0);
  const [draft, setDraft] = useState("");
  useEffect(() => {
    if (!o || !shell.inShell || !shell.bridge) return;
    const c = acquireSessionCollab(shell.bridge, o.info.sessionId, participantName(shell));
    c.link.catch((e: unknown) => setError(errorText(e)));
    const stop = c.client.onChange(() => setTick((n) => n + 1));
    setConn(c);
    return () => { stop(); c.close(); setConn(null); };
  }, [o?.info.sessionId, shell.bridge]);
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
        </>
      )}
      {what === "people" && view && (
        <ul data-testid="collab-people">
          {view.people.filter((p) => p.actor !== BACKEND_ACTOR).map((p) => <li key={p.actor} style={{ color: p.color }}>{p.name}{p.present ? "" : " (left)"}</li>)}
        </ul>
      )}
      {what === "people" && (
        <button type="button" class="button small" data-testid="open-invites" onClick={() => shell.api.openPanel("collab.invite")}>{shell.t(FS.invite)}</button>
      )}
    </div>
  );
}

export function sessionFeatures(get: Get, store: KeyValue): Feature[] {
  const inSession = () => active(get()) !== null;
  return [
    {
      id: "recording",
      setup: () => recordingSetup(get),
      overlays: [{ id: "recording.overlay", order: 50, when: inSession, component: () => <RecordingOverlay get={get} /> }],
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
      setup: () => {
        const stops = [inkKeys(), holdSessionCollab(get()), watchHosted(get())];
        return () => { for (const stop of stops) stop(); };
      },
      overlays: [{ id: "collab.ink", order: 5, when: () => inSession() && get().inShell,
        component: () => <InkOverlay shell={get()} sessionId={active(get())!.info.sessionId} /> }],
      toolbar: [
        { id: "collab.draw", order: 200, label: INK.draw, active: () => inkMode() === "screen", run: toggleInk("screen") },
        { id: "collab.board", order: 205, label: INK.board, active: () => inkMode() === "board", run: toggleInk("board") },
        { id: "collab.chat", order: 210, label: FS.chat, panel: "collab.chat" },
        { id: "collab.people", order: 215, label: FS.people, panel: "collab.people" },
      ],
      panels: [
        { id: "collab.chat", title: FS.chat, width: 360, component: () => <CollabPanel get={get} what="chat" /> },
        { id: "collab.people", title: FS.people, width: 360, component: () => <CollabPanel get={get} what="people" /> },
        { id: "collab.invite", title: FS.invite, width: 360, component: () => <InvitePanel shell={get()} sessionId={active(get())?.info.sessionId ?? ""} /> },
      ],
    },
  ];
}
