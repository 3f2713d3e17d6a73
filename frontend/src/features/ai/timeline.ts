// The session timeline of the AI page: what happened in each session, kept in
// local storage ("tr.ai.timeline.v1", the newest 200 sessions), with the
// summary asked for when the session ended.

import { sizeText } from "../files/client";

export const TIMELINE_KEY = "tr.ai.timeline.v1";
export const MAX_SESSIONS = 200;
export const MAX_EVENTS = 500;

export interface TimelineEvent {
  at: number;
  kind: string;
  text: string;
}
export interface TimelineSession {
  sessionId: string;
  device: string;
  startedAt: number;
  endedAt?: number;
  events: TimelineEvent[];
  summary?: { text: string; model: string; at: number };
  // Why no summary was made when the session ended.
  summaryFailed?: string;
}

export interface KeyValue {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
}

export function readTimeline(store: KeyValue): TimelineSession[] {
  try {
    const raw = JSON.parse(store.getItem(TIMELINE_KEY) ?? "[]") as unknown;
    if (!Array.isArray(raw)) return [];
    return raw.filter(
      (s): s is TimelineSession =>
        !!s &&
        typeof s === "object" &&
        typeof (s as TimelineSession).sessionId === "string" &&
        Array.isArray((s as TimelineSession).events),
    );
  } catch {
    return []; // a damaged timeline reads as empty
  }
}

function write(store: KeyValue, list: TimelineSession[]) {
  try {
    store.setItem(TIMELINE_KEY, JSON.stringify(list.slice(-MAX_SESSIONS)));
  } catch {
    /* storage full: keep going */
  }
}

// Changes one session (made when new, begun at `startedAt`, else `now`) and
// keeps the newest sessions only.
export function updateSession(
  store: KeyValue,
  sessionId: string,
  device: string,
  now: number,
  change: (s: TimelineSession) => void,
  startedAt?: number,
): TimelineSession {
  const list = readTimeline(store);
  let s = list.find((x) => x.sessionId === sessionId);
  if (!s) list.push((s = { sessionId, device, startedAt: startedAt ?? now, events: [] }));
  if (device && !s.device) s.device = device;
  change(s);
  if (s.events.length > MAX_EVENTS) s.events = s.events.slice(-MAX_EVENTS);
  write(store, list);
  return s;
}

// The session as kept, or null when it is not.
export function keptSession(store: KeyValue, sessionId: string): TimelineSession | null {
  return readTimeline(store).find((x) => x.sessionId === sessionId) ?? null;
}

// Gives a session kept without the other computer's name that name, once it
// is known; nothing else changes, and a session not kept stays so.
export function nameSession(store: KeyValue, sessionId: string, device: string): void {
  const list = readTimeline(store);
  const s = list.find((x) => x.sessionId === sessionId);
  if (!s || s.device || !device) return;
  s.device = device;
  write(store, list);
}

// Why the summary asked for when a session ended was not made; null when it
// was, or was never asked for here.
export function summaryFailure(store: KeyValue, sessionId: string): string | null {
  const s = readTimeline(store).find((x) => x.sessionId === sessionId);
  return s && !s.summary && typeof s.summaryFailed === "string" ? s.summaryFailed : null;
}

export function timelinePrompt(s: TimelineSession): string {
  const t0 = s.startedAt;
  const lines = s.events.map((e) => `+${Math.round((e.at - t0) / 1000)}s ${e.kind}: ${e.text}`);
  return [`Remote session with ${s.device || "a device"}.`, ...lines].join("\n");
}

// The transfers of one "files://queue" snapshot {peer, jobs, sessionId} that
// finished since the last one, each job once (`recorded` holds the ids
// already told): "file sent" for an upload, "file received" for a download.
// A queue of a peer reached outside a session belongs to no timeline.
export function finishedTransfers(
  payload: unknown,
  recorded: Set<string>,
  now: number,
): { sessionId: string; events: TimelineEvent[] } | null {
  const p = payload as { sessionId?: unknown; jobs?: unknown } | null;
  if (!p || typeof p.sessionId !== "string" || p.sessionId === "" || !Array.isArray(p.jobs)) return null;
  const events: TimelineEvent[] = [];
  for (const j of p.jobs as unknown[]) {
    const job = j as { id?: unknown; direction?: unknown; name?: unknown; totalBytes?: unknown; status?: unknown } | null;
    if (!job || typeof job.id !== "string" || job.status !== "done" || recorded.has(job.id)) continue;
    if (job.direction !== "upload" && job.direction !== "download") continue;
    recorded.add(job.id);
    const name = typeof job.name === "string" && job.name !== "" ? job.name : "a file";
    const size = typeof job.totalBytes === "number" && job.totalBytes >= 0 ? ` (${sizeText(job.totalBytes)})` : "";
    events.push({ at: now, kind: job.direction === "upload" ? "file sent" : "file received", text: `${name}${size}` });
  }
  return { sessionId: p.sessionId, events };
}

// Files put on the other computer's clipboard and offered here
// ("clipboard://files" {sessionId, offer: {files, totalBytes}}).
export function clipboardOffer(payload: unknown, now: number): { sessionId: string; event: TimelineEvent } | null {
  const p = payload as { sessionId?: unknown; offer?: { files?: unknown; totalBytes?: unknown } | null } | null;
  if (!p || typeof p.sessionId !== "string" || !p.offer || !Array.isArray(p.offer.files)) return null;
  const names = p.offer.files.flatMap((f: unknown) => {
    const n = (f as { name?: unknown } | null)?.name;
    return typeof n === "string" ? [n] : [];
  });
  const shown = names.slice(0, 5).join(", ") + (names.length > 5 ? `, and ${names.length - 5} more` : "");
  const total = typeof p.offer.totalBytes === "number" ? `, ${sizeText(p.offer.totalBytes)}` : "";
  return {
    sessionId: p.sessionId,
    event: { at: now, kind: "clipboard", text: `the other computer offered ${names.length} file(s) from its clipboard${total}: ${shown}` },
  };
}
