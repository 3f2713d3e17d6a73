// The account service's failures as a person reads them, by status.
import { describe, expect, it } from "vitest";
import { accountFailure, readAccountError } from "../../src/features/book/client";

describe("account errors", () => {
  it.each([
    ["0 could not reach the service: connection refused", "Can't reach the server. Check your connection and try again."],
    ["401 wrong email or password", "Email or password is wrong."],
    // The service's error picks the words where it names the refusal: a
    // wrong or reused code is no wrong password.
    ["401 not signed in", "You are signed out. Sign in again."],
    ["401 wrong code", "That code is wrong. Check it and try again."],
    ["401 code already used", "That code was already used. Wait for the next code and try again."],
    ["401 second factor needed", "Enter your two-step sign-in code to finish signing in."],
    ["404 no such sign-in code", "That sign-in code is unknown or has expired. Check the code on the other screen."],
    ["409 two-step sign-in is already on", "That account already exists, or the device belongs to another account."],
    ["429 too many attempts", "Too many attempts. Wait a few minutes and try again."],
    ["409 account exists", "That account already exists, or the device belongs to another account."],
    ["404 no such account", "No such account or device."],
    ["503 codes are off", "Code sign-in is unavailable right now. Use your password."],
    ["400 wrong code", "That code is wrong. Check it and try again."],
    ["500 request failed", "Something went wrong: request failed"],
    // A server failing is no refusal of a code, whatever its text.
    ["500 wrong code", "Something went wrong: wrong code"],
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
