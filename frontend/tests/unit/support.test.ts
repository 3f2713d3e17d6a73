import { describe, expect, it } from "vitest";
import { helpTarget } from "../../src/features/support/join";
import { eventText } from "../../src/features/support/request";
import { splitError } from "../../src/features/support/client";
import { translate } from "../../src/i18n/i18n";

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

  it.each([
    [{ kind: "asked", by: "Dana", text: "The printer says offline" }, "Dana asked for help: The printer says offline"],
    [{ kind: "asked", by: "Dana" }, "Dana asked for help"],
    [{ kind: "transferred", by: "Alex Rivera", text: "Sam Okafor" }, "Alex Rivera transferred the request to Sam Okafor"],
    [{ kind: "rated", by: "Dana", text: "4" }, "Dana rated the session 4 of 5"],
    [{ kind: "paused", by: "Sam Okafor", text: "lunch" }, "Sam Okafor: paused lunch"],
  ])("tells the step %j", (e, want) => expect(eventText({ seq: 1, at: 0, ...e }, translate("en"))).toBe(want));
});
