import { errorText } from "../../base/errors";
import { createStore } from "../../base/store";
import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { agentsClient, newSessions, type AgentsSnapshot } from "./client";

// The live agent sessions, read every 2 s while the program runs, so that a
// new one raises its warning wherever the user is and the sidebar shows the
// count.

export const POLL_MS = 2000;
export const DRIVING = T("{agent} is driving {device}", "{agent} 正在操控 {device}");
const STOP = T("Stop", "停止");

// The last snapshot (kept when a read fails) and the last read's error.
export const agents = createStore<{ snap: AgentsSnapshot | null; error: string | null }>({ snap: null, error: null });

export function liveCount(): number {
  return agents.get().snap?.sessions.length ?? 0;
}

function publish(snap: AgentsSnapshot | null, error: string | null) {
  agents.set((a) => ({ snap: snap ?? a.snap, error }));
}

export function watchAgents(api: AppApi): () => void {
  let known = new Set<string>();
  let stopped = false;
  const poll = async () => {
    const client = agentsClient(api);
    if (!client) return;
    try {
      const snap = await client.snapshot();
      if (stopped) return;
      for (const s of newSessions(known, snap.sessions)) {
        api.notify({
          title: api.t(DRIVING, { agent: s.agentName || s.agentId, device: s.deviceName || s.deviceId }),
          kind: "warning",
          source: "agents",
          toast: true,
          action: { label: api.t(STOP), run: () => client.stop(s.sessionId) },
        });
      }
      known = new Set(snap.sessions.map((s) => s.sessionId));
      publish(snap, null);
    } catch (e) {
      if (!stopped) publish(null, errorText(e));
    }
  };
  const first = setTimeout(() => void poll(), 0);
  const timer = setInterval(() => void poll(), POLL_MS);
  return () => {
    stopped = true;
    clearTimeout(first);
    clearInterval(timer);
  };
}

// A refresh right after the user stopped something.
export async function refreshAgents(api: AppApi): Promise<void> {
  const client = agentsClient(api);
  if (!client) return;
  try {
    publish(await client.snapshot(), null);
  } catch (e) {
    publish(null, errorText(e));
  }
}
