import { describe, expect, it } from "vitest";
import { helpTarget } from "../../src/features/support/join";
import { splitError } from "../../src/features/support/service";

describe("support customer input", () => {
  it.each([
    ["418051", { redeem: "418051" }],
    [" 418051\n", { redeem: "418051" }],
    ["alex-rivera", { ask: "alex-rivera" }],
    ["https://help.example/alex-rivera/", { ask: "alex-rivera" }],
    ["https://help.example/a%2e%2e", null],
    ["alex rivera", null],
    ["", null],
  ])("%j", (text, want) => expect(helpTarget(text)).toEqual(want));

  it("reads the program's status and message", () => {
    expect(splitError(new Error("404 no such invite"))).toEqual({ status: 404, message: "no such invite" });
    expect(splitError(new Error("0 Connection refused"))).toEqual({ status: 0, message: "Connection refused" });
    expect(splitError("Accounts is not available yet")).toEqual({ status: 0, message: "Accounts is not available yet" });
  });
});
