import type { AppApi } from "../../shell/appapi";
import { pick } from "../../i18n/i18n";
import { AgentsClient, newSessions, type AgentsSnapshot } from "./client";

// The live agent sessions, read every 2 s while the program runs, so that a
// new one raises its warning wherever the user is and the sidebar shows the
// count.

export const POLL_MS = 2000;
export const DRIVING = { en: "{agent} is driving {device}", zh: "{agent} 正在操控 {device}" };

type Listener = (snap: AgentsSnapshot | null, error: string | null) => void;

let current: AgentsSnapshot | null = null;
let lastError: string | null = null;
const listeners = new Set<Listener>();

export function liveCount(): number {
  return current?.sessions.length ?? 0;
}

export function subscribeAgents(cb: Listener): () => void {
  listeners.add(cb);
  cb(current, lastError);
  return () => { listeners.delete(cb); };
}

function publish(snap: AgentsSnapshot | null, error: string | null) {
  current = snap ?? current;
  lastError = error;
  for (const cb of [...listeners]) cb(current, lastError);
}

// Features are set up before the shell hands over its bridge: the bridge is
// read at each poll.
export function watchAgents(api: AppApi): () => void {
  let known = new Set<string>();
  let stopped = false;
  const poll = async () => {
    const bridge = api.bridge;
    if (!bridge) return;
    const client = new AgentsClient(bridge);
    try {
      const snap = await client.snapshot();
      if (stopped) return;
      for (const s of newSessions(known, snap.sessions)) {
        api.notify({
          title: pick(DRIVING, api.locale).replace("{agent}", s.agentName || s.agentId).replace("{device}", s.deviceName || s.deviceId),
          kind: "warning", source: "agents", toast: true,
          action: { label: pick({ en: "Stop", zh: "停止" }, api.locale), run: () => client.stop(s.sessionId) },
        });
      }
      known = new Set(snap.sessions.map((s) => s.sessionId));
      publish(snap, null);
    } catch (e) {
      if (!stopped) publish(null, e instanceof Error ? e.message : String(e));
    }
  };
  const first = setTimeout(() => void poll(), 0);
  const timer = setInterval(() => void poll(), POLL_MS);
  return () => { stopped = true; clearTimeout(first); clearInterval(timer); };
}

// A refresh right after the user stopped something.
export async function refreshAgents(api: AppApi): Promise<void> {
  if (!api.bridge) return;
  try { publish(await new AgentsClient(api.bridge).snapshot(), null); } catch (e) { publish(null, e instanceof Error ? e.message : String(e)); }
}
