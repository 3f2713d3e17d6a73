// The fleet shell in Debian's chromium against the real program (TR_APP_BIN),
// whose fleet calls go to the loopback stand-in: a real /bin/sh in a pty plays
// the fleet device. The address book and the help desk have their own tests
// (accounts.test.mjs, support.test.mjs).
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { acctServiceBuilt, ARTIFACTS, invoke, startAcctService, startBrowser, startTarget, watchedPage } from "./harness.mjs";

const FLEET_TOKEN = "tfm_fleet/browser_test";
const OFFLINE_DEVICE = 99;

const real = !!process.env.TR_APP_BIN;

// A command's value; its error fails the test with the program's text.
async function call(target, cmd, args) {
  const r = await invoke(target, cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value ?? null;
}

describe("accounts and fleet against the real program", { timeout: 180_000, skip: !real || !acctServiceBuilt() ? "needs TR_APP_BIN and the account stand-in" : false }, () => {
  /** @type {any} */ let service;
  /** @type {any} */ let target;
  /** @type {any} */ let browser;

  before(async () => {
    service = await startAcctService(["--fleet-token", FLEET_TOKEN, "--offline-device", `${OFFLINE_DEVICE}:device offline`]);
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
});
