// First run and everyday use of the real program, as a person starts it with
// a display (here: its own Xvfb, the program with --headless so that the page
// runs in chromium): the status line says what holds for hosting in each of
// its cases, "Allow remote access" and the page's settings survive a restart,
// a reload keeps the page working, and the pages' small faults stay mended.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { constants } from "node:fs";
import { access, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { BUSY_MS, ARTIFACTS, invoke, startBrowser, startTarget, until, watchedPage, identityOf, skipTour } from "./harness.mjs";
// Like a person's desktop, whose other clients keep it up, the display does
// not reset when its last client leaves: a resetting Xvfb refuses about one
// in eight connections made just after another one closed, and the program's
// input and capture checks are two such connections.
import { startXvfb } from "./computers.mjs";
import { startRdv } from "./peers.mjs";

const TEXT = {
  ready: "Ready for connections",
  notHosting: "Not accepting connections — turn on Allow remote access",
  remoteOff: "Remote connections are off in this build (TR_RDV=off)",
  rdvRetrying: "Can't reach the rendezvous service; retrying",
  readyZh: "可以接受连接",
  pattern: "viewers will see a test pattern instead of the screen.",
  peerNotHosting: 'The other computer is offline: Tovak Remote is not running there, or "Allow remote access" is off.',
};

// A loopback port that nothing listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", () => r(undefined)));
  const port = /** @type {import("node:net").AddressInfo} */ (server.address()).port;
  await new Promise((r) => server.close(() => r(undefined)));
  return port;
}

