// One collaboration connection per remote session, shared by every panel of
// the session's window and closed when the last of them goes.

import type { CollabClient } from "./client";
import { connectCollab, type CollabConnection } from "./connect";

interface Entry {
  conn: CollabConnection;
  refs: number;
}
const open = new Map<string, Entry>();

export function acquireSessionCollab(collab: CollabClient, sessionId: string, name: string): CollabConnection {
  const key = `${collab.window}\u0000${sessionId}`;
  let e = open.get(key);
  if (!e) {
    const hue = Math.floor(Math.random() * 360);
    e = { conn: connectCollab(collab, { sessionId, name, color: `hsl(${hue} 70% 50%)`, attachPeer: true }), refs: 0 };
    open.set(key, e);
  }
  e.refs += 1;
  const entry = e;
  let released = false;
  return {
    participant: entry.conn.participant,
    link: entry.conn.link,
    close() {
      if (released) return;
      released = true;
      entry.refs -= 1;
      if (entry.refs === 0) {
        open.delete(key);
        entry.conn.close();
      }
    },
  };
}
