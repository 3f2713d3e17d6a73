// The pages on top of the program's subsystems, driven in Debian's chromium
// against the real program: files up and down through the Files page, a
// read-only shared folder, the unattended configuration, an audit report and
// its PDF, an AI summary through the rendezvous stand-in, and a live agent.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { createServer } from "node:http";
import { BUSY_MS, ARTIFACTS, clickToolbarItem, invoke, openPage, startAcctService, startBrowser, startTarget, until } from "./harness.mjs";
import { startBrokenServices, startProgramsAtBrokenServices } from "./broken_services.mjs";
import { startRdv } from "./peers.mjs";

const real = !!process.env.TR_APP_BIN;

function findFile(dir, name) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) {
      const hit = findFile(p, name);
      if (hit) return hit;
    }
  }
  return null;
}

describe("pages against the program", { timeout: 300_000, skip: !real }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  /** @type {any} */ let rdv;
  /** @type {string} */ let agents;

  before(async () => {
    rdv = await startRdv();
    const stamp = randomBytes(4).toString("hex");
    agents = join("/tmp", `tr-fe-agents-${stamp}`);
    mkdirSync(join(agents, "sessions"), { recursive: true });
    target = await startTarget({ env: { TR_RDV: rdv.url, TR_RDV_URL: rdv.url, TOVAK_AGENTS_DIR: agents } });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
    await rdv?.close();
  });

  async function open(query) {
    return openPage(browser, target, query, { acceptDialogs: true });
  }

  const settled = (page, names) =>
    page.waitForFunction(
      (want) =>
        want.every((n) => {
          const li = document.querySelector(`[data-testid=queue] li[data-name="${n}"]`);
          return li && ["done", "failed", "cancelled"].includes(li.getAttribute("data-status") ?? "");
        }),
      names,
      { timeout: 120_000 },
    );

  it("shares a folder, uploads a 20 MiB file and a tree by the page and downloads them back byte-exact", async () => {
    const home = target.home;
    const src = join(home, "src");
    const share = join(home, "share");
    const back = join(home, "back");
    for (const d of [join(src, "tree", "sub", "deeper"), share, back]) mkdirSync(d, { recursive: true });
    const big = randomBytes(20 * 1024 * 1024);
    const tree = { "a.txt": Buffer.from("first file\n"), "sub/b.bin": randomBytes(300_000), "sub/deeper/c.txt": Buffer.from("deep\n") };
    writeFileSync(join(src, "big.bin"), big);
    for (const [rel, bytes] of Object.entries(tree)) writeFileSync(join(src, "tree", rel), bytes);

    const w = await open("?window=main&screen=settings");
    const { page } = w;
    const section = page.locator(".files-settings");
    await section.locator("input[name=share-dir]").fill(share);
    await section.locator("input[name=share-writable]").check();
    await section.getByRole("button", { name: "Share a folder" }).click();
    await section.locator('[data-root="share"]').getByText("Read and write").waitFor();
    await section.screenshot({ path: join(ARTIFACTS, "pages-files-settings.png") });

    await page.locator('[data-route="files"]').first().click();
    const local = page.getByTestId("local-pane");
    const remote = page.getByTestId("remote-pane");
    await remote.getByTestId("root-select").selectOption("share");
    await local.locator('li[data-name="src"] button').click();
    await local.locator('li[data-name="big.bin"] input[type=checkbox]').check();
    await local.locator('li[data-name="tree"] input[type=checkbox]').check();
    await page.getByTestId("upload-selected").click();
    await settled(page, ["big.bin", "a.txt", "b.bin", "c.txt"]);
    const statuses = await page
      .locator("[data-testid=queue] li")
      .evaluateAll((els) => els.map((e) => `${e.getAttribute("data-name")}:${e.getAttribute("data-status")}`));
    assert.deepEqual(statuses.sort(), ["a.txt:done", "b.bin:done", "big.bin:done", "c.txt:done"]);
    assert.ok(readFileSync(join(share, "big.bin")).equals(big), "uploaded big.bin differs");
    for (const [rel, bytes] of Object.entries(tree))
      assert.ok(readFileSync(join(share, "tree", rel)).equals(bytes), `uploaded ${rel} differs`);
    await page.screenshot({ path: join(ARTIFACTS, "pages-files-uploaded.png"), fullPage: true });

    await page.getByTestId("queue-clear").click();
    await page.locator("[data-testid=queue] li").first().waitFor({ state: "detached" });
    await local.getByRole("button", { name: "Up" }).click();
    await local.locator('li[data-name="back"] button').click();
    await remote.locator('li[data-name="big.bin"]').waitFor();
    await remote.locator('li[data-name="big.bin"] input[type=checkbox]').check();
    await remote.locator('li[data-name="tree"] input[type=checkbox]').check();
    await page.getByTestId("download-selected").click();
    await settled(page, ["big.bin", "a.txt", "b.bin", "c.txt"]);
    assert.ok(readFileSync(join(back, "big.bin")).equals(big), "downloaded big.bin differs");
    for (const [rel, bytes] of Object.entries(tree))
      assert.ok(readFileSync(join(back, "tree", rel)).equals(bytes), `downloaded ${rel} differs`);
    await local.locator('li[data-name="tree"]').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, "pages-files-downloaded.png"), fullPage: true });
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("a dropped file is uploaded; a folder shared read-only refuses a write from the Files page", async () => {
    const ro = join(target.home, "readonly");
    mkdirSync(ro, { recursive: true });
    writeFileSync(join(target.home, "note.txt"), "hello\n");
    const w = await open("?window=main&screen=settings");
    const { page } = w;
    const section = page.locator(".files-settings");
    await section.locator("input[name=share-dir]").fill(ro);
    await section.getByRole("button", { name: "Share a folder" }).click();
    await section.locator('[data-root="readonly"]').getByText("Read only").waitFor();

    await page.locator('[data-route="files"]').first().click();
    const remote = page.getByTestId("remote-pane");
    // Files dropped from a file manager arrive as file: URLs.
    await remote.getByTestId("root-select").locator('option[value="share"]').waitFor({ state: "attached" });
    await remote.getByTestId("root-select").selectOption("share");
    await remote.locator('li[data-name="big.bin"]').waitFor();
    await remote.evaluate(
      (el, url) => {
        const dt = new DataTransfer();
        dt.setData("text/uri-list", `${url}\r\n`);
        el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      },
      `file://${encodeURI(join(target.home, "note.txt"))}`,
    );
    await settled(page, ["note.txt"]);
    assert.equal(readFileSync(join(target.home, "share", "note.txt"), "utf8"), "hello\n");
    await page.getByTestId("queue-clear").click();
    await page.locator('[data-testid=queue] li[data-name="note.txt"]').waitFor({ state: "detached" });
    await remote.getByTestId("root-select").locator('option[value="readonly"]').waitFor({ state: "attached" });
    await remote.getByTestId("root-select").selectOption("readonly");
    const local = page.getByTestId("local-pane");
    await local.locator('li[data-name="note.txt"] input[type=checkbox]').check();
    await page.getByTestId("upload-selected").click();
    const job = page.locator('[data-testid=queue] li[data-name="note.txt"]');
    await page.waitForFunction(
      () => {
        const li = document.querySelector('[data-testid=queue] li[data-name="note.txt"]');
        return li?.getAttribute("data-status") === "failed";
      },
      null,
      { timeout: 60_000 },
    );
    const error = await job.locator(".job-error").innerText();
    assert.ok(error.length > 0, "the refusal has a text");
    assert.equal(existsSync(join(ro, "note.txt")), false);
    await page.screenshot({ path: join(ARTIFACTS, "pages-files-readonly-refused.png"), fullPage: true });
    await page.close();
  });

  it("edits and saves the unattended configuration with a schedule and a trusted device", async () => {
    const w = await open("?window=main&screen=settings");
    const { page } = w;
    const editor = page.getByTestId("unattended-editor");
    await editor.waitFor();
    for (const d of ["Mon", "Tue", "Wed", "Thu", "Fri"]) await editor.locator(`input[name=day-${d}]`).check();
    await editor.locator("input[name=schedule-start]").fill("08:30");
    await editor.locator("input[name=schedule-end]").fill("18:00");
    await editor.getByTestId("add-schedule").click();
    await editor.getByTestId("schedules").getByText("Mon–Fri 08:30–18:00").waitFor();
    await editor.locator("input[name=trusted-deviceId]").fill("123 456 789");
    await editor.locator("input[name=trusted-name]").fill("Office");
    await editor.locator("input[name=trusted-flag]").check();
    await editor.getByTestId("add-trusted").click();
    await editor.locator("input[name=blocked-deviceId]").fill("999888777");
    await editor.getByTestId("add-blocked").click();
    await editor.getByTestId("save-config").click();
    await editor.getByText("Configuration saved.").waitFor();
    await editor.getByTestId("schedules").scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTIFACTS, "pages-unattended-editor.png") });
    await editor.getByTestId("save-config").scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTIFACTS, "pages-unattended-editor-2.png") });

    const file = findFile(target.home, "unattended.json");
    assert.ok(file, "unattended.json was written");
    const saved = JSON.parse(readFileSync(file, "utf8"));
    assert.deepEqual(saved.schedules, [{ days: 31, startMin: 510, endMin: 1080 }]);
    assert.equal(saved.trusted.length, 1);
    assert.deepEqual({ ...saved.trusted[0], addedMs: 0 }, { deviceId: "123456789", name: "Office", addedMs: 0, autoAccept: true });
    assert.deepEqual(saved.blocked, ["999888777"]);
    assert.deepEqual(saved.prompt, { autoAcceptTrusted: true, denyUnknown: false, timeoutS: 30, onTimeout: "deny" });
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
    // Read back by a fresh page from the program.
    const again = await open("?window=main&screen=settings");
    await again.page.getByTestId("unattended-editor").getByText("Mon–Fri 08:30–18:00").waitFor();
    await again.page.getByTestId("unattended-editor").getByText("Office").waitFor();
    await again.page.close();
  });

  it("a device ID is refused at Add in Home's words; one written into the file by hand is said beside its entry at Save, in view, and nothing is saved", async () => {
    const file = findFile(target.home, "unattended.json");
    assert.ok(file, "unattended.json was written");
    // Typed here, a device ID that is not one never reaches the draft.
    let w = await open("?window=main&screen=settings");
    let editor = w.page.getByTestId("unattended-editor");
    await editor.getByText("Office").waitFor();
    await editor.locator("input[name=trusted-deviceId]").fill("12ab");
    await editor.getByTestId("add-trusted").click();
    await editor
      .getByTestId("trusted")
      .getByRole("alert")
      .filter({ hasText: "Device IDs have 9 digits. Check the number on the other screen." })
      .waitFor();
    assert.equal(await editor.locator('[data-testid=trusted] li[data-device="12ab"]').count(), 0);
    await w.page.close();

    // The program keeps any text it is given: one written into the file by
    // hand comes back from it, and the page refuses it at Save.
    const config = JSON.parse(readFileSync(file, "utf8"));
    config.trusted.push({ deviceId: "12ab", name: "Lab", addedMs: 0, autoAccept: false });
    writeFileSync(file, JSON.stringify(config));
    const before = readFileSync(file, "utf8");
    w = await open("?window=main&screen=settings");
    const { page } = w;
    editor = page.getByTestId("unattended-editor");
    await editor.getByText("Lab").waitFor();
    await editor.locator("input[name=timeoutS]").fill("40");
    await editor.getByTestId("save-config").click();
    const row = editor.locator('[data-testid=trusted] li[data-device="12ab"]');
    const said = row.getByRole("alert");
    await said.filter({ hasText: "Device IDs have 9 digits. Check the number on the other screen." }).waitFor({ timeout: BUSY_MS });
    await page.waitForTimeout(300);
    const box = await said.boundingBox();
    const view = page.viewportSize();
    assert.ok(
      box && view && box.y >= 0 && box.y + box.height <= view.height,
      `the refusal is out of view: ${JSON.stringify({ box, view })}`,
    );
    await page.screenshot({ path: join(ARTIFACTS, "pages-unattended-refused-id.png") });
    assert.equal(readFileSync(file, "utf8"), before, "the refused configuration was not written");
    // Removed again, nothing is refused.
    await row.getByRole("button", { name: "Remove" }).click();
    assert.equal(await editor.getByRole("alert").count(), 0);
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("makes an audit report of a recording, shows it verified and exports its PDF; an AI summary goes through the stand-in signed", async () => {
    const sessionId = "s-audit-1";
    const started = await invoke(target, "record_start", {
      req: { sessionId, deviceId: "987654321", deviceName: "Audit Desk", codec: "h264", width: 1280, height: 720, mandatory: false },
    });
    assert.equal(started.ok, true, JSON.stringify(started));
    for (const [kind, label] of [
      ["fileTransfer", "payroll.xlsx"],
      ["note", "ran sudo systemctl stop firewalld"],
    ]) {
      const m = await invoke(target, "record_mark", { sessionId, kind, label });
      assert.equal(m.ok, true, JSON.stringify(m));
    }
    assert.equal((await invoke(target, "record_stop", { sessionId, sessionEnded: true })).ok, true);

    const w = await open("?window=main&screen=ai");
    const { page } = w;
    const row = page.locator(".audit-recordings li", { hasText: "Audit Desk" });
    await row.getByTestId("audit-make").click();
    const verdict = page.getByTestId("audit-verdict");
    await verdict.waitFor();
    assert.equal(await verdict.getAttribute("data-intact"), "true", await verdict.innerText());
    await page.getByTestId("audit-report").getByText("payroll.xlsx").waitFor();
    await page.getByTestId("audit-export").click();
    const outcome = page.getByTestId("audit-notice").or(page.locator("[data-testid=ai-audit] [role=alert]"));
    const notice = await outcome.first().innerText();
    const path = /^Exported to (.+\.pdf)$/.exec(notice)?.[1];
    assert.ok(path, notice);
    const text = execFileSync("pdftotext", ["-layout", path, "-"]).toString();
    for (const want of ["Session audit report", "Audit Desk", "payroll.xlsx", "ran sudo systemctl stop firewalld", "Flagged operations"]) {
      assert.ok(text.includes(want), `the PDF lacks ${want}:\n${text}`);
    }
    // Named by when the session started, in words of a date, and no id of
    // the program's in its header.
    assert.match(basename(path), /^Audit Audit Desk \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.pdf$/);
    assert.ok(!text.includes(sessionId), `the PDF shows the session's id:\n${text}`);
    execFileSync("pdftoppm", ["-png", "-r", "60", "-f", "1", "-l", "1", path, join(ARTIFACTS, "pages-audit-pdf")]);
    await page.screenshot({ path: join(ARTIFACTS, "pages-ai-audit.png"), fullPage: true });

    // In 中文 the report's sources are said as the PDF says them.
    const zh = await open("?window=main&screen=ai&lang=zh");
    await zh.page.locator(".audit-recordings li", { hasText: "Audit Desk" }).getByTestId("audit-show").click();
    const sources = await zh.page.locator("[data-testid=audit-report] tbody td:nth-child(2)").allInnerTexts();
    assert.ok(
      sources.length > 0 && sources.every((x) => /^(会话|文件|聊天|按键|智能体|助手|录制|剪贴板)$/.test(x)),
      JSON.stringify(sources),
    );
    await zh.page.screenshot({ path: join(ARTIFACTS, "pages-ai-audit-zh.png"), fullPage: true });
    await zh.page.close();

    await page.locator('[data-route="recordings"]').first().click();
    const rec = page.locator(".recordings li", { hasText: "Audit Desk" });
    await rec.getByTestId("recording-summary").click();
    await rec.getByTestId("summary-make").click();
    await rec.getByTestId("summary-text").waitFor({ timeout: BUSY_MS });
    assert.match(await rec.getByTestId("summary-text").innerText(), /^Stand-in summary of 2 messages\.$/);
    await page.screenshot({ path: join(ARTIFACTS, "pages-recordings-summary.png"), fullPage: true });
    const stats = await (await fetch(`${rdv.url}/test/stats`)).json();
    assert.equal(stats.counts["/v1/ai/summary"], 1);
    assert.equal(stats.refusedSignatures, 0);
    assert.equal(stats.refusedTimestamps, 0);
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("a stored audit report that no longer holds shows its failure, never sealed", async () => {
    const w = await open("?window=main&screen=ai");
    const { page } = w;
    const row = page.locator(".audit-recordings li", { hasText: "Audit Desk" });
    await row.getByTestId("audit-state").filter({ hasText: "sealed" }).waitFor();
    assert.equal(await row.getByTestId("audit-state").getAttribute("data-state"), "sealed");
    // One byte of the sealed report changes on disk.
    const file = findFile(target.home, "audit.sealed");
    assert.ok(file, "the sealed report's file");
    const bytes = readFileSync(file);
    bytes[bytes.length - 20] ^= 0x01;
    writeFileSync(file, bytes);
    await page.reload();
    const chip = row.getByTestId("audit-state");
    await chip.filter({ hasText: /^check failed: / }).waitFor({ timeout: BUSY_MS });
    assert.equal(await chip.getAttribute("data-state"), "failed");
    assert.equal(await row.getByText("sealed", { exact: true }).count(), 0);
    await row.screenshot({ path: join(ARTIFACTS, "pages-audit-failed.png") });
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("Check for updates says what held: this build has no key to check updates with, so it is not called up to date", async () => {
    const w = await open("?window=main&screen=settings");
    const { page } = w;
    const check = page.getByRole("button", { name: "Check for updates" });
    await check.scrollIntoViewIfNeeded();
    await check.click();
    const said = check.locator("xpath=..").getByRole("status");
    await said.filter({ hasText: "Updates are off in this build: it has no key to check them with." }).waitFor({ timeout: BUSY_MS });
    assert.equal(await page.getByText("You're up to date.").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Install and restart" }).count(), 0);
    await check.locator("xpath=../..").screenshot({ path: join(ARTIFACTS, "pages-updates-off.png") });
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("a live agent session raises its warning, and the page stops it and all agents", async () => {
    const w = await open("?window=main&screen=agents");
    const { page } = w;
    await page.getByText("No agent is working right now.").waitFor();
    const now = Date.now();
    writeFileSync(
      join(agents, "sessions", "s1.json"),
      JSON.stringify({
        sessionId: "sess-1",
        agentId: "claude",
        agentName: "Claude",
        deviceId: "123456789",
        deviceName: "Office Mac",
        scope: { view: true, control: true, files: false, run: false },
        pid: 4242,
        startedMs: now,
        lastMs: now,
        lastAction: "click",
        actions: 3,
      }),
    );
    await page.getByText("Claude is driving Office Mac").first().waitFor({ timeout: BUSY_MS });
    await page.screenshot({ path: join(ARTIFACTS, "pages-agents-live.png"), fullPage: true });
    await page.getByTestId("agent-stop").click();
    await page.getByText("Asked Claude to stop.").waitFor();
    assert.ok(existsSync(join(agents, "stop", "sess-1")));
    await page.getByTestId("agents-stop-all").click();
    await page.getByText("Asked every agent to stop.").waitFor();
    assert.ok(existsSync(join(agents, "stop", "ALL")));
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });
});

// The service behind accounts and the page's AI client at an address of its
// own (TR_RDV_URL), beside the rendezvous service: the page's policy lets
// its AI client reach it, and an address the policy does not allow is
// refused in words that say so. Home's refusals, a rendezvous service that
// does not answer among them, and a password file another program holds are
// said in the page's language.
describe("the AI service at an address of its own", { timeout: 300_000, skip: !real }, () => {
  /** @type {any} */ let rdv;
  /** @type {any} */ let ai;
  /** @type {any} */ let target;
  /** @type {any} */ let browser;

  before(async () => {
    [rdv, ai] = await Promise.all([startRdv(), startRdv()]);
    target = await startTarget({ env: { TR_RDV: rdv.url, TR_RDV_URL: ai.url } });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
    await Promise.all([rdv?.close(), ai?.close()]);
  });

  it("a recording's summary is asked of it through the page's policy; an address the policy does not allow says it refused, in English and 中文", async () => {
    const sessionId = "s-own-ai";
    const started = await invoke(target, "record_start", {
      req: { sessionId, deviceId: "987654321", deviceName: "Own AI Desk", codec: "h264", width: 1280, height: 720, mandatory: false },
    });
    assert.equal(started.ok, true, JSON.stringify(started));
    assert.equal((await invoke(target, "record_mark", { sessionId, kind: "note", label: "printer fixed" })).ok, true);
    assert.equal((await invoke(target, "record_stop", { sessionId, sessionEnded: true })).ok, true);

    const w = await openPage(browser, target, "?window=main&screen=recordings");
    const { page } = w;
    const row = page.locator(".recordings li", { hasText: "Own AI Desk" });
    await row.getByTestId("recording-summary").click();
    await row.getByTestId("summary-make").click();
    await row.getByTestId("summary-text").waitFor({ timeout: BUSY_MS });
    const stats = await (await fetch(`${ai.url}/test/stats`)).json();
    assert.equal(stats.counts["/v1/ai/summary"], 1, JSON.stringify(stats.counts));
    assert.deepEqual(await w.cspViolations(), []);
    await row.screenshot({ path: join(ARTIFACTS, "pages-own-ai-summary.png") });

    // An address chosen on the page that the policy does not name.
    const elsewhere = "http://127.0.0.1:9";
    for (const [lang, said] of [
      ["en", `This page's content security policy refused the request to the AI service at ${elsewhere}.`],
      ["zh", `本页面的内容安全策略拒绝了发往 ${elsewhere} 的 AI 服务请求。`],
    ]) {
      await page.evaluate((base) => localStorage.setItem("tr.ai.base", base), elsewhere);
      await page.goto(target.url(`?window=main&screen=recordings&lang=${lang}`));
      await row.getByTestId("recording-summary").click();
      await row.getByTestId("summary-make").click();
      await row.getByTestId("summary-panel").getByRole("alert").filter({ hasText: said }).waitFor({ timeout: BUSY_MS });
      await row.screenshot({ path: join(ARTIFACTS, `pages-ai-refused-by-policy-${lang}.png`) });
    }
    await page.evaluate(() => localStorage.removeItem("tr.ai.base"));
    await page.close();
  });

  it("Home's refusal of an ID and code is in the page's language", async () => {
    for (const [lang, said] of [
      ["en", "That ID and code do not match. Check the code on the other computer; codes change every 10 minutes."],
      ["zh", "ID 与验证码不匹配。请核对另一台电脑上的验证码；验证码每 10 分钟更换一次。"],
    ]) {
      const w = await openPage(browser, target, `?window=main&screen=home&lang=${lang}`);
      const { page } = w;
      await page.locator("input[name=deviceId]").fill("111 111 111");
      await page.locator("input[name=secret]").fill("ABC-123");
      await page.locator("form.connect-card button[type=submit]").click();
      const refusal = page.locator("form.connect-card [role=alert]");
      await refusal.waitFor({ timeout: BUSY_MS });
      assert.equal(await refusal.innerText(), said);
      await page.locator("form.connect-card").screenshot({ path: join(ARTIFACTS, `pages-home-refused-${lang}.png`) });
      assert.deepEqual(w.problems, [], "console errors");
      await page.close();
    }
  });

  // The service frozen (stopped where it stands: it takes the connection and
  // says nothing) or dripping its answer a byte at a time: Connect says the
  // service did not answer, in the page's words and language, within the
  // connect's own time (the client's time-out is 40 s); the library's text
  // is there only under Details.
  it("Connect to a rendezvous service that is frozen or drips its answer says so in words, in English and 中文, within the connect's time", async () => {
    const said = {
      en: "The rendezvous service did not answer.",
      zh: "会合服务没有响应。",
    };
    for (const how of ["frozen", "dripping"]) {
      for (const lang of /** @type {const} */ (["en", "zh"])) {
        const w = await openPage(browser, target, `?window=main&screen=home&lang=${lang}`);
        const { page } = w;
        await page
          .getByTestId("device-id")
          .filter({ hasText: /\d{3} \d{3} \d{3}/ })
          .waitFor({ timeout: BUSY_MS });
        await page.locator("input[name=deviceId]").fill("111 111 111");
        await page.locator("input[name=secret]").fill("ABC-123");
        if (how === "frozen") rdv.freeze();
        else await rdv.answering("drip");
        try {
          const t0 = Date.now();
          await page.locator("form.connect-card button[type=submit]").click();
          const alert = page.locator("form.connect-card [role=alert]");
          await alert.waitFor({ timeout: BUSY_MS });
          const took = Date.now() - t0;
          assert.equal(await alert.innerText(), said[lang], `${how}, ${lang}`);
          assert.ok(took < 30_000, `${how}, ${lang}: said after ${took} ms, at the client's time-out`);
          const card = page.locator("form.connect-card");
          assert.doesNotMatch(await card.innerText(), /Operation|timed out|milliseconds|Empty reply/, `${how}, ${lang}`);
          await card.screenshot({ path: join(ARTIFACTS, `pages-home-rdv-${how}-${lang}.png`) });
          // The technical text, for whoever asks for it.
          await card.getByTestId("error-details").locator("summary").click();
          assert.match(await card.getByTestId("error-details").innerText(), /Operation (timed out|too slow)/);
          await card.screenshot({ path: join(ARTIFACTS, `pages-home-rdv-${how}-${lang}-details.png`) });
        } finally {
          if (how === "frozen") rdv.freeze(false);
          else await rdv.answering("normal");
        }
        assert.deepEqual(w.problems, [], "console errors");
        await page.close();
      }
    }
  });

  // Another program keeps the password file's lock: the password is not
  // set, and Security says so in words (no path, no system error), in the
  // page's language; once the file is free the same password is set.
  it("Setting the device password while another program holds the password file says so in words, in English and 中文", async (t) => {
    const state = await until(async () => {
      const s = (await invoke(target, "unattended_get_state")).value;
      return s.keyStore ? s : null;
    }, "the store of secrets chosen");
    if (state.keyStore !== "file") return t.skip("secrets go to a keyring here, not to the file");
    const said = {
      en: "Another program is using the password file. Nothing was changed; try again in a moment.",
      zh: "另一个程序正在使用密码文件。没有做任何更改；请稍后重试。",
    };
    mkdirSync(join(state.keyFile, ".."), { recursive: true, mode: 0o700 });
    // --no-fork: the holder is this one process, and ends with it.
    const holder = spawn("flock", ["--no-fork", `${state.keyFile}.lock`, "sleep", "600"], { stdio: "ignore" });
    try {
      for (const lang of /** @type {const} */ (["en", "zh"])) {
        const w = await openPage(browser, target, `?window=main&screen=settings&lang=${lang}`);
        const { page } = w;
        const section = page.getByTestId("security-settings");
        await section.locator("input[type=password]").fill("lock-Held-Password-9");
        await section.locator("button[type=submit]").click();
        const alert = section.getByRole("alert");
        await alert.waitFor({ timeout: BUSY_MS });
        assert.equal(await alert.innerText(), said[lang]);
        await section.screenshot({ path: join(ARTIFACTS, `pages-security-file-busy-${lang}.png`) });
        assert.equal((await invoke(target, "unattended_get_state")).value.passwordSet, state.passwordSet, "nothing changed");
        await page.close();
      }
    } finally {
      holder.kill("SIGTERM");
    }
    await new Promise((r) => holder.once("exit", r));
    const w = await openPage(browser, target, "?window=main&screen=settings");
    const section = w.page.getByTestId("security-settings");
    await section.locator("input[type=password]").fill("lock-Held-Password-9");
    await section.locator("button[type=submit]").click();
    await section.getByText("A device password is set.").waitFor({ timeout: BUSY_MS });
    await w.page.close();
  });
});

// The account stand-in at its own address (TR_RDV_URL) is the service behind
// the page's AI client as well: it answers across origins as the service
// must, so a recording's summary is made there. A service that answers
// without cross-origin headers has its answers kept from the page by the
// browser, and the page says that, not that nothing answered.
describe("the AI client against the account stand-in at its own address", { timeout: 300_000, skip: !real }, () => {
  /** @type {any} */ let service;
  /** @type {import("node:http").Server} */ let bare;
  /** @type {string} */ let bareUrl;
  /** @type {any} */ let target;
  /** @type {any} */ let refusing;
  /** @type {any} */ let browser;

  before(async () => {
    service = await startAcctService();
    bare = createServer((_req, res) => {
      res.writeHead(200, { "content-type": "application/json" });
      res.end("{}");
    });
    await new Promise((r) => bare.listen(0, "127.0.0.1", () => r(undefined)));
    bareUrl = `http://127.0.0.1:${/** @type {import("node:net").AddressInfo} */ (bare.address()).port}`;
    [target, refusing] = await Promise.all([
      startTarget({ env: { TR_RDV_URL: service.base } }),
      startTarget({ env: { TR_RDV_URL: bareUrl } }),
    ]);
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await Promise.all([target?.close(), refusing?.close()]);
    await service?.close();
    await new Promise((r) => (bare ? bare.close(() => r(undefined)) : r(undefined)));
  });

  // A recording of `name` on `program`, its row on the Recordings page, and
  // its summary asked for.
  async function askSummary(program, name, lang) {
    const sessionId = `s-${name.replace(/\W/g, "")}-${lang}`;
    const started = await invoke(program, "record_start", {
      req: { sessionId, deviceId: "987654321", deviceName: name, codec: "h264", width: 1280, height: 720, mandatory: false },
    });
    assert.equal(started.ok, true, JSON.stringify(started));
    assert.equal((await invoke(program, "record_stop", { sessionId, sessionEnded: true })).ok, true);
    const w = await openPage(browser, program, `?window=main&screen=recordings&lang=${lang}`);
    const row = w.page.locator(".recordings li", { hasText: name });
    await row.getByTestId("recording-summary").click();
    await row.getByTestId("summary-make").click();
    return { w, row };
  }

  it("a recording's summary is asked of it and made, with nothing refused by the page or the browser", async () => {
    const { w, row } = await askSummary(target, "Account AI Desk", "en");
    await row
      .getByTestId("summary-text")
      .filter({ hasText: /^Stand-in summary of \d+ messages\.$/ })
      .waitFor({ timeout: BUSY_MS });
    assert.deepEqual(await w.cspViolations(), []);
    assert.deepEqual(w.problems, [], "the browser refused nothing");
    await row.screenshot({ path: join(ARTIFACTS, "pages-acct-ai-summary.png") });
    await w.page.close();
  });

  it("a service without cross-origin headers is said to have its answer kept from the page by the browser, in English and 中文", async () => {
    for (const [lang, said] of [
      [
        "en",
        `The AI service at ${bareUrl} answered, but the browser kept its answer from this page: the service sends no cross-origin headers (Access-Control-Allow-Origin).`,
      ],
      ["zh", `位于 ${bareUrl} 的 AI 服务有回应，但浏览器没有把回答交给本页面：该服务没有发送跨源标头（Access-Control-Allow-Origin）。`],
    ]) {
      const { w, row } = await askSummary(refusing, `No Headers Desk ${lang}`, lang);
      await row.getByTestId("summary-panel").getByRole("alert").filter({ hasText: said }).waitFor({ timeout: BUSY_MS });
      assert.deepEqual(await w.cspViolations(), [], "the page's own policy let it through");
      await row.screenshot({ path: join(ARTIFACTS, `pages-ai-refused-by-browser-${lang}.png`) });
      await w.page.close();
    }
  });
});

// The AI service frozen where it stands (it takes the question and says
// nothing): the connection doctor's question ends with "No answer" and why,
// within the bound (made short here through the page's "tr.ai.limitMs"),
// and Diagnose is busy meanwhile.
describe("a question to a frozen AI service", { timeout: 300_000, skip: !real }, () => {
  /** @type {any} */ let broken;
  /** @type {string} */ let frozen;
  /** @type {any} */ let target;
  /** @type {any} */ let browser;

  before(async () => {
    broken = await startBrokenServices();
    frozen = broken.services.find((/** @type {any} */ s) => s.what === "frozen").address;
    target = await startTarget({ env: { TR_RDV_URL: frozen } });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
    await broken?.close();
  });

  it("ends with No answer within the bound, Diagnose busy until then, in English and 中文", async () => {
    const said = {
      en: {
        live: "Live",
        diagnose: "Diagnose",
        busy: "Working…",
        failed: `No answer: The AI service at ${frozen} did not answer within 3 s.`,
      },
      zh: { live: "已连接", diagnose: "诊断", busy: "处理中…", failed: `没有回答：位于 ${frozen} 的 AI 服务在 3 秒内没有回答。` },
    };
    for (const lang of /** @type {const} */ (["en", "zh"])) {
      const t = said[lang];
      const w = await openPage(browser, target, `?window=main&screen=home&lang=${lang}`);
      const { page } = w;
      await page.evaluate(() => localStorage.setItem("tr.ai.limitMs", "3000"));
      await page.goto(target.url(`?window=main&screen=session&lang=${lang}`));
      await page.locator(".session:not([hidden]) [data-testid=session-phase]").filter({ hasText: t.live }).waitFor({ timeout: BUSY_MS });
      const panel = page.getByTestId("ai-doctor");
      await clickToolbarItem(page, "ai.doctor");
      await panel.waitFor({ timeout: BUSY_MS });
      await panel.getByRole("button", { name: t.diagnose }).click();
      const button = panel.locator("form button[type=submit]");
      assert.equal(await button.innerText(), t.busy);
      assert.equal(await button.isDisabled(), true);
      const failed = panel.locator("[data-testid=ai-log] li.ai-user").last().getByTestId("ai-failed");
      await failed.waitFor({ timeout: BUSY_MS });
      assert.equal(await failed.innerText(), t.failed);
      await panel.getByRole("button", { name: t.diagnose }).waitFor();
      assert.equal(await button.isDisabled(), false);
      await page.screenshot({ path: join(ARTIFACTS, `pages-ai-doctor-frozen-${lang}.png`) });
      await page.evaluate(() => localStorage.removeItem("tr.ai.limitMs"));
      // What the browser says of the requests given up, and nothing else.
      assert.deepEqual(
        w.problems.filter((p) => !/ERR_ABORTED|aborted/i.test(p)),
        [],
        "console errors",
      );
      await page.close();
    }
  });
});

// A rendezvous service this computer has never reached, each way it can
// fail (nothing listens, no such name, a portal's page answers, it takes the
// call and says nothing): before the first registration Home's identity card
// and Connect say which, in the words they use after one, in the page's
// language, with the library's text only under Details.
describe("a rendezvous service never reached", { timeout: 300_000, skip: !real }, () => {
  /** @type {any} */ let broken;
  /** @type {any} */ let browser;

  before(async () => {
    broken = await startProgramsAtBrokenServices("TR_RDV");
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await broken?.close();
  });

  it("Home and Connect say why for each, in English and 中文", async () => {
    await broken.inBothLanguages(
      async (
        /** @type {any} */ { what, target },
        /** @type {"en" | "zh"} */ lang,
        /** @type {string} */ said,
        /** @type {string} */ name,
      ) => {
        const w = await openPage(browser, target, `?window=main&screen=home&lang=${lang}`);
        const { page } = w;
        const identity = page.locator(".identity-card");
        await identity.getByTestId("rdv-failure").filter({ hasText: said }).waitFor({ timeout: BUSY_MS });
        assert.equal(await identity.getByTestId("rdv-failure").innerText(), said, `${what}, ${lang}`);
        assert.equal(await identity.getByTestId("error-details").count(), 1, `${what}, ${lang}: Details`);
        await identity.screenshot({ path: join(ARTIFACTS, `pages-rdv-never-reached-${name}.png`) });

        const form = page.locator("form.connect-card");
        await form.locator("input[name=deviceId]").fill("111 111 111");
        await form.locator("input[name=secret]").fill("ABC-123");
        await form.locator("button[type=submit]").click();
        const alert = form.locator("[role=alert]");
        await alert.waitFor({ timeout: BUSY_MS });
        assert.equal(await alert.innerText(), said, `${what}, ${lang}: Connect`);
        const details = form.getByTestId("error-details");
        await details.locator("summary").click();
        const technical = await details.locator("p").innerText();
        assert.ok(technical.length > 0 && !technical.includes(said), `${what}, ${lang}: ${technical}`);
        await form.screenshot({ path: join(ARTIFACTS, `pages-rdv-never-reached-connect-${name}.png`) });
        assert.deepEqual(w.problems, [], `${what}, ${lang}: console errors`);
        await page.close();
      },
    );
  });
});
