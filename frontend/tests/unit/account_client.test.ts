// The account service's failures as a person reads them, by status.
import { afterEach, describe, expect, it } from "vitest";
import { setShownLocale } from "../../src/i18n/i18n";
import { memoryStore } from "../../src/base/storage";
import { AccountClient, accountFailure, deviceShown, readAccountError } from "../../src/features/book/client";
import { FakeBridge } from "./helpers";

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

  // No reply: what the program says the way to the service met, in the
  // language shown, the library's text kept after it for Details.
  describe.each([
    ["en", "Can't reach the server. Check your connection and try again."],
    ["zh", "无法连接服务器。请检查网络连接后重试。"],
  ] as const)("no reply (%s)", (locale, plain) => {
    afterEach(() => setShownLocale("en"));
    it.each([
      ["The rendezvous service did not answer.", "会合服务没有响应。", "Operation timed out after 30000 milliseconds"],
      ["The rendezvous service's address could not be found.", "找不到会合服务的地址。", "Could not resolve host: acct.invalid"],
      ["The rendezvous service refused the connection.", "会合服务拒绝了连接。", "Failed to connect to 127.0.0.1 port 9"],
      ["The answer did not come from the rendezvous service.", "收到的应答并非来自会合服务。", "syntax error at line 1, column 1"],
    ])("%s", (en, zh, details) => {
      setShownLocale(locale);
      expect(accountFailure(new Error(`0 ${en} Details: ${details}`))).toBe(`${locale === "en" ? en : zh} Details: ${details}`);
    });
    it("nothing said of the way: the plain words", () => {
      setShownLocale(locale);
      expect(accountFailure(new Error("0 the blocking job was cancelled"))).toBe(plain);
    });
  });

  it("keeps the service's message apart from the status", () => {
    expect(readAccountError(new Error("400 a multi\nline text"))).toEqual({ status: 400, message: "a multi\nline text" });
    expect(readAccountError("0 timed out")).toEqual({ status: null, message: "timed out" });
  });
});

// Where the account service is not the rendezvous service it numbers this
// computer its own way: the book still shows the ID Home shows.
describe("this computer among the account's devices", () => {
  it.each([
    ["bound here under another number", "810230579", "647995637", "810230579", { id: "647995637", self: true }],
    ["already under Home's ID", "647995637", "647995637", null, { id: "647995637", self: true }],
    ["another device", "555444333", "647995637", "810230579", { id: "555444333", self: false }],
    ["no identity yet", "810230579", null, "810230579", { id: "810230579", self: false }],
  ])("%s", (_name, id, here, boundAs, want) => {
    expect(deviceShown(id, here, boundAs)).toEqual(want);
  });

  it("keeps the number the bind gave", async () => {
    const store = memoryStore();
    const client = new AccountClient(new FakeBridge({ accounts_bind_this_device: () => ({ ok: true, device_id: 810230579 }) }), store);
    expect(client.boundAs()).toBeNull();
    expect(await client.bindThisDevice("1.0")).toBe("810230579");
    expect(new AccountClient(new FakeBridge({}), store).boundAs()).toBe("810230579");
  });
});
