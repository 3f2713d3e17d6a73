import { describe, expect, it } from "vitest";
import { chainState, newSessions, withRule, withScope, type AgentRules, type LiveAgentSession } from "../../src/features/agents/client";

describe("agents page", () => {
  it.each([
    [{ chainError: null, chainEntries: 0 }, "empty"],
    [{ chainError: null, chainEntries: 4, chainVerified: true }, "verified"],
    [{ chainError: null, chainEntries: 4, chainVerified: false }, "unsigned"],
    [{ chainError: null, chainEntries: 4 }, "unsigned"],
    [{ chainError: "Tampered { seq: 3 }", chainEntries: 0, chainVerified: true }, "broken"],
  ] as const)("chain state %j → %s", (snap, expected) => {
    expect(chainState(snap)).toBe(expected);
  });

  const rules: AgentRules = { allowAgents: true, scope: { view: false, control: false, files: false, run: false }, alwaysPrompt: true };
  it("turning control on also lets agents see the screen; other switches leave the scope", () => {
    expect(withRule(rules, "control", true).scope).toEqual({ view: true, control: true, files: false, run: false });
    expect(withRule(rules, "alwaysPrompt", false)).toEqual({ ...rules, alwaysPrompt: false });
  });

  it("every wider right keeps the screen in view, which cannot be turned off", () => {
    expect(withScope(rules, "run", true).scope).toEqual({ view: true, control: false, files: false, run: true });
    expect(withScope({ ...rules, scope: { ...rules.scope, view: true } }, "view", false).scope.view).toBe(true);
  });

  it("only sessions not seen before are news, oldest first", () => {
    const s = (sessionId: string, startedMs: number) => ({ sessionId, startedMs }) as LiveAgentSession;
    expect(newSessions(new Set(["a"]), [s("c", 30), s("a", 10), s("b", 20)]).map((x) => x.sessionId)).toEqual(["b", "c"]);
  });
});
