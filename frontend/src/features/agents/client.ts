import type { Bridge } from "../../bridge/bridge";
import type { AppApi } from "../../shell/appapi";

// The AI-agent commands of the program, typed.

export interface AgentScope {
  view: boolean;
  control: boolean;
  files: boolean;
  run: boolean;
}

export interface AgentRules {
  allowAgents: boolean;
  scope: AgentScope;
  alwaysPrompt: boolean;
}

export interface AgentRulesReply {
  rules: AgentRules;
  linkScope: AgentScope;
}

export interface LiveAgentSession {
  actions: number;
  agentId: string;
  agentName: string;
  deviceId: string;
  deviceName: string;
  lastAction: string;
  lastMs: number;
  pid: number;
  scope: AgentScope;
  sessionId: string;
  stale: boolean;
  startedMs: number;
}

export interface AgentAuditRow {
  seq: number;
  ts: number;
  actor: string;
  action: string;
  target: string;
  outcome: string;
}

export interface AgentsSnapshot {
  sessions: LiveAgentSession[];
  audit: AgentAuditRow[];
  chainError: string | null;
  chainEntries: number;
  chainVerified?: boolean;
}

export type ChainState = "empty" | "verified" | "unsigned" | "broken";

// What the audit log's check says, for the page's badge: a chain that holds
// but carries no valid device-key signature is only "unsigned", never "verified".
export function chainState(s: Pick<AgentsSnapshot, "chainError" | "chainEntries" | "chainVerified">): ChainState {
  if (s.chainError !== null) return "broken";
  if (s.chainEntries === 0) return "empty";
  return s.chainVerified ? "verified" : "unsigned";
}

// The rules with one switch changed; control can only be on while agents may see the screen.
export function withRule(rules: AgentRules, key: "allowAgents" | "alwaysPrompt" | "control", on: boolean): AgentRules {
  if (key === "control") return { ...rules, scope: { ...rules.scope, view: true, control: on } };
  return { ...rules, [key]: on };
}

// The rules with one scope switch changed. An agent always sees the screen:
// every wider right builds on it.
export function withScope(rules: AgentRules, key: keyof AgentScope, on: boolean): AgentRules {
  if (key === "view") return rules;
  return { ...rules, scope: { ...rules.scope, view: true, [key]: on } };
}

// Sessions that were not there before, oldest first.
export function newSessions(known: ReadonlySet<string>, sessions: readonly LiveAgentSession[]): LiveAgentSession[] {
  return sessions.filter((s) => !known.has(s.sessionId)).sort((a, b) => a.startedMs - b.startedMs);
}

export class AgentsClient {
  constructor(private readonly bridge: Bridge) {}
  rules(): Promise<AgentRulesReply> {
    return this.bridge.invoke<AgentRulesReply>("agents_rules_get");
  }
  saveRules(rules: AgentRules): Promise<AgentRulesReply> {
    return this.bridge.invoke<AgentRulesReply>("agents_rules_set", { rules });
  }
  snapshot(): Promise<AgentsSnapshot> {
    return this.bridge.invoke<AgentsSnapshot>("agents_snapshot");
  }
  stop(sessionId: string | null): Promise<null> {
    return this.bridge.invoke<null>("agents_stop", sessionId === null ? {} : { sessionId });
  }
}

// The agent bridge through the program; null outside it.
export function agentsClient(api: AppApi): AgentsClient | null {
  return api.bridge ? new AgentsClient(api.bridge) : null;
}
