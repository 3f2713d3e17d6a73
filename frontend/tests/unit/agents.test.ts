import { describe, expect, it } from "vitest";
import { chainState, withRule, type AgentRules } from "../../src/features/agents/client";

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
});
