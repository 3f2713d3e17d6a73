import { errorText } from "../../base/errors";
import { T } from "../../i18n/i18n";
import { onActivity } from "../../session/activity";
import type { AppApi } from "../../shell/appapi";
import { hosted } from "../collab/hosted";
import { RecordingsClient } from "../recordings/client";
import type { SessionSummary } from "../recordings/summary";
import { AuditClient } from "./client";
import { askSummary, type AiAnswer } from "./service";
import {
  clipboardOffer,
  finishedTransfers,
  keptSession,
  nameSession,
  timelinePrompt,
  updateSession,
  type KeyValue,
  type TimelineEvent,
} from "./timeline";

const FOLLOW_TEXTS = {
  summary: T("Session summary", "会话摘要"),
};

const SUMMARY_SYSTEM = "Summarise this remote-desktop session for its owner in two sentences. Mention anything sensitive.";

// Each session's timeline is kept as it goes: its phases, the files sent and
// received over it and what went over the clipboard; when a session ends its
// summary is asked for, shown as a notification and stored beside the
// session's recording, where the Recordings page reads it. The program repeats a
// session's state every 250 ms: only a change of phase is an event, and a
// session ends, and is summarised, once. Only sessions this page follows,
// and only until they end, get events.
const REMEMBERED_SESSIONS = 200;

export function followSessions(
  api: AppApi,
  store: KeyValue,
  summarise: (prompt: string) => Promise<AiAnswer> = (prompt) => askSummary(api.bridge, SUMMARY_SYSTEM, prompt),
): () => void {
  const bridge = api.bridge;
  if (!bridge) return () => undefined;
  const sessions = new Map<string, { device: string; phase: string; transfers: Set<string> }>();
  const client = new AuditClient(bridge);
  const recordings = new RecordingsClient(bridge);

  const record = (id: string, events: TimelineEvent[]) => {
    const known = sessions.get(id);
    if (!known || known.phase === "ended" || events.length === 0) return;
    updateSession(store, id, known.device, Date.now(), (s) => s.events.push(...events));
  };

  // The other computer's name: the one this page connected to, or the one
  // connected to this computer (the host's list names it once it has
  // looked, which may be after the session's first states).
  const nameOf = (id: string) => api.sessions.find((s) => s.info.sessionId === id)?.info.device.name || hosted.get()[id]?.deviceName || "";
  // When the session began, as the program knows it; a page that opened
  // while it went on did not see it begin.
  const connectedAt = (id: string): number | undefined =>
    api.sessions.find((s) => s.info.sessionId === id)?.info.startedAt || hosted.get()[id]?.connectedAt || undefined;
  const named = () => {
    for (const [id, known] of sessions) {
      if (known.device) continue;
      const device = nameOf(id);
      if (!device) continue;
      known.device = device;
      nameSession(store, id, device);
    }
  };

  const stops = [
    hosted.subscribe(named),
    client.onSessionState((e) => {
      const id = e.sessionId;
      const known = sessions.get(id);
      if (known?.phase === e.phase || known?.phase === "ended") return;
      const device = nameOf(id) || known?.device || "";
      sessions.delete(id);
      sessions.set(id, { device, phase: e.phase, transfers: known?.transfers ?? new Set() });
      if (sessions.size > REMEMBERED_SESSIONS) sessions.delete(sessions.keys().next().value!);
      // First heard of here: a session that ended before this page opened
      // is not this page's to record, and one already kept (by the page
      // before a reload, or another page) was recorded as it went.
      const kept = keptSession(store, id);
      if (!known && (e.phase === "ended" || kept)) return;
      const now = Date.now();
      if (e.phase === "live" || e.phase === "reconnecting") {
        updateSession(
          store,
          id,
          device,
          now,
          (s) => s.events.push({ at: now, kind: e.phase === "live" ? "connect" : "reconnect", text: device }),
          connectedAt(id),
        );
      } else if (e.phase === "ended") {
        // Another page that follows it too has recorded its end already.
        if (kept?.endedAt !== undefined) return;
        const s = updateSession(store, id, device, now, (x) => {
          x.endedAt = now;
          x.events.push({ at: now, kind: "disconnect", text: typeof e.reason === "string" ? e.reason : "" });
        });
        void summarise(timelinePrompt(s)).then(
          (a) => {
            const at = Date.now();
            updateSession(store, id, device, at, (x) => {
              x.summary = { text: a.text, model: a.model, at };
              delete x.summaryFailed;
            });
            api.notify({ title: device || api.t(FOLLOW_TEXTS.summary), body: a.text, kind: "info", source: "ai" });
            void keepWithRecordings(recordings, id, { text: a.text, model: a.model, generatedAt: at, flagged: [], sessionIds: [id] });
          },
          // Said on the session's recording, where its summary would be.
          (err: unknown) =>
            void updateSession(store, id, device, Date.now(), (x) => {
              x.summaryFailed = errorText(err);
            }),
        );
      }
    }),
    client.onFilesQueue((p) => {
      const id = (p as { sessionId?: unknown } | null)?.sessionId;
      const known = typeof id === "string" ? sessions.get(id) : undefined;
      if (!known) return;
      const done = finishedTransfers(p, known.transfers, Date.now());
      if (done) record(done.sessionId, done.events);
    }),
    client.onClipboardOffer((p) => {
      const offer = clipboardOffer(p, Date.now());
      if (offer) record(offer.sessionId, [offer.event]);
    }),
    onActivity((a) => record(a.sessionId, [{ at: Date.now(), kind: a.kind, text: a.text }])),
  ];
  return () => {
    for (const stop of stops) stop();
  };
}

// A recorded session's summary is kept with its recordings (one, or more when
// the recording was stopped and started again); a session that was not
// recorded has none to keep it with.
async function keepWithRecordings(client: RecordingsClient, sessionId: string, summary: SessionSummary): Promise<void> {
  try {
    for (const r of await client.list()) {
      if (r.sessionId === sessionId) await client.putAiSummary(r.id, summary);
    }
  } catch (e) {
    console.warn("[ai] the session summary was not stored with its recording:", errorText(e));
  }
}
