// The session timeline of the AI page: what happened in each session, kept in
// local storage ("tr.ai.timeline.v1", the newest 200 sessions), with the
// summary asked for when the session ended.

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

// Changes one session (made when new) and keeps the newest sessions only.
export function updateSession(
  store: KeyValue,
  sessionId: string,
  device: string,
  now: number,
  change: (s: TimelineSession) => void,
): TimelineSession {
  const list = readTimeline(store);
  let s = list.find((x) => x.sessionId === sessionId);
  if (!s) list.push((s = { sessionId, device, startedAt: now, events: [] }));
  if (device && !s.device) s.device = device;
  change(s);
  if (s.events.length > MAX_EVENTS) s.events = s.events.slice(-MAX_EVENTS);
  write(store, list);
  return s;
}

export function timelinePrompt(s: TimelineSession): string {
  const t0 = s.startedAt;
  const lines = s.events.map((e) => `+${Math.round((e.at - t0) / 1000)}s ${e.kind}: ${e.text}`);
  return [`Remote session with ${s.device || "a device"}.`, ...lines].join("\n");
}
