// The address book and the fleet shell in Debian's chromium against the real
// program (TR_APP_BIN), whose account and fleet calls go to the loopback
// stand-in: a real /bin/sh in a pty plays the fleet device. The help desk has
// its own test (support.test.mjs).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, FRONTEND, invoke, startBrowser, startTarget, watchedPage } from "./harness.mjs";

const FLEET_TOKEN = "tfm_fleet/browser_test";
const OFFLINE_DEVICE = 99;

function serviceBin() {
  return process.env.TR_ACCT_SERVICE_BIN ?? resolve(FRONTEND, "../build/test/tests/support/acct-service/tr-acct-test-service");
}

async function startService() {
  const child = spawn(serviceBin(), ["--fleet-token", FLEET_TOKEN, "--offline-device", `${OFFLINE_DEVICE}:device offline`],
    { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d.toString(); });
  const base = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`the account stand-in printed no address; stderr:\n${stderr}`)), 10_000);
    child.stdout.on("data", (d) => {
      out += d.toString();
      const m = /^(http:\/\/127\.0\.0\.1:\d+)\n/.exec(out);
      if (m) { clearTimeout(timer); ok(m[1]); }
    });
    child.on("exit", (code) => { clearTimeout(timer); fail(new Error(`the account stand-in exited with ${code}; stderr:\n${stderr}`)); });
  });
  return {
    base,
    close: async () => {
      child.kill("SIGTERM");
      await new Promise((r) => { child.once("exit", r); setTimeout(r, 5000); });
    },
  };
}

const real = !!process.env.TR_APP_BIN;

// A command's value; its error fails the test with the program's text.
async function call(target, cmd, args) {
  const r = await invoke(target, cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value ?? null;
}

describe("accounts and fleet against the real program", { timeout: 180_000, skip: !real || !existsSync(serviceBin()) ? "needs TR_APP_BIN and the account stand-in" : false }, () => {
  /** @type {any} */ let service;
  /** @type {any} */ let target;
  /** @type {any} */ let browser;

  before(async () => {
    service = await startService();
    target = await startTarget({ env: { TR_RDV_URL: service.base } });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
    await service?.close();
  });

  async function assertClean(w) {
    assert.deepEqual(await w.cspViolations(), [], "CSP violations");
    assert.deepEqual(w.problems, [], "console errors");
  }

  it("runs a command in a fleet device's shell, shows its output, and ends on exit and on the device's error", async () => {
    await call(target, "fleet_set_token", { token: FLEET_TOKEN });
    const w = await watchedPage(browser.context);
    const { page } = w;
    await page.goto(target.url("?window=main&screen=fleet"));
    const panel = page.getByTestId("fleet-shell");
    await panel.waitFor({ timeout: 10_000 });
    // The page learns only that it is signed in, never the token.
    assert.ok(!(await page.content()).includes(FLEET_TOKEN));

    await panel.getByLabel("Device number").fill("42");
    await panel.getByRole("button", { name: "Open shell" }).click();
    const term = page.getByTestId("fleet-terminal");
    // The first prompt may come before the page listens for the shell's
    // output, so the test waits for the output of what it types.
    await term.waitFor({ timeout: 10_000 });
    await term.click();
    // The shell computes the answer, so seeing it proves the keys arrived and
    // the output came back (the typed text alone is only the echo).
    await page.keyboard.type("echo tovak-$((6*7)) ; printf 'caf\\303\\251\\n'");
    await page.keyboard.press("Enter");
    await term.filter({ hasText: "tovak-42" }).waitFor({ timeout: 10_000 });
    await term.filter({ hasText: "café" }).waitFor({ timeout: 10_000 });
    await page.screenshot({ path: join(ARTIFACTS, "fleet-shell.png") });

    await page.keyboard.type("exit 7");
    await page.keyboard.press("Enter");
    const ended = page.getByTestId("fleet-shell-ended");
    await ended.filter({ hasText: "The shell ended with code 7." }).waitFor({ timeout: 10_000 });
    // The shell is over: the page offers a new one.
    await panel.getByRole("button", { name: "Open shell" }).waitFor();

    await panel.getByLabel("Device number").fill(String(OFFLINE_DEVICE));
    await panel.getByRole("button", { name: "Open shell" }).click();
    await ended.filter({ hasText: "The shell ended: device offline" }).waitFor({ timeout: 10_000 });
    await page.screenshot({ path: join(ARTIFACTS, "fleet-shell-ended.png") });
    await assertClean(w);
    await page.close();
  });

  it("unlocks the address book, keeps entries sealed across a lock, and does not open them with another password", async () => {
    const w = await watchedPage(browser.context);
    const { page } = w;
    await page.goto(target.url("?window=main&screen=addressBook"));
    const locked = page.getByTestId("book-locked");
    await locked.waitFor({ timeout: 10_000 });
    await locked.getByLabel("Book password").fill("correct horse");
    await locked.getByRole("button", { name: "Unlock" }).click();
    const book = page.getByTestId("book");
    await book.waitFor({ timeout: 20_000 });
    await book.getByRole("button", { name: "Add" }).click();
    const form = page.getByTestId("book-entry-form");
    await form.getByLabel("Name").fill("Office desktop");
    await form.getByLabel("Device ID").fill("123 456 789");
    await form.getByRole("button", { name: "Save" }).click();
    await book.getByTestId("book-entries").filter({ hasText: "Office desktop" }).waitFor({ timeout: 10_000 });
    await page.screenshot({ path: join(ARTIFACTS, "address-book.png") });

    // What the server holds is sealed: the name is not in it.
    const { entries } = await call(target, "accounts_http", { method: "GET", path: "/v1/acct/book" });
    assert.equal(entries.length, 1);
    assert.ok(!JSON.stringify(entries).includes("Office"));

    await book.getByRole("button", { name: "Lock" }).click();
    await locked.getByLabel("Book password").fill("wrong password");
    await locked.getByRole("button", { name: "Unlock" }).click();
    await book.getByText("This entry can't be opened with this password.").waitFor({ timeout: 20_000 });
    await book.getByRole("button", { name: "Lock" }).click();
    await locked.getByLabel("Book password").fill("correct horse");
    await locked.getByRole("button", { name: "Unlock" }).click();
    await book.getByTestId("book-entries").filter({ hasText: "Office desktop" }).waitFor({ timeout: 20_000 });
    await assertClean(w);
    await page.close();
  });
});
