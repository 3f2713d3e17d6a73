// The host's side of the sessions other computers hold with this one. For
// each live hosted session the collaboration windows over the screen open
// (annotations with the viewers' pointers, and the chat bubble) and the
// session's collaboration document is joined to the other computer; the
// page shows who is connected and whether they record. Where the windows
// cannot open (no monitor, as on a headless host), the page carries the
// chat itself. Everything closes with the session.

import { createStore, without } from "../../base/store";
import { T } from "../../i18n/i18n";
import { programWords } from "../../shell/notifications";
import type { AppApi } from "../../shell/appapi";
import { collabClient, type CollabClient, type HostedListing } from "./client";
import { connectCollab, type CollabConnection } from "./connect";

export interface HostedSession {
  sessionId: string;
  deviceId: string;
  deviceName: string;
  connectedAt: number;
  recordingRequired: boolean;
  // The collaboration windows are open: the chat lives in the bubble.
  surfaces: boolean;
  conn: CollabConnection;
}

// What the person here is told of the sessions others hold with this computer.
const HOSTED_NOTICES = {
  connected: T("{name} connected to this computer", "{name} 已连接到此电脑"),
  ended: T("{name} is no longer connected to this computer", "{name} 已断开与此电脑的连接"),
};

const REFRESH_MS = 3000;
const ATTACH_TRIES = 20;
const ATTACH_GAP_MS = 500;
const HOST_COLOR = "#3ccfb4";

export const hosted = createStore<Record<string, HostedSession>>({});

export function hostedSessions(all: Record<string, HostedSession> = hosted.get()): HostedSession[] {
  return Object.values(all).sort((a, b) => a.connectedAt - b.connectedAt);
}

// The relay to the viewer comes up with the session's link; until then the
// attach answers false.
async function attachPeer(collab: CollabClient, sessionId: string, alive: () => boolean): Promise<void> {
  for (let i = 0; i < ATTACH_TRIES && alive(); i++) {
    const ok = await collab.attachPresence(sessionId).catch(() => false);
    if (ok) return;
    await new Promise((r) => setTimeout(r, ATTACH_GAP_MS));
  }
}

export function watchHosted(api: AppApi): () => void {
  const collab = collabClient(api);
  if (!collab || api.engine?.source !== "engine") return () => {};
  let stopped = false;
  const opening = new Set<string>();
  const viewed = (id: string) => api.sessions.some((s) => s.info.sessionId === id);
  const get = (id: string) => hosted.get()[id];
  const put = (h: HostedSession) => hosted.set((all) => ({ ...all, [h.sessionId]: h }));

  const open = async (l: HostedListing) => {
    opening.add(l.sessionId);
    let surfaces = false;
    try {
      await collab.openSurfaces(l.sessionId);
      surfaces = true;
    } catch {
      /* no monitor here: the page carries the chat */
    }
    const name = api.identity?.deviceName || "This computer";
    const conn = connectCollab(collab, { sessionId: l.sessionId, name, color: HOST_COLOR, join: !surfaces });
    const entry: HostedSession = { ...l, recordingRequired: false, surfaces, conn };
    opening.delete(l.sessionId);
    if (stopped) {
      close(entry);
      return;
    }
    put(entry);
    api.notify({ title: { text: HOSTED_NOTICES.connected, args: { name: l.deviceName } }, kind: "info", source: "host" });
    conn.link.then(() => attachPeer(collab, l.sessionId, () => get(l.sessionId)?.conn === conn)).catch(() => {});
  };
  const close = (h: HostedSession) => {
    h.conn.close();
    if (h.surfaces) void collab.closeSurfaces(h.sessionId).catch(() => {});
  };
  // A session that ended says so, with why where the program said it (a
  // viewer that was closed or lost is not a card that silently goes).
  const drop = (id: string, ended: { reason: string | null } | null) => {
    const h = get(id);
    if (!h) return;
    hosted.set((all) => without(all, id));
    close(h);
    if (ended)
      api.notify({
        title: { text: HOSTED_NOTICES.ended, args: { name: h.deviceName } },
        ...(ended.reason ? { body: programWords(ended.reason) } : {}),
        kind: "info",
        source: "host",
      });
  };
  const refresh = async () => {
    const list = await collab.hostSessions().catch(() => null);
    if (!list || stopped) return;
    const ids = new Set(list.map((l) => l.sessionId));
    for (const id of Object.keys(hosted.get())) if (!ids.has(id)) drop(id, { reason: null });
    for (const l of list) if (!get(l.sessionId) && !opening.has(l.sessionId) && !viewed(l.sessionId)) void open(l);
  };

  const stopState = collab.onSessionState((e) => {
    if (viewed(e.sessionId)) return;
    const h = get(e.sessionId);
    if (e.phase === "ended") {
      drop(e.sessionId, { reason: e.reason });
      return;
    }
    if (!h) {
      if (!opening.has(e.sessionId)) void refresh();
      return;
    }
    if (h.recordingRequired !== e.recordingRequired) put({ ...h, recordingRequired: e.recordingRequired });
  });
  const timer = setInterval(() => void refresh(), REFRESH_MS);
  void refresh();
  return () => {
    stopped = true;
    stopState();
    clearInterval(timer);
    for (const id of Object.keys(hosted.get())) drop(id, null);
  };
}
