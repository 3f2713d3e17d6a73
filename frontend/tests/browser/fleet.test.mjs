// The fleet (its organisation and the remote shell) in Debian's chromium
// against the real program (TR_APP_BIN), whose fleet calls go to the loopback
// stand-in: a real /bin/sh in a pty plays the shell's device, and the
// stand-in's device side enrols and runs the fleet's script jobs. The address
// book and the help desk have their own tests (accounts.test.mjs,
// support.test.mjs).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFile } from "node:fs/promises";
import { createHash } from "node:crypto";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  BUSY_MS,
  acctServiceBin,
  acctServiceBuilt,
  ARTIFACTS,
  assertNothingLeaked,
  invoke,
  startAcctService,
  startBrowser,
  startTarget,
  until,
  watchedPage,
} from "./harness.mjs";

const FLEET_TOKEN = "tfm_fleet/browser_test";
const OFFLINE_DEVICE = 99;

// The stand-in's device side: enrols with `token`, then runs the script jobs
// it is given until stopped.
async function startDevice(base, token, name) {
  const child = spawn(acctServiceBin(), ["--device", base, token, name], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr += d.toString();
  });
  const id = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`the device did not enrol; stderr:\n${stderr}`)), BUSY_MS);
    child.stdout.on("data", (d) => {
      out += d.toString();
      const m = /^device (\d+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`the device exited with ${code}; stderr:\n${stderr}`));
    });
  });
  return {
    id,
    close: async () => {
      if (child.exitCode !== null) return;
      child.kill("SIGTERM");
      await new Promise((r) => {
        child.once("exit", r);
        setTimeout(r, 5000);
      });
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

describe(
  "accounts and fleet against the real program",
  { timeout: 300_000, skip: !real || !acctServiceBuilt() ? "needs TR_APP_BIN and the account stand-in" : false },
  () => {
    /** @type {any} */ let service;
    /** @type {any} */ let target;
    /** @type {any} */ let browser;
    /** @type {any} */ let device;

    before(async () => {
      service = await startAcctService(["--fleet-token", FLEET_TOKEN, "--offline-device", `${OFFLINE_DEVICE}:device offline`]);
      target = await startTarget({ env: { TR_RDV_URL: service.base } });
      browser = await startBrowser();
    });
    after(async () => {
      await device?.close();
      await browser?.close();
      await target?.close();
      await service?.close();
    });

    async function assertClean(w) {
      assert.deepEqual(await w.cspViolations(), [], "CSP violations");
      assert.deepEqual(w.problems, [], "console errors");
    }

    it("without a fleet token says how to connect one; a pasted token connects and Disconnect forgets it", async () => {
      assert.equal((await call(target, "fleet_connection")).signed_in, false);
      const w = await watchedPage(browser.context);
      const { page } = w;
      await page.goto(target.url("?window=main&screen=fleet"));
      const connect = page.getByTestId("fleet-connect");
      await connect
        .getByText("This program has no fleet member token yet. Ask your organisation's administrator for one")
        .waitFor({ timeout: BUSY_MS });
      await page.screenshot({ path: join(ARTIFACTS, "fleet-no-token.png") });
      await connect.getByLabel("Fleet member token").fill("not-a-token");
      await connect.getByRole("button", { name: "Connect" }).click();
      await connect.getByRole("alert").filter({ hasText: "That is not a fleet member token" }).waitFor({ timeout: BUSY_MS });
      assert.equal((await call(target, "fleet_connection")).signed_in, false);
      await connect.getByLabel("Fleet member token").fill(FLEET_TOKEN);
      await connect.getByRole("button", { name: "Connect" }).click();
      await page.getByTestId("fleet-me").filter({ hasText: "Alex Rivera · Owner · Fernloft Labs" }).waitFor({ timeout: BUSY_MS });
      assert.equal(await connect.count(), 0);
      assert.ok(!(await page.content()).includes(FLEET_TOKEN));
      await page.getByRole("button", { name: "Disconnect from the fleet" }).click();
      await connect.waitFor({ timeout: BUSY_MS });
      assert.equal((await call(target, "fleet_connection")).signed_in, false);
      await assertClean(w);
      await page.close();
    });

    it("a made-up member token is refused once, as a token, and the page stays as it was, in English and in 中文", async () => {
      const cases = [
        { lang: "en", label: "Fleet member token", connect: "Connect", refused: "The fleet service refused this member token." },
        { lang: "zh", label: "设备群成员令牌", connect: "连接", refused: "设备群服务拒绝了此成员令牌。" },
      ];
      await call(target, "fleet_sign_out");
      for (const c of cases) {
        const w = await watchedPage(browser.context);
        const { page } = w;
        await page.goto(target.url(`?window=main&screen=fleet&lang=${c.lang}`));
        const connect = page.getByTestId("fleet-connect");
        await connect.getByLabel(c.label).fill("tfm_wrongtoken123");
        await connect.getByRole("button", { name: c.connect }).click();
        await page.getByRole("alert").filter({ hasText: c.refused }).waitFor({ timeout: BUSY_MS });
        await page.screenshot({ path: join(ARTIFACTS, `fleet-token-refused-${c.lang}.png`) });
        assert.equal(await page.getByRole("alert").count(), 1, "said once");
        assert.ok(await connect.isVisible(), "the form stays");
        assert.equal(await page.getByTestId("fleet-devices").count(), 0, "no organisation view");
        assert.equal((await call(target, "fleet_connection")).signed_in, false, "the refused token is not kept");
        await assertClean(w);
        await page.close();
      }
    });

    it("runs a command in a fleet device's shell, shows its output, and ends on exit and on the device's error", async () => {
      await call(target, "fleet_set_token", { token: FLEET_TOKEN });
      const w = await watchedPage(browser.context);
      const { page } = w;
      await page.goto(target.url("?window=main&screen=fleet"));
      const panel = page.getByTestId("fleet-shell");
      await panel.waitFor({ timeout: BUSY_MS });
      // The page learns only that it is signed in, never the token.
      assert.ok(!(await page.content()).includes(FLEET_TOKEN));

      await panel.getByLabel("Device number").fill("42");
      await panel.getByRole("button", { name: "Open shell" }).click();
      const term = page.getByTestId("fleet-terminal");
      // The first prompt may come before the page listens for the shell's
      // output, so the test waits for the output of what it types.
      await term.waitFor({ timeout: BUSY_MS });
      await term.click();
      // The shell computes the answer, so seeing it proves the keys arrived and
      // the output came back (the typed text alone is only the echo).
      await page.keyboard.type("echo tovak-$((6*7)) ; printf 'caf\\303\\251\\n'");
      await page.keyboard.press("Enter");
      await term.filter({ hasText: "tovak-42" }).waitFor({ timeout: BUSY_MS });
      await term.filter({ hasText: "café" }).waitFor({ timeout: BUSY_MS });
      await page.screenshot({ path: join(ARTIFACTS, "fleet-shell.png") });

      // The device's terminal follows the panel's size: the shell itself says
      // how large it is, before and after the window narrows.
      let asked = 0;
      const shellSize = async () => {
        const tag = `size${++asked}`;
        await page.keyboard.type(`echo ${tag}-$(stty size | tr ' ' x)`);
        await page.keyboard.press("Enter");
        const re = new RegExp(`${tag}-(\\d+)x(\\d+)`);
        const m = await until(async () => re.exec(await term.innerText()), "the shell's size");
        return { rows: Number(m[1]), cols: Number(m[2]) };
      };
      const wide = await shellSize();
      assert.notEqual(wide.rows, 30, "the panel's size reached the shell");
      await page.setViewportSize({ width: 820, height: 780 });
      const narrow = await until(async () => {
        const s = await shellSize();
        return s.cols < wide.cols && s;
      }, "a narrower shell");
      assert.equal(narrow.rows, wide.rows);
      await page.setViewportSize({ width: 1180, height: 780 });

      await page.keyboard.type("exit 7");
      await page.keyboard.press("Enter");
      const ended = page.getByTestId("fleet-shell-ended");
      await ended.filter({ hasText: "The shell ended with code 7." }).waitFor({ timeout: BUSY_MS });
      // The shell is over: the page offers a new one.
      await panel.getByRole("button", { name: "Open shell" }).waitFor();

      await panel.getByLabel("Device number").fill(String(OFFLINE_DEVICE));
      await panel.getByRole("button", { name: "Open shell" }).click();
      await ended.filter({ hasText: "The shell ended: device offline" }).waitFor({ timeout: BUSY_MS });
      await page.screenshot({ path: join(ARTIFACTS, "fleet-shell-ended.png") });
      await assertClean(w);
      await page.close();
    });

    it("enrols a device with a new token, runs scripts on it, raises and closes an alert, sends a file and verifies and exports the audit", async () => {
      await call(target, "fleet_set_token", { token: FLEET_TOKEN });
      const w = await watchedPage(browser.context);
      const { page } = w;
      await page.goto(target.url("?window=main&screen=fleet"));
      await page.getByTestId("fleet-me").filter({ hasText: "Alex Rivera · Owner · Fernloft Labs" }).waitFor({ timeout: BUSY_MS });
      const tab = (name) => page.getByRole("tab", { name }).click();

      // Enrolment: a token for the "Office" group, used by the stand-in's device side.
      const enrol = page.getByTestId("fleet-enrolment");
      await enrol.getByText("No enrolment tokens yet.").waitFor();
      await enrol.getByRole("button", { name: "Create enrolment token" }).click();
      const tokenRow = enrol.getByTestId("fleet-enrol-token");
      await tokenRow.waitFor({ timeout: BUSY_MS });
      const enrolToken = /fet_[0-9a-f]+/.exec(await tokenRow.innerText())?.[0];
      assert.ok(enrolToken, await tokenRow.innerText());
      device = await startDevice(service.base, enrolToken, "Build agent");
      const office = page.locator('[data-testid="fleet-group"][data-group="g1"]');
      await office
        .getByTestId("fleet-device")
        .filter({ hasText: "Build agent" })
        .filter({ hasText: "Online" })
        .waitFor({ timeout: BUSY_MS });
      await tokenRow.filter({ hasText: "used" }).waitFor({ timeout: BUSY_MS });
      // A token is good for one device only.
      await assert.rejects(startDevice(service.base, enrolToken, "Second"), /enrolment token is not valid/);

      // A group whose scripts need approval; the device moves there and gets an OS update.
      await page.getByLabel("Group name").fill("Lab");
      await page.getByRole("button", { name: "New group" }).click();
      const lab = page.getByTestId("fleet-group").filter({ has: page.getByRole("heading", { name: "Lab", exact: true }) });
      await lab.waitFor({ timeout: BUSY_MS });
      await lab.getByLabel("Scripts need approval").check();
      await office.getByTestId("fleet-device").getByLabel("Move to").selectOption({ label: "Lab" });
      const moved = lab.getByTestId("fleet-device").filter({ hasText: "Build agent" });
      await moved.waitFor({ timeout: BUSY_MS });
      await moved.getByRole("button", { name: "Update OS" }).click();
      await moved.getByText("OS update scheduled").waitFor({ timeout: BUSY_MS });
      await page.screenshot({ path: join(ARTIFACTS, "fleet-devices.png"), fullPage: true });

      // An alert rule first, so that a failing script raises an alert.
      await tab("Alerts");
      const rules = page.getByTestId("fleet-rules");
      await rules.getByLabel("Rule name").fill("Script failed");
      await rules.getByRole("button", { name: "Add rule" }).click();
      await rules.getByText("Script failed").waitFor({ timeout: BUSY_MS });

      // Scripts: Tovak AI writes one, the user runs their own; the group's policy holds it for approval.
      await tab("Scripts");
      const run = page.getByTestId("fleet-run");
      await run.getByLabel("Describe the script").fill("show the host name");
      await run.getByRole("button", { name: "Write with Tovak AI" }).click();
      await until(async () => (await run.getByLabel("Script", { exact: true }).inputValue()).includes("uname -n"), "the written script");
      await run.getByLabel("Job name").fill("Check");
      await run.getByLabel("Script", { exact: true }).fill("echo fleet-$((6*7)); printf 'caf\\303\\251\\n'");
      await run.getByRole("button", { name: "Run", exact: true }).click();
      const jobs = page.getByTestId("fleet-jobs");
      const job = (name, status) =>
        jobs.locator(`[data-testid="fleet-job"]${status ? `[data-status="${status}"]` : ""}`).filter({ hasText: name });
      const check = job("Check");
      await job("Check", "approval").getByRole("button", { name: "Approve" }).click({ timeout: BUSY_MS });
      await job("Check", "done").waitFor({ timeout: BUSY_MS });
      const output = await check.getByTestId("fleet-job-output").innerText();
      assert.match(output, /^fleet-42\ncafé\n?$/);
      await check.getByText("exit code 0").waitFor();

      await run.getByLabel("Job name").fill("Failing");
      await run.getByLabel("Script", { exact: true }).fill("echo giving up >&2; exit 3");
      await run.getByRole("button", { name: "Run", exact: true }).click();
      const failing = job("Failing");
      await job("Failing", "approval").getByRole("button", { name: "Approve" }).click({ timeout: BUSY_MS });
      await job("Failing", "failed").waitFor({ timeout: BUSY_MS });
      await failing.getByText("exit code 3").waitFor();
      assert.equal((await failing.getByTestId("fleet-job-output").innerText()).trim(), "giving up");
      await page.screenshot({ path: join(ARTIFACTS, "fleet-jobs.png"), fullPage: true });

      // The failure raised an alert; closing it moves it to the closed list.
      await tab("Alerts");
      const alerts = page.getByTestId("fleet-alerts");
      const alert = alerts.getByTestId("fleet-alert").filter({ hasText: 'Job "Failing" exited with code 3' });
      await alert.waitFor({ timeout: BUSY_MS });
      await page.screenshot({ path: join(ARTIFACTS, "fleet-alerts.png"), fullPage: true });
      await alert.getByRole("button", { name: "Close" }).click();
      await alerts.getByText("No alerts.").waitFor({ timeout: BUSY_MS });
      await alerts.getByRole("radio", { name: "Closed" }).click();
      await alert.waitFor({ timeout: BUSY_MS });
      assert.equal(await alert.getByRole("button", { name: "Close" }).count(), 0);

      // A file of three pieces goes up whole.
      await tab("Files");
      const bytes = Buffer.alloc(150_000);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 8)) & 0xff;
      const push = page.getByTestId("fleet-push");
      await push.getByLabel("File").setInputFiles({ name: "setup.bin", mimeType: "application/octet-stream", buffer: bytes });
      await push.getByLabel("Destination folder").fill("/opt/tools");
      await push.getByRole("button", { name: "Send" }).click();
      const sent = page.locator('[data-testid="fleet-push-row"][data-status="ready"]').filter({ hasText: "setup.bin" });
      await sent.waitFor({ timeout: BUSY_MS });
      const digest = createHash("sha256").update(bytes).digest("hex");
      await sent.getByText(`${digest.slice(0, 16)}…`).waitFor();

      // People and teams.
      await tab("People");
      await page.getByLabel("Role for Kim Lindqvist").selectOption("admin");
      await page.getByLabel("Team name").fill("Night shift");
      await page.getByRole("button", { name: "New team" }).click();
      await page.getByTestId("fleet-teams").getByText("Night shift").waitFor({ timeout: BUSY_MS });
      assert.equal(await page.getByLabel("Role for Kim Lindqvist").inputValue(), "admin");
      // The organisation keeps its owner: the refusal is shown and the role stays.
      await page.getByLabel("Role for Alex Rivera").selectOption("viewer");
      await page
        .getByTestId("fleet-people")
        .getByText("Something went wrong: the organisation needs its owner")
        .waitFor({ timeout: BUSY_MS });
      await until(async () => (await page.getByLabel("Role for Alex Rivera").inputValue()) === "owner", "the owner's role shown again");

      // The audit chain holds every change above, verifies and exports.
      await tab("Audit");
      const audit = page.getByTestId("fleet-audit");
      await audit.getByTestId("fleet-audit-entry").first().waitFor({ timeout: BUSY_MS });
      await audit.getByRole("button", { name: "Verify chain" }).click();
      const verified = await audit.getByTestId("fleet-audit-check").innerText({ timeout: BUSY_MS });
      const count = Number(/^Audit chain verified \((\d+) entries\)$/.exec(verified)?.[1]);
      assert.ok(count >= 15, verified);
      await audit.getByRole("button", { name: "Export JSON" }).click();
      await audit
        .getByTestId("fleet-audit-export")
        .filter({ hasText: `Exported ${count} entries as fleet-audit.json` })
        .waitFor({ timeout: BUSY_MS });
      const [download] = await Promise.all([
        page.waitForEvent("download"),
        audit.getByRole("link", { name: "Save fleet-audit.json" }).click(),
      ]);
      const exported = JSON.parse(await readFile(await download.path(), "utf8"));
      assert.equal(exported.length, count);
      for (let i = 1; i < exported.length; i++) assert.equal(exported[i].prev, exported[i - 1].hash);
      const actions = exported.map((e) => e.action);
      for (const a of [
        "enroll-token.created",
        "device.enrolled",
        "job.approved",
        "job.done",
        "job.failed",
        "alert.raised",
        "alert.closed",
        "push.uploaded",
      ])
        assert.ok(actions.includes(a), `${a} is in the audit`);
      await audit.getByRole("button", { name: "Export CSV" }).click();
      await audit.getByTestId("fleet-audit-export").filter({ hasText: "fleet-audit.csv" }).waitFor({ timeout: BUSY_MS });
      await page.screenshot({ path: join(ARTIFACTS, "fleet-audit.png"), fullPage: true });

      // No bearer reached the page: not its storage, its document, nor anything the program sent it.
      await assertNothingLeaked([w], [FLEET_TOKEN, /fdt_[0-9a-f]/]);
      assert.ok((await w.seen()).includes("Build agent"), "the command answers were seen");
      await assertClean(w);
      await page.close();
    });
  },
);

