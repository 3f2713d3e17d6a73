// The fleet shell and the help desk in Debian's chromium
// against the real program (TR_APP_BIN), whose account, fleet and support
// calls go to the loopback stand-in: a real /bin/sh in a pty plays the fleet
// device.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { acctServiceBuilt, ARTIFACTS, assertNothingLeaked, invoke, startAcctService, startBrowser, startTarget,
  watchedPage } from "./harness.mjs";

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

  it("takes a help request from the customer to a technician and back, without a token reaching either page", async () => {
    await call(target, "fleet_set_token", { token: FLEET_TOKEN });
    const tech = await watchedPage(browser.context);
    await tech.page.goto(target.url("?window=main&screen=support"));
    const desk = tech.page.getByTestId("support-desk");
    await desk.getByText("Technician: Alex Rivera").waitFor({ timeout: 10_000 });
    await desk.getByRole("button", { name: "New invite" }).click();
    const invite = await tech.page.getByTestId("support-invite").innerText();
    const code = /(\d{6})$/.exec(invite)?.[1];
    assert.ok(code, invite);

    const customer = await watchedPage(browser.context);
    const cpage = customer.page;
    await cpage.goto(target.url("?window=main&screen=support.join"));
    const form = cpage.getByTestId("support-join");
    await form.getByLabel("Invite code or link").fill("000000");
    await form.getByLabel("Your name").fill("Dana");
    await form.getByRole("button", { name: "Ask for help" }).click();
    await cpage.getByText("That invite code or link is not valid. Ask the technician for a new one.").waitFor({ timeout: 10_000 });
    await form.getByLabel("Invite code or link").fill(code);
    await form.getByLabel("What do you need help with?").fill("The printer says offline");
    await form.getByRole("button", { name: "Ask for help" }).click();
    const session = cpage.getByTestId("support-session");
    await session.getByText("Waiting for a technician…").waitFor({ timeout: 10_000 });

    // The desk's queue picks the request up on its own.
    await tech.page.getByTestId("support-queue").getByRole("button", { name: "Dana" }).click({ timeout: 10_000 });
    const request = tech.page.getByTestId("support-request");
    await request.getByText("Problem: The printer says offline").waitFor();
    await request.getByRole("button", { name: "Claim" }).click();
    await session.getByText("Alex Rivera wants to connect to this computer.").waitFor({ timeout: 10_000 });
    await cpage.screenshot({ path: join(ARTIFACTS, "support-customer-offer.png") });
    await session.getByRole("button", { name: "Accept" }).click();
    await session.getByText("Alex Rivera is helping you.").waitFor({ timeout: 10_000 });

    await request.getByLabel("Note").fill("Driver reinstalled");
    await request.getByRole("button", { name: "Add note" }).click();
    await request.getByTestId("support-notes").getByText("Alex Rivera: Driver reinstalled").waitFor({ timeout: 10_000 });
    await request.getByLabel("Transfer to").selectOption({ label: "Sam Okafor" });
    await request.getByRole("button", { name: "Transfer" }).click();
    await request.getByText("Handled by Sam Okafor").waitFor({ timeout: 10_000 });
    await tech.page.screenshot({ path: join(ARTIFACTS, "support-desk.png"), fullPage: true });
    await request.getByRole("button", { name: "End request" }).click();

    await session.getByText("The help session has ended.").waitFor({ timeout: 10_000 });
    await session.getByRole("button", { name: "4 of 5" }).click();
    await session.getByTestId("support-thanks").waitFor({ timeout: 10_000 });
    await cpage.screenshot({ path: join(ARTIFACTS, "support-customer-rated.png") });
    await request.getByTestId("support-rating").filter({ hasText: "Rated 4 of 5" }).waitFor({ timeout: 10_000 });

    // Again, through the technician's link instead of an invite.
    await session.getByRole("button", { name: "Ask for help again" }).click();
    await form.getByLabel("Invite code or link").fill("https://help.example/alex-rivera");
    await form.getByLabel("Your name").fill("Dana");
    await form.getByRole("button", { name: "Ask for help" }).click();
    await session.getByText("Waiting for a technician…").waitFor({ timeout: 10_000 });

    // Neither token is in a page, its storage or a command's answer.
    const answers = JSON.stringify([
      await call(target, "support_http", { method: "GET", path: "/v1/support/session" }),
      await call(target, "support_http", { method: "GET", path: "/v1/support/queue?scope=all&limit=200" }),
      await call(target, "fleet_connection", {}),
    ]);
    await assertNothingLeaked([tech, customer], [FLEET_TOKEN, /sct_[0-9a-f]/], answers);
    for (const w of [tech, customer]) {
      await assertClean(w);
      await w.page.close();
    }
  });
});
