// The account service's failures as a person reads them, by status.
import { describe, expect, it } from "vitest";
import { accountFailure, readAccountError } from "../../src/features/book/client";

describe("account errors", () => {
  it.each([
    ["0 could not reach the service: connection refused", "Can't reach the server. Check your connection and try again."],
    ["401 wrong email or password", "Email or password is wrong."],
    ["401 not signed in", "Email or password is wrong."],
    ["429 too many attempts", "Too many attempts. Wait a few minutes and try again."],
    ["409 account exists", "That account already exists, or the device belongs to another account."],
    ["404 no such account", "No such account or device."],
    ["503 codes are off", "Code sign-in is unavailable right now. Use your password."],
    ["400 wrong code", "Something went wrong: wrong code"],
    ["500 request failed", "Something went wrong: request failed"],
    // Not an account error at all (the bridge's own text) is shown as it came.
    ["the program is not answering", "Something went wrong: the program is not answering"],
  ])("%s reads as %s", (message, want) => {
    expect(accountFailure(new Error(message))).toBe(want);
  });

  it("keeps the service's message apart from the status", () => {
    expect(readAccountError(new Error("400 a multi\nline text"))).toEqual({ status: 400, message: "a multi\nline text" });
    expect(readAccountError("0 timed out")).toEqual({ status: null, message: "timed out" });
  });
});