// A service that takes the connection and never answers: the fleet and the
// help desk say so in the program's words, the client's text behind Details.
describe(
  "fleet and help desk against a service that does not answer",
  { timeout: 300_000, skip: !real ? "needs TR_APP_BIN" : false },
  () => {
    /** @type {any} */ let silent;
    /** @type {any} */ let target;
    /** @type {any} */ let browser;

    before(async () => {
      silent = await startSilentService();
      target = await startTarget({ env: { TR_RDV_URL: silent.base } });
      browser = await startBrowser();
      await call(target, "fleet_set_token", { token: FLEET_TOKEN });
    });
    after(async () => {
      await browser?.close();
      await target?.close();
      await silent?.close();
    });

    it("says the service did not answer, in the page's language, with the client's text only under Details", async () => {
      const cases = [
        { screen: "fleet", lang: "en", words: "The rendezvous service did not answer.", details: "Details" },
        { screen: "fleet", lang: "zh", words: "会合服务没有响应。", details: "详细信息" },
        { screen: "support", lang: "en", words: "The rendezvous service did not answer.", details: "Details" },
        { screen: "support", lang: "zh", words: "会合服务没有响应。", details: "详细信息" },
      ];
      // All four wait out the same silence at once.
      await Promise.all(
        cases.map(async (c) => {
          const w = await watchedPage(browser.context);
          const { page } = w;
          await page.goto(target.url(`?window=main&screen=${c.screen}&lang=${c.lang}`));
          const alert = page.getByRole("alert");
          await alert.filter({ hasText: c.words }).waitFor({ timeout: 2 * BUSY_MS });
          const said = await alert.allInnerTexts();
          assert.deepEqual(said, [c.words], `${c.screen} ${c.lang}: only the words, once`);
          if (c.screen === "fleet") assert.equal(await page.getByTestId("fleet-devices").count(), 0, `${c.lang}: no organisation view`);
          const details = page.getByTestId("error-details");
          await details.getByText(c.details).click();
          assert.match(await details.innerText(), /timed out/i, `${c.screen} ${c.lang}: the client's text under Details`);
          await page.screenshot({ path: join(ARTIFACTS, `fleet-silent-${c.screen}-${c.lang}.png`) });
          await page.close();
        }),
      );
    });
  },
);

// Listens on a loopback port, takes every connection and says nothing.
async function startSilentService() {
  const sockets = new Set();
  const server = createServer((s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
    s.on("error", () => {});
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(undefined)));
  const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
  return {
    base: `http://127.0.0.1:${port}`,
    close: async () => {
      for (const s of sockets) s.destroy();
      await new Promise((ok) => server.close(() => ok(undefined)));
    },
  };
}
