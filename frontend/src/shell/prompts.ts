// The prompts the program raises in the window: an incoming connection to
// accept or deny, and an AI agent asking for rights. Each waits for its
// answer until its deadline.
import { shownText, T } from "../i18n/i18n";

const SOME_AGENT = T("An AI agent", "一个 AI 代理");

export interface ConsentRequest {
  id: string;
  deviceId: string;
  deviceName: string;
  trusted: boolean;
  deadline: number;
}

export interface AgentScope {
  view: boolean;
  control: boolean;
  files: boolean;
  run: boolean;
}

export interface AgentPrompt {
  id: string;
  agent: string;
  scope: AgentScope;
  deadline: number;
}

const timeoutOf = (v: unknown) => (typeof v === "number" && v > 0 ? v : 30);

// "host://consent" {id, deviceId, deviceName, trusted, timeoutS}.
export function readConsent(p: unknown, now: number): ConsentRequest | null {
  const e = p as { id?: unknown; deviceId?: unknown; deviceName?: unknown; trusted?: unknown; timeoutS?: unknown } | null;
  if (!e || typeof e.id !== "string") return null;
  return {
    id: e.id,
    deviceId: String(e.deviceId ?? ""),
    deviceName: String(e.deviceName ?? e.deviceId ?? ""),
    trusted: e.trusted === true,
    deadline: now + timeoutOf(e.timeoutS) * 1000,
  };
}

// "agents://prompt"; the program sends the scope it asks for as `wanted`.
export function readAgentPrompt(p: unknown, now: number): AgentPrompt | null {
  const e = p as { id?: unknown; agent?: unknown; agentName?: unknown; wanted?: unknown; scope?: unknown; timeoutS?: unknown } | null;
  if (!e || typeof e.id !== "string") return null;
  const s = (e.wanted ?? e.scope ?? {}) as Partial<AgentScope>;
  const agentName =
    typeof e.agentName === "string"
      ? e.agentName
      : typeof e.agent === "string"
        ? e.agent
        : typeof (e.agent as { name?: unknown } | null)?.name === "string"
          ? (e.agent as { name: string }).name
          : shownText(SOME_AGENT);
  return {
    id: e.id,
    agent: agentName,
    scope: { view: true, control: s.control === true, files: s.files === true, run: s.run === true },
    deadline: now + timeoutOf(e.timeoutS) * 1000,
  };
}

// "agents://prompt-done": the id, alone or in a record.
export function promptDoneId(p: unknown): string | null {
  const id = typeof p === "string" ? p : (p as { id?: unknown } | null)?.id;
  return typeof id === "string" ? id : null;
}
