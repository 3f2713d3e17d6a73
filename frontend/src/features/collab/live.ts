// Every session this computer views keeps its collaboration link open for as
// long as it is live, whether or not a panel shows it: what the other
// computer says arrives (and is shown as a toast while the chat is closed),
// and this computer's notices, such as a recording starting, go out.

import type { AppApi } from "../../shell/appapi";
import { collabClient } from "./client";
import type { CollabConnection } from "./connect";
import { BACKEND_ACTOR, chatLineText } from "./participant";
import { acquireSessionCollab } from "./session";

const held = new Map<string, CollabConnection>();

// This computer's participant is named after the device, as the other
// computer knows it.
export function participantName(api: AppApi): string {
  return api.identity?.deviceName || "You";
}

export function sessionCollab(sessionId: string): CollabConnection | undefined {
  return held.get(sessionId);
}

export function holdSessionCollab(api: AppApi): () => void {
  const stops = new Map<string, () => void>();
  const release = (id: string) => {
    stops.get(id)?.();
    stops.delete(id);
    held.get(id)?.close();
    held.delete(id);
  };
  const sync = () => {
    const collab = collabClient(api);
    if (!collab) return;
    // Held from the first live moment to the end: a session that goes quiet
    // for a while keeps its participant rather than joining again.
    const open = new Set(api.sessions.filter((s) => s.phase !== "ended").map((s) => s.info.sessionId));
    for (const id of [...held.keys()]) if (!open.has(id)) release(id);
    for (const s of api.sessions) {
      const id = s.info.sessionId;
      if (s.phase !== "live" || held.has(id)) continue;
      const conn = acquireSessionCollab(collab, id, participantName(api));
      conn.link.catch((e: unknown) => console.info("[collab] the session's link did not open:", e));
      held.set(id, conn);
      let seen = conn.participant.view().chat.length;
      stops.set(
        id,
        conn.participant.onChange(() => {
          const chat = conn.participant.view().chat;
          const fresh = chat.slice(seen);
          seen = chat.length;
          if (api.panel === "collab.chat") return;
          for (const line of fresh) {
            if (line.from !== conn.participant.actor && line.from !== BACKEND_ACTOR) api.toast(chatLineText(line, api.locale));
          }
        }),
      );
    }
  };
  const unsub = api.subscribe(sync);
  sync();
  return () => {
    unsub();
    for (const id of [...held.keys()]) release(id);
  };
}