describe("first run and everyday use, with a display", { timeout: 300_000, skip: !process.env.TR_APP_BIN }, () => {
  /** @type {any} */ let xvfb;
  /** @type {any} */ let rdv;
  /** @type {any} */ let browser;
  /** @type {string[]} */ const homes = [];

  before(async () => {
    xvfb = await startXvfb({ width: 1280, height: 800 });
    rdv = await startRdv();
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await rdv?.close();
    await xvfb?.close();
    for (const h of homes) await rm(h, { recursive: true, force: true });
  });

  // The program as `make run` starts it on this display: TR_SOURCE=screen
  // unless `source` says otherwise.
  /** @param {Record<string, string>} env @param {{ home?: string, source?: string }} [opts] */
  async function start(env, { home, source = "screen" } = {}) {
    /** @type {Record<string, string>} */
    const full = { DISPLAY: xvfb.display, ...env };
    if (source) full.TR_SOURCE = source;
    return startTarget({ env: full, args: ["--headless"], ...(home ? { home } : {}) });
  }

  async function status(page, text) {
    await page.getByTestId("engine-status").filter({ hasText: text }).waitFor({ timeout: BUSY_MS });
  }

  async function hostSection(page) {
    await page.locator(".nav-item[data-route=settings]").click();
    const box = page.getByTestId("host-enabled");
    await box.waitFor();
    await page.waitForFunction(
      () => !(/** @type {HTMLInputElement | null} */ (document.querySelector("[data-testid=host-enabled]"))?.disabled),
    );
    return box;
  }

  it("says what holds for hosting on the first page: remote connections off, and the test pattern where TR_SOURCE is not screen", async () => {
    const target = await start({ TR_RDV: "off" }, { source: "" });
    try {
      const w = await watchedPage(browser.context);
      await w.page.goto(target.url("?window=main&screen=home"));
      await skipTour(w.page);
      await status(w.page, TEXT.remoteOff);
      await w.page.screenshot({ path: join(ARTIFACTS, "firstrun-home-remote-off.png") });
      // The tab strip names the page on show.
      await hostSection(w.page);
      assert.equal((await w.page.locator(".tabbar .tab").first().textContent())?.trim(), "Settings");
      await w.page.getByTestId("host-pattern").filter({ hasText: TEXT.pattern }).waitFor();

      // One password form, in Security after Picture, through the unattended
      // commands, with its rule; Settings names the store that keeps the key
      // (no session bus here: the owner-only file), and the settings record
      // says what the unattended page says.
      const { page } = w;
      const titles = await page.locator(".settings > .card > .card-title").allTextContents();
      assert.deepEqual(titles.slice(0, 4), ["Picture", "Security", "Appearance", "Language"]);
      assert.equal(await page.locator(".settings input[type=password]").count(), 1, "one password field in Settings");
      assert.equal(await page.getByRole("button", { name: "Save password" }).count(), 0);
      const pw = page.getByLabel("New device password");
      const setButton = page.getByRole("button", { name: "Set password" });
      await pw.fill("abc12");
      assert.ok(await setButton.isDisabled(), "Set password with 5 characters");
      await pw.fill("correct-horse-42");
      await setButton.click();
      await page.getByText("A device password is set.").waitFor();
      await page.locator("#settings-security").screenshot({ path: join(ARTIFACTS, "firstrun-settings-security.png") });
      const settings = (await invoke(target, "get_settings")).value;
      const state = (await invoke(target, "unattended_get_state")).value;
      assert.equal(state.keyStore, "file", JSON.stringify(state));
      assert.ok(typeof state.keyFile === "string" && state.keyFile.startsWith("/"), JSON.stringify(state));
      await page
        .getByTestId("key-store")
        .filter({ hasText: `No keyring is running, so keys are kept in the owner-only file ${state.keyFile}.` })
        .waitFor();
      assert.deepEqual(settings.unattendedAccess, { enabled: state.config.enabled, passwordSet: true });
      assert.equal(state.passwordSet, true);

      // The install steps show each file's text and wrap inside their card.
      await page.getByRole("button", { name: "Show install steps" }).click();
      await page.locator(".service-plan pre.plan-file").first().filter({ hasText: "[Unit]" }).waitFor();
      const overflow = await page.locator(".service-plan").evaluate((el) => el.scrollWidth - el.clientWidth);
      assert.ok(overflow <= 1, `the plan is ${overflow} px wider than its card`);
      await page.locator(".service-plan").screenshot({ path: join(ARTIFACTS, "firstrun-install-steps.png") });
      await page.locator(".service-plan > pre").scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(ARTIFACTS, "firstrun-install-commands.png") });
      // Every program the steps name exists once the program is built: each
      // command's program, the host service the install copies, and the
      // units' own program (the copy's destination), which answers to its
      // name as the host service.
      const plan = (await invoke(target, "unattended_service_plan")).value;
      const copy = plan.activate.find((/** @type {string[]} */ c) => c[0].endsWith("/install"));
      assert.ok(copy, "the steps copy the host service into place");
      const [source, installed] = copy.slice(copy.indexOf("--") + 1);
      for (const c of plan.activate) await access(c[0], constants.X_OK);
      await access(source, constants.X_OK);
      for (const unit of plan.contents) {
        const exec = /^ExecStart=(\S+) (agent|daemon) --socket \/\S+$/m.exec(unit);
        assert.ok(exec && exec[1] === installed, `the unit runs what the steps install: ${unit}`);
      }
      const asService = (/** @type {string[]} */ args) =>
        spawnSync(source, args, { encoding: "utf8", env: { ...process.env, TR_RDV: "off" } });
      assert.equal(asService(["daemon", "--socket", "/run/com.fernloft.tovak-remote.sock"]).status, 0);
      assert.equal(asService(["--headless"]).status, 2, "the host service takes only its own arguments");

      // Recent after a session, without a reload: one line per device, with
      // its date and length.
      const me = await identityOf(target);
      for (let i = 0; i < 2; i++) {
        await page.locator(".nav-item[data-route=home]").click();
        await page.locator("input[name=deviceId]").fill(me.deviceId);
        await page.locator("input[name=secret]").fill(me.oneTimeCode);
        await page.locator(".connect-card button[type=submit]").click();
        const tab = page.locator(".tabbar .tab[data-session]");
        await tab.waitFor();
        await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
        await page.waitForTimeout(1200);
        // A live session's tab asks before it ends the session.
        await tab.locator(".tab-close").click();
        await page.getByRole("alertdialog").getByRole("button", { name: "End session", exact: true }).click();
        await tab.waitFor({ state: "detached" });
      }
      const when = page.getByTestId("recent-when");
      await when.first().waitFor();
      // The program keeps both sessions; Home shows one line for this computer.
      const kept = () => invoke(target, "list_recent").then((a) => a.value.filter((/** @type {any} */ r) => r.deviceId === me.deviceId));
      await until(async () => (await kept()).length === 2, "the program keeps every ended session");
      assert.equal(await when.count(), 1, "one line for this computer");
      assert.match((await when.first().textContent()) ?? "", /\d{4}.* · \d+ s$/);
      await page.screenshot({ path: join(ARTIFACTS, "firstrun-home-recent.png") });

      // The address book says that accounts need a rendezvous service.
      await page.locator(".nav-item[data-route=addressBook]").click();
      await page.getByTestId("book-remote-off").waitFor({ timeout: BUSY_MS });

      // Get help says the same of the help desk: an invite of the wrong form
      // is refused as such, one of the right form is not sent anywhere.
      await page.locator('.nav-item[data-route="support.join"]').click();
      const form = page.getByTestId("support-join");
      await form.getByLabel("Your name").fill("Dana");
      for (const [code, said] of [
        ["not a code!", "That invite code or link is not valid. Ask the technician for a new one."],
        ["123456", "The help desk needs a rendezvous service, and remote connections are off in this build (TR_RDV=off)."],
      ]) {
        await form.getByLabel("Invite code or link").fill(code);
        await form.getByRole("button", { name: "Ask for help" }).click();
        await page.getByRole("alert").filter({ hasText: said }).waitFor({ timeout: BUSY_MS });
      }
      assert.equal(await page.getByText("Can't reach the help desk", { exact: false }).count(), 0);
      await page.screenshot({ path: join(ARTIFACTS, "firstrun-get-help-remote-off.png") });
      const sent = await invoke(target, "support_http", { method: "POST", path: "/v1/support/redeem", body: { code: "123456" } });
      assert.equal(sent.error, "0 Remote connections are disabled in this build (TR_RDV=off).", "the program sent the invite");
      await w.page.close();
    } finally {
      await target.close();
    }
  });

  it("keeps asking a rendezvous service that does not answer, and is ready once it does", async () => {
    // Hosting was left on; the service comes up only after the program.
    const home = await mkdtemp(join(tmpdir(), "tr-fe-firstrun-"));
    homes.push(home);
    await mkdir(join(home, ".config/tovak-remote"), { recursive: true });
    await writeFile(join(home, ".config/tovak-remote/hosting.json"), '{"enabled":true}');
    const port = await closedPort();
    const target = await start({ TR_RDV: `http://127.0.0.1:${port}` }, { home });
    /** @type {any} */ let late;
    try {
      const w = await watchedPage(browser.context);
      await w.page.goto(target.url("?window=main&screen=home"));
      await skipTour(w.page);
      await status(w.page, TEXT.rdvRetrying);
      await w.page.screenshot({ path: join(ARTIFACTS, "firstrun-home-rdv-down.png") });
      late = await startRdv({ port });
      await w.page.getByTestId("engine-status").filter({ hasText: TEXT.ready }).waitFor({ timeout: BUSY_MS });
      await w.page
        .getByTestId("device-id")
        .filter({ hasText: /\d{3} \d{3} \d{3}/ })
        .waitFor({ timeout: BUSY_MS });
      await w.page.screenshot({ path: join(ARTIFACTS, "firstrun-home-rdv-late.png") });
      await w.page.close();
    } finally {
      await target.close();
      await late?.close();
    }
  });

  it("hosting off, then on; a viewer of a computer that is not hosting is told so; a restart keeps hosting, settings, language, theme and the tour", async () => {
    const home = await mkdtemp(join(tmpdir(), "tr-fe-firstrun-"));
    homes.push(home);
    let target = await start({ TR_RDV: rdv.url }, { home });
    // Another computer, registered but not hosting.
    const other = await startTarget({ env: { TR_RDV: rdv.url } });
    try {
      const w = await watchedPage(browser.context);
      const { page } = w;
      await page.goto(target.url("?window=main"));
      await page.getByTestId("onboarding").waitFor();
      await skipTour(page);
      await status(page, TEXT.notHosting);
      await page.screenshot({ path: join(ARTIFACTS, "firstrun-home-hosting-off.png") });

      // A text with ID and code fills both fields of Home's form.
      const them = await identityOf(other);
      await page.locator(".nav-item[data-route=pairing]").click();
      const groupedId = them.deviceId.replace(/(\d{3})(?=\d)/g, "$1 ");
      await page.locator(".pairing textarea").fill(`${groupedId} ${them.oneTimeCode}`);
      await page.locator(".pairing button[type=submit]").click();
      await page.locator("input[name=deviceId]").waitFor();
      assert.equal(await page.locator("input[name=deviceId]").inputValue(), groupedId);
      assert.equal(await page.locator("input[name=secret]").inputValue(), them.oneTimeCode);
      await page.locator(".connect-card button[type=submit]").click();
      await page.locator(".connect-card .form-error").filter({ hasText: TEXT.peerNotHosting }).waitFor({ timeout: BUSY_MS });

      // Hosting on from Settings, where the real screen is the source.
      const box = await hostSection(page);
      // No pattern note with TR_SOURCE=screen (the section reads the status
      // every 3 s).
      await page.getByTestId("host-pattern").waitFor({ state: "detached", timeout: BUSY_MS });
      await box.check();
      await status(page, TEXT.ready);
      // Picture quality, theme and language as a person sets them; the tour
      // was skipped.
      await page.locator("[data-quality=speed]").click();
      await page.locator("[data-quality=speed][aria-checked=true]").waitFor();
      await page.locator("[data-theme-choice=dark]").click();
      await page.getByRole("radio", { name: "中文" }).click();
      await status(page, TEXT.readyZh);
      await page.locator(".nav-item[data-route=home]").click();
      await page.screenshot({ path: join(ARTIFACTS, "firstrun-home-hosting-on.png") });

      // Reload: the page keeps its key.
      await page.reload();
      await page
        .getByTestId("device-id")
        .filter({ hasText: /\d{3} \d{3} \d{3}/ })
        .waitFor({ timeout: BUSY_MS });

      // Restart on the same installation: same origin, the printed address
      // pasted into the same tab.
      const port = new URL(target.base).port;
      await target.close();
      target = await start({ TR_RDV: rdv.url }, { home });
      assert.equal(new URL(target.base).port, port, "the page's origin stays the same across restarts");
      assert.equal((await readFile(join(home, ".config/tovak-remote/hosting.json"), "utf8")).trim(), '{"enabled":true}');
      // The page still open from the run before says the program was
      // restarted and where its new address comes from (in the language chosen).
      await page
        .getByTestId("restart-note")
        .filter({ hasText: "Tovak Remote 已重新启动，此页面已无法连接它。请打开程序启动时打印的新地址" })
        .waitFor({ timeout: BUSY_MS });
      await page.screenshot({ path: join(ARTIFACTS, "firstrun-restarted-note.png") });
      await page.goto(target.url("?window=main"));
      await status(page, TEXT.readyZh);
      assert.equal(await page.getByTestId("restart-note").count(), 0);
      assert.equal(await page.getByTestId("onboarding").count(), 0, "the tour stays seen");
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
      await page.screenshot({ path: join(ARTIFACTS, "firstrun-home-after-restart.png") });
      await page.locator(".nav-item[data-route=settings]").click();
      await page.locator("[data-quality=speed][aria-checked=true]").waitFor();
      // Allow remote access as it was left.
      await page.locator("[data-testid=host-enabled]:checked").waitFor();
      await page.screenshot({ path: join(ARTIFACTS, "firstrun-settings-after-restart.png") });
      assert.deepEqual(await w.cspViolations(), []);
      await page.close();
    } finally {
      await other.close();
      await target.close();
    }
  });
});
