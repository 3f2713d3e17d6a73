import type { AppApi } from "../../shell/appapi";
import type { Feature } from "../registry";
import { AuditClient } from "./client";
import { AI_TEXTS, AiPage } from "./page";
import { AIS, AiPanel } from "./panels";
import { askSummary, type AiAnswer } from "./service";
import { timelinePrompt, updateSession, type KeyValue } from "./timeline";

const SUMMARY_SYSTEM = "Summarise this remote-desktop session for its owner in two sentences. Mention anything sensitive.";

// Each session's timeline is kept as it goes; when a session ends its
// summary is asked for and shown as a notification. The program repeats a
// session's state every 250 ms: only a change of phase is an event, and a
// session ends, and is summarised, once.
const REMEMBERED_SESSIONS = 200;

export function followSessions(api: AppApi, store: KeyValue,
  summarise: (prompt: string) => Promise<AiAnswer> = (prompt) => askSummary(api.bridge, SUMMARY_SYSTEM, prompt)): () => void {
  const bridge = api.bridge;
  if (!bridge) return () => undefined;
  const sessions = new Map<string, { device: string; phase: string }>();
  return new AuditClient(bridge).onSessionState((e) => {
    const id = e.sessionId;
    const known = sessions.get(id);
    if (known?.phase === e.phase || known?.phase === "ended") return;
    const device = api.sessions.find((s) => s.info.sessionId === id)?.info.device.name || known?.device || "";
    sessions.delete(id);
    sessions.set(id, { device, phase: e.phase });
    if (sessions.size > REMEMBERED_SESSIONS) sessions.delete(sessions.keys().next().value!);
    const now = Date.now();
    if (e.phase === "live" || e.phase === "reconnecting") {
      updateSession(store, id, device, now, (s) => s.events.push({ at: now, kind: e.phase === "live" ? "connect" : "reconnect", text: device }));
    } else if (e.phase === "ended") {
      const s = updateSession(store, id, device, now, (x) => {
        x.endedAt = now;
        x.events.push({ at: now, kind: "disconnect", text: typeof e.reason === "string" ? e.reason : "" });
      });
      void summarise(timelinePrompt(s)).then((a) => {
        updateSession(store, id, device, Date.now(), (x) => { x.summary = { text: a.text, model: a.model, at: Date.now() }; });
        api.notify({ title: device || "Session summary", body: a.text, kind: "info", source: "ai" });
      }, () => undefined);
    }
  });
}

// Ctrl+Shift+K opens the assistant over a session.
function assistKey(api: AppApi): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (!(e.ctrlKey || e.metaKey) || !e.shiftKey || e.altKey || e.code !== "KeyK") return;
    if (!api.activeSession) return;
    e.preventDefault();
    api.openPanel("ai.assist");
  };
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}

// Tovak AI: session summaries and audit reports, and the AI panels of a
// session (agent, assistant, connection doctor).
export const feature: Feature = {
  id: "ai",
  routes: [{ id: "ai", order: 700, label: AI_TEXTS.aiTitle, page: AiPage }],
  toolbar: [
    { id: "ai.agent", order: 100, label: AIS.agent, panel: "ai.agent" },
    { id: "ai.assist", order: 110, label: AIS.assist, panel: "ai.assist" },
    { id: "ai.doctor", order: 120, label: AIS.doctor, panel: "ai.doctor" },
  ],
  panels: [
    { id: "ai.agent", title: AIS.agent, width: 380, component: ({ api }) => <AiPanel api={api} kind="agent" /> },
    { id: "ai.assist", title: AIS.assist, width: 380, component: ({ api }) => <AiPanel api={api} kind="assist" /> },
    { id: "ai.doctor", title: AIS.doctor, width: 360, component: ({ api }) => <AiPanel api={api} kind="doctor" /> },
  ],
  setup: (api) => {
    const stops = [assistKey(api), followSessions(api, api.storage)];
    return () => { for (const stop of stops) stop(); };
  },
};
