// Every session this computer views keeps its collaboration link open for as
// long as it is live, whether or not a panel shows it: what the other
// computer says arrives (and is shown as a toast while the chat is closed),
// and this computer's notices, such as a recording starting, go out.

import type { Shell } from "../../shell/store";
import type { CollabConnection } from "./connect";
import { BACKEND_ACTOR } from "./client";
import { acquireSessionCollab } from "./session";

const held = new Map<string, CollabConnection>();

// This computer's participant is named after the device, as the other
// computer knows it.
export function participantName(shell: Shell): string {
  return shell.state.identity?.deviceName || "You";
}

export function sessionCollab(sessionId: string): CollabConnection | undefined {
  return held.get(sessionId);
}

export function holdSessionCollab(shell: Shell): () => void {
  const stops = new Map<string, () => void>();
  const release = (id: string) => {
    stops.get(id)?.();
    stops.delete(id);
    held.get(id)?.close();
    held.delete(id);
  };
  const sync = () => {
    if (!shell.inShell || !shell.bridge) return;
    // Held from the first live moment to the end: a session that goes quiet
    // for a while keeps its participant rather than joining again.
    const open = new Set(shell.state.sessions.filter((s) => s.phase !== "ended").map((s) => s.info.sessionId));
    for (const id of [...held.keys()]) if (!open.has(id)) release(id);
    for (const s of shell.state.sessions) {
      const id = s.info.sessionId;
      if (s.phase !== "live" || held.has(id)) continue;
      const conn = acquireSessionCollab(shell.bridge, id, participantName(shell));
      conn.link.catch((e: unknown) => console.info("[collab] the session's link did not open:", e));
      held.set(id, conn);
      let seen = conn.client.view().chat.length;
      stops.set(id, conn.client.onChange(() => {
        const chat = conn.client.view().chat;
        const fresh = chat.slice(seen);
        seen = chat.length;
        if (shell.state.panel === "collab.chat") return;
        for (const line of fresh) {
          if (line.from !== conn.client.actor && line.from !== BACKEND_ACTOR) shell.toast(`${line.name}: ${line.text}`);
        }
      }));
    }
  };
  const unsub = shell.subscribe(sync);
  sync();
  return () => { unsub(); for (const id of [...held.keys()]) release(id); };
}
