// The host's side of the sessions other computers hold with this one. For
// each live hosted session the collaboration windows over the screen open
// (annotations with the viewers' pointers, and the chat bubble) and the
// session's collaboration document is joined to the other computer; the
// page shows who is connected and whether they record. Where the windows
// cannot open (no monitor, as on a headless host), the page carries the
// chat itself. Everything closes with the session.

import type { Bridge } from "../../bridge/bridge";
import type { Shell } from "../../shell/store";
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

interface Listed { sessionId: string; deviceId: string; deviceName: string; connectedAt: number }

const REFRESH_MS = 3000;
const ATTACH_TRIES = 20;
const ATTACH_GAP_MS = 500;
const HOST_COLOR = "#3ccfb4";

const sessions = new Map<string, HostedSession>();
const listeners = new Set<() => void>();
const changed = () => { for (const cb of listeners) cb(); };

export function hostedSessions(): HostedSession[] {
  return [...sessions.values()].sort((a, b) => a.connectedAt - b.connectedAt);
}

export function onHostedChange(cb: () => void): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

// The relay to the viewer comes up with the session's link; until then the
// attach answers false.
async function attachPeer(bridge: Bridge, sessionId: string, alive: () => boolean): Promise<void> {
  for (let i = 0; i < ATTACH_TRIES && alive(); i++) {
    const ok = await bridge.invoke<boolean>("collab_attach_presence", { sessionId, peerActor: null }).catch(() => false);
    if (ok) return;
    await new Promise((r) => setTimeout(r, ATTACH_GAP_MS));
  }
}

export function watchHosted(shell: Shell): () => void {
  const bridge = shell.bridge;
  if (!shell.inShell || !bridge || shell.engine.source !== "engine") return () => {};
  let stopped = false;
  const opening = new Set<string>();
  const viewed = (id: string) => shell.state.sessions.some((s) => s.info.sessionId === id);

  const open = async (l: Listed) => {
    opening.add(l.sessionId);
    let surfaces = false;
    try {
      await bridge.invoke("collab_host_surfaces", { sessionId: l.sessionId, bubble: true });
      surfaces = true;
    } catch { /* no monitor here: the page carries the chat */ }
    const name = shell.state.identity?.deviceName || "This computer";
    const conn = connectCollab(bridge, { sessionId: l.sessionId, name, color: HOST_COLOR, join: !surfaces });
    const entry: HostedSession = { ...l, recordingRequired: false, surfaces, conn };
    opening.delete(l.sessionId);
    if (stopped) { close(entry); return; }
    sessions.set(l.sessionId, entry);
    changed();
    conn.link.then(() => attachPeer(bridge, l.sessionId, () => sessions.get(l.sessionId) === entry)).catch(() => {});
  };
  const close = (h: HostedSession) => {
    h.conn.close();
    if (h.surfaces) void bridge.invoke("collab_host_surfaces_close", { sessionId: h.sessionId }).catch(() => {});
  };
  const drop = (id: string) => {
    const h = sessions.get(id);
    if (!h) return;
    sessions.delete(id);
    close(h);
    changed();
  };
  const refresh = async () => {
    const list = await bridge.invoke<Listed[]>("host_sessions").catch(() => null);
    if (!list || stopped) return;
    const ids = new Set(list.map((l) => l.sessionId));
    for (const id of [...sessions.keys()]) if (!ids.has(id)) drop(id);
    for (const l of list) if (!sessions.has(l.sessionId) && !opening.has(l.sessionId) && !viewed(l.sessionId)) void open(l);
  };

  const stopState = bridge.listen("session://state", (p) => {
    const e = p as { sessionId?: unknown; phase?: unknown; recordingRequired?: unknown } | null;
    if (!e || typeof e.sessionId !== "string" || viewed(e.sessionId)) return;
    const h = sessions.get(e.sessionId);
    if (e.phase === "ended") { drop(e.sessionId); return; }
    if (!h) { if (!opening.has(e.sessionId)) void refresh(); return; }
    const required = e.recordingRequired === true;
    if (h.recordingRequired !== required) { h.recordingRequired = required; changed(); }
  });
  const timer = setInterval(() => void refresh(), REFRESH_MS);
  void refresh();
  return () => {
    stopped = true;
    stopState();
    clearInterval(timer);
    for (const id of [...sessions.keys()]) drop(id);
  };
}
