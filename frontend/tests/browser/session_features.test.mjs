// Session features against the bridge stand-in, as a person uses them: notes
// on the computer of a session (kept across a reload), the Devices page's
// Copy device ID, the quality panel's detected content following the
// session's statistics, and Cancel while a connect waits for the other
// person's answer. Against the real program (TR_APP_BIN) only the detected
// content runs, from the figures the program reports of its moving pattern.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  BUSY_MS,
  ARTIFACTS,
  clickToolbarItem,
  invoke,
  startBrowser,
  startTarget,
  targetAndBrowser,
  until,
  watchedPage,
  identityOf,
} from "./harness.mjs";

const REAL = !!process.env.TR_APP_BIN;

// An AI service on loopback that takes every request and answers only when
// the test lets it (`release`), or never: a service frozen where it stands.
// It answers the page from its own origin, with the cross-origin headers.
async function startHeldAiService() {
  /** @type {(() => void)[]} */
  const held = [];
  let asked = 0;
  const cors = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Expose-Headers": "date",
    "Access-Control-Allow-Methods": "GET, POST",
    "Access-Control-Allow-Headers": "content-type, x-tr-device, x-tr-ts, x-tr-sig",
  };
  const server = createServer((req, res) => {
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      return res.end();
    }
    const path = new URL(req.url ?? "/", "http://x").pathname;
    const answer = () => {
      if (res.destroyed) return;
      const body =
        path === "/healthz"
          ? "ok"
          : path === "/v1/register"
            ? JSON.stringify({ device_id: 700000002 })
            : JSON.stringify({ response: { choices: [{ message: { content: "The link is fine: nothing limits it." } }] } });
      res.writeHead(200, { ...cors, "Content-Type": path === "/healthz" ? "text/plain" : "application/json" });
      res.end(body);
    };
    req.resume();
    asked++;
    held.push(answer);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", () => r(undefined)));
  const port = /** @type {import("node:net").AddressInfo} */ (server.address()).port;
  return {
    base: `http://127.0.0.1:${port}`,
    asked: () => asked,
    // Answers everything taken so far, and from now on at once.
    release() {
      held.push = (f) => (f(), 0);
      for (const f of held.splice(0)) f();
    },
    // No new connection first, then those held: a request held after its
    // connection was counted would keep the server open for good.
    close: () => {
      const closed = new Promise((r) => server.close(() => r(undefined)));
      server.closeAllConnections();
      return closed;
    },
  };
}
const STANDIN_ONLY = REAL && "needs the stand-in's devices, events and held connects";
const ASKING = "735201846";
const DEVICES = [
  { id: "482913657", name: "test-desk", os: "linux", online: true, lastSeenAt: Date.now(), latencyMs: 1, unattended: false },
  { id: ASKING, name: "Front office", os: "windows", online: true, lastSeenAt: Date.now(), latencyMs: 12, unattended: false },
];

describe("session features against the stand-in", { timeout: 300_000 }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  /** @type {any} */ let w;

  const shot = (name) => w.page.screenshot({ path: join(ARTIFACTS, `features-${name}.png`) });

  async function openSession() {
    await w.page.goto(target.url("?window=main&screen=session"));
    await w.page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
    return /** @type {string} */ (await w.page.locator("section.session[data-session]").first().getAttribute("data-session"));
  }

  async function openPanel(id, testid) {
    const panel = w.page.getByTestId(testid);
    if (!(await panel.isVisible().catch(() => false))) await clickToolbarItem(w.page, id);
    await panel.waitFor({ timeout: BUSY_MS });
    return panel;
  }

  before(async () => {
    target = await startTarget({ devices: DEVICES, asking: [ASKING] });
    browser = await startBrowser();
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: target.base });
    w = await watchedPage(browser.context);
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  it(
    "Session notes: written in the panel, kept on this computer, there again in the next session with that computer",
    { skip: STANDIN_ONLY },
    async () => {
      await openSession();
      const panel = await openPanel("example.notes", "notes-panel");
      assert.match((await panel.textContent()) ?? "", /Notes on test-desk \(482 913 657\)/);
      await panel.getByRole("textbox").fill("Printer driver updated.\nAsk about the VPN.");
      await panel.getByText("Kept on this computer only").waitFor();
      await shot("notes");
      // A new session with the same computer after a reload.
      await openSession();
      const again = await openPanel("example.notes", "notes-panel");
      assert.equal(await again.getByRole("textbox").inputValue(), "Printer driver updated.\nAsk about the VPN.");
      const stored = JSON.parse((await w.page.evaluate(() => localStorage.getItem("tr.example.notes.v1"))) ?? "{}");
      assert.deepEqual(stored, { 482913657: "Printer driver updated.\nAsk about the VPN." });
      await again.getByRole("button", { name: "Clear" }).click();
      assert.equal(await again.getByRole("textbox").inputValue(), "");
      assert.equal(await w.page.evaluate(() => localStorage.getItem("tr.example.notes.v1")), "{}");
    },
  );

  it("Copy device ID on the Devices page puts that computer's ID on the clipboard", { skip: STANDIN_ONLY }, async () => {
    await w.page.goto(target.url("?window=main&screen=devices"));
    const row = w.page.locator(".device-row").filter({ hasText: "Front office" });
    await row.getByRole("button", { name: "Copy device ID" }).click();
    await w.page.getByText("Device ID 735 201 846 copied").waitFor({ timeout: BUSY_MS });
    assert.equal(await w.page.evaluate(() => navigator.clipboard.readText()), "735 201 846");
    await shot("copy-device-id");
  });

  it("the quality panel's detected content follows the moving share the session reports", { skip: STANDIN_ONLY }, async () => {
    const sessionId = await openSession();
    const panel = await openPanel("quality.panel", "quality-panel");
    const content = panel.getByTestId("detected-content");
    await until(async () => (await content.getAttribute("data-moving")) === "0.02", "the stand-in's first statistics");
    assert.equal(await content.textContent(), "Text / static UI");
    const stats = (more) =>
      target.standin.emit("session://stats", { sessionId, at: Date.now(), rttMs: 0.4, fps: 60, bitrateKbps: 12000, lossPct: 0, ...more });
    // A video starts playing on a 120 Hz display streamed as 4:4:4.
    stats({ movingShare: 0.6, refreshHz: 120, chroma: "c444" });
    await content.filter({ hasText: "Motion" }).waitFor({ timeout: BUSY_MS });
    assert.match((await panel.getByTestId("encoder-plan").textContent()) ?? "", /^4:2:0 · 120 fps · QP 20–46 · scale 1 · sharpen 2$/);
    await shot("quality-motion");
    // It stops: text again, and the stream's 4:4:4 is kept for it.
    stats({ movingShare: 0.05, refreshHz: 120, chroma: "c444" });
    await content.filter({ hasText: "Text / static UI" }).waitFor({ timeout: BUSY_MS });
    assert.match((await panel.getByTestId("encoder-plan").textContent()) ?? "", /^4:4:4 · 120 fps · QP 16–38/);
  });

  it("Cancel while the other person is asked gives the connect up in the program and says so", { skip: STANDIN_ONLY }, async () => {
    await w.page.goto(target.url("?window=main&screen=home"));
    const form = w.page.locator("form.connect-card");
    await form.locator("input[name=deviceId]").fill(ASKING);
    await form.locator("input[name=secret]").fill("FRO-123");
    await form.getByRole("button", { name: "Connect" }).click();
    await form.getByTestId("awaiting-answer").waitFor({ timeout: BUSY_MS });
    await shot("connect-waiting");
    const from = target.standin.calls.length;
    await form.getByRole("button", { name: "Cancel" }).click();
    await form.getByTestId("connect-cancelled").filter({ hasText: "The connection was cancelled." }).waitFor({ timeout: BUSY_MS });
    const connect = target.standin.calls.filter((c) => c.cmd === "connect").at(-1);
    assert.match(connect.args.req.connectId, /^connect-[0-9a-f]{16}$/);
    await until(() => target.standin.calls.slice(from).some((c) => c.cmd === "end_session"), "the cancel reached the program");
    assert.deepEqual(
      target.standin.calls
        .slice(from)
        .filter((c) => c.cmd === "end_session")
        .map((c) => c.args),
      [{ sessionId: connect.args.req.connectId }],
    );
    assert.equal(target.standin.state.held.size, 0, "the connect is no longer held");
    // Nothing is shown as a failure, and what was typed stays for another try.
    assert.equal(await form.getByRole("alert").count(), 0);
    assert.equal(await form.locator("input[name=secret]").inputValue(), "FRO-123");
    assert.equal(await form.getByRole("button", { name: "Connect" }).isEnabled(), true);
    await shot("connect-cancelled");
  });

  it("the program's moving test pattern is detected as motion, from the share the program reports", { skip: !REAL }, async () => {
    await openSession();
    const panel = await openPanel("quality.panel", "quality-panel");
    const content = panel.getByTestId("detected-content");
    // The pattern moves in every frame: most of the picture changes.
    await until(async () => Number(await content.getAttribute("data-moving")) > 0.25, "the program's figures");
    assert.equal(await content.textContent(), "Motion");
    assert.match((await panel.getByTestId("encoder-plan").textContent()) ?? "", /^4:[24]:[04] · \d+ fps · QP 20–46/);
    await shot("quality-program");
  });

  it("no internal names: the palette's quality presets, the camera's permission, the gaming profile", async () => {
    await openSession();
    await w.page.keyboard.press("Control+K");
    const palette = w.page.getByTestId("palette");
    await palette.locator("input").fill("quality");
    const titles = (await palette.getByRole("option").allInnerTexts()).map((x) => x.trim()).filter((x) => x.startsWith("Quality:"));
    assert.deepEqual(titles.sort(), ["Quality: Balanced", "Quality: Quality", "Quality: Speed", "Quality: Text"]);
    await w.page.keyboard.press("Escape");
    const devices = await openPanel("devices.panel", "devices-panel");
    const permission = (await devices.getByText(/^Permission: /).innerText()).trim();
    assert.ok(!/_|not_determined|authorized/.test(permission), permission);
    assert.match(permission, /^Permission: (granted|denied|restricted|not known)/);
    const gaming = await openPanel("gaming.panel", "gaming-panel");
    const profile = (await gaming.getByTestId("gaming-profile").innerText()).trim();
    assert.match(profile, /^\d+ fps · (newest frame at each refresh|shown as soon as decoded) · [24] slices · display wait \d+ µs$/);
    await shot("internal-names");
  });

  it("the audio panel's two mute buttons say whose sound each one mutes", async () => {
    await openSession();
    const audio = await openPanel("audio.panel", "audio-panel");
    const names = await audio
      .getByRole("button")
      .evaluateAll((els) => els.map((e) => e.getAttribute("aria-label") || (e.textContent ?? "").trim()));
    assert.deepEqual(
      names.filter((n, i) => names.indexOf(n) !== i),
      [],
      `buttons of one name: ${names.join(" | ")}`,
    );
    for (const name of ["Mute the other computer's sound", "Mute the microphone"])
      assert.equal(await audio.getByRole("button", { name, exact: true }).count(), 1, name);
    await shot("audio-names");
  });

  it("a session the page hears of only after it went live is shown live", { skip: STANDIN_ONLY }, async () => {
    target.standin.state.connectAnswerLateMs = 1500;
    try {
      await openSession();
    } finally {
      target.standin.state.connectAnswerLateMs = 0;
    }
  });

  it(
    "a session that stops answering before its first picture shows one overlay, not the connecting one under it",
    { skip: STANDIN_ONLY },
    async () => {
      target.standin.state.holdVideo = true;
      try {
        const sessionId = await openSession();
        const stage = w.page.locator(".session:not([hidden]) [data-testid=stage]");
        await stage.getByTestId("stage-placeholder").waitFor();
        target.standin.emit("session://state", { sessionId, phase: "reconnecting", reason: "The other computer stopped answering" });
        const quiet = stage.getByTestId("session-quiet");
        await quiet.waitFor();
        assert.equal(await stage.getByTestId("stage-placeholder").count(), 0, "the connecting layer is drawn under the quiet one");
        assert.equal(await stage.getByRole("button", { name: "Cancel" }).count(), 0);
        await shot("quiet-one-overlay");
        // Answering again, it is back to the one layer of a session before its picture.
        target.standin.emit("session://state", { sessionId, phase: "live" });
        await quiet.waitFor({ state: "detached" });
        await stage.getByTestId("stage-placeholder").waitFor();
      } finally {
        target.standin.state.holdVideo = false;
      }
    },
  );

  it("at 1280 × 860 every side panel fits its width, in English and 中文: nothing runs past its edge or scrolls it sideways", async () => {
    const panels = ["quality.panel", "displays.panel", "audio.panel", "gaming.panel", "latency.panel", "mesh.panel", "devices.panel"];
    await w.page.setViewportSize({ width: 1280, height: 860 });
    try {
      const over = {};
      for (const [lang, live] of [
        ["en", "Live"],
        ["zh", "已连接"],
      ]) {
        await w.page.goto(target.url(`?window=main&screen=session&lang=${lang}`));
        await w.page.locator(".session:not([hidden]) [data-testid=session-phase]").filter({ hasText: live }).waitFor();
        for (const id of panels) {
          await clickToolbarItem(w.page, id);
          const panel = w.page.locator(`aside[data-panel="${id}"]`);
          await panel.waitFor();
          // What lies past the panel's left or right edge, and how far the panel scrolls sideways.
          const seen = await panel.evaluate((el) => {
            const box = el.getBoundingClientRect();
            const past = [];
            for (const e of el.querySelectorAll("*")) {
              const r = e.getBoundingClientRect();
              if (r.width === 0 || !e.checkVisibility()) continue;
              if (r.right > box.right + 0.5 || r.left < box.left - 0.5)
                past.push(`${e.outerHTML.slice(0, 80)} at ${Math.round(r.left)}–${Math.round(r.right)}`);
            }
            return { sideways: el.scrollWidth - el.clientWidth, past, edges: `${Math.round(box.left)}–${Math.round(box.right)}` };
          });
          if (seen.sideways > 0 || seen.past.length > 0) over[`${lang} ${id}`] = seen;
          if (id === "audio.panel") await panel.screenshot({ path: join(ARTIFACTS, `features-audio-1280-${lang}.png`) });
        }
      }
      assert.deepEqual(over, {}, "panels wider than their place");
    } finally {
      await w.page.setViewportSize({ width: 1180, height: 780 });
    }
  });

  it("an ended session's tab says when it ended, so that ended tabs of one computer differ, in English and 中文", async () => {
    const { deviceId, oneTimeCode } = await identityOf(target);
    await w.page.goto(target.url("?window=main&screen=home"));
    const tabs = w.page.locator(".tabbar .tab[data-session]");
    let lastEnd = 0;
    for (let n = 1; n <= 2; n++) {
      const form = w.page.locator("form.connect-card");
      await w.page.locator(".tabbar [role=tab]").first().click();
      await form.locator("input[name=deviceId]").fill(deviceId);
      await form.locator("input[name=secret]").fill(oneTimeCode);
      await form.getByRole("button", { name: "Connect" }).click();
      await w.page.locator(".session:not([hidden]) [data-testid=session-phase]").filter({ hasText: "Live" }).waitFor();
      const sessionId = await tabs.nth(n - 1).getAttribute("data-session");
      // A person ends the next one at least a second later: ended from
      // outside this page, as when the other computer ends it.
      await until(() => Math.floor(Date.now() / 1000) > lastEnd, "the next second");
      await invoke(target, "end_session", { sessionId });
      await tabs
        .nth(n - 1)
        .getByTestId("tab-ended")
        .waitFor();
      lastEnd = Math.floor(Date.now() / 1000);
    }
    assert.equal(await tabs.count(), 2);
    const names = await tabs.evaluateAll((els) => els.map((e) => e.querySelector("span:not(.phase-dot)")?.textContent));
    assert.equal(names[0], names[1], "both tabs are of one computer");
    const said = await tabs.getByTestId("tab-ended").allInnerTexts();
    for (const text of said) assert.match(text, /^ended \d\d:\d\d(:\d\d)?$/);
    assert.notEqual(said[0], said[1], "the two ended tabs read the same");
    assert.equal(await tabs.first().getByRole("button", { name: "Close tab" }).count(), 1, "an ended tab's button only closes it");
    // The × is a control of its own beside the tab, not inside it: Tab reaches it.
    const close = tabs.first().getByRole("button", { name: "Close tab" });
    assert.equal(await close.evaluate((el) => el.parentElement?.closest("button, [role=tab]") ?? null), null, "the × is inside the tab");
    await tabs.first().getByRole("tab").focus();
    await w.page.keyboard.press("Tab");
    assert.equal(await close.evaluate((el) => el === document.activeElement), true, "Tab does not reach the ×");
    await w.page.locator(".tabbar").screenshot({ path: join(ARTIFACTS, "features-ended-tabs.png") });
    await w.page.keyboard.press("Control+K");
    await w.page.getByRole("option", { name: "Switch language to 中文" }).click();
    await tabs.first().getByTestId("tab-ended").filter({ hasText: "已结束" }).waitFor();
    for (const text of await tabs.getByTestId("tab-ended").allInnerTexts()) assert.match(text, /^\d\d:\d\d(:\d\d)? 已结束$/);
    assert.equal(await tabs.first().getByRole("button", { name: "关闭标签页" }).count(), 1);
    await w.page.locator(".tabbar").screenshot({ path: join(ARTIFACTS, "features-ended-tabs-zh.png") });
    await w.page.keyboard.press("Control+K");
    await w.page.getByRole("option", { name: "将语言切换为 English" }).click();
    await tabs.first().getByTestId("tab-ended").filter({ hasText: "ended" }).waitFor();
  });

  it(
    "the Tovak AI page names each session by its computer and time, never by an id, in English and 中文",
    { skip: !REAL && "needs the program's own sessions" },
    async () => {
      // The sessions of the test above, as this computer viewed them and as it hosted them.
      const { deviceName } = await identityOf(target);
      for (const [lang, loopback] of [
        ["en", `${deviceName} (loopback)`],
        ["zh", `${deviceName}（本机环回）`],
      ]) {
        await w.page.goto(target.url(`?window=main&screen=ai&lang=${lang}`));
        const rows = w.page.locator("[data-testid=ai-summaries] .ai-sessions li");
        await rows.first().waitFor();
        const titles = await rows.locator(".row-title").allInnerTexts();
        assert.ok(titles.length >= 2, `sessions listed: ${titles.join(" | ")}`);
        for (const title of titles) assert.ok([deviceName, loopback].includes(title), `a session named ${title}`);
        for (const when of await rows.locator(".row .muted").allInnerTexts())
          assert.match(when, lang === "en" ? /^\d+ \w{3} \d{4}, \d\d:\d\d(:\d\d)? · / : /^\d{4}年\d+月\d+日 \d\d:\d\d(:\d\d)? · /);
        await w.page.getByTestId("ai-summaries").screenshot({ path: join(ARTIFACTS, `features-ai-sessions-${lang}.png`) });
      }
    },
  );

  it(
    "the Displays panel of a computer with no screen says so in words, in English and 中文",
    { skip: !REAL && "needs the program" },
    async () => {
      // This program runs without a display: the host's screen is its test pattern.
      for (const [lang, said] of [
        ["en", "This computer has no screen to show (no X display)."],
        ["zh", "本电脑没有可显示的屏幕（没有 X 显示）。"],
      ]) {
        await w.page.goto(target.url(`?window=main&screen=session&lang=${lang}`));
        await w.page
          .locator(".session:not([hidden]) [data-testid=session-phase]")
          .filter({ hasText: lang === "en" ? "Live" : "已连接" })
          .waitFor();
        const panel = await openPanel("displays.panel", "displays-panel");
        await panel.getByTestId("unavailable").filter({ hasText: said }).waitFor();
        const text = await panel.innerText();
        // Nothing else says otherwise: no error number, no X server named as if there were one.
        assert.ok(!/xcb|cannot open|X server|X 服务器/.test(text), text);
        // Nor anything to choose, open, follow or hide on a screen there is not.
        assert.equal(await panel.locator(".arr-display").count(), 0, "a display tile");
        assert.equal(await panel.getByTestId("all-displays").count(), 0, "All displays");
        assert.equal(await panel.getByRole("button").count(), 0, text);
        assert.equal(await panel.getByRole("checkbox").count(), 0, text);
        assert.equal(await panel.getByRole("switch").count(), 0, text);
        await panel.screenshot({ path: join(ARTIFACTS, `features-displays-no-screen-${lang}.png`) });
      }
    },
  );

  it("a question to the connection doctor that failed says so beside it, in English and 中文", async () => {
    const before = w.problems.length;
    for (const [lang, failed] of [
      ["en", /^No answer: /],
      ["zh", /^没有回答：/],
    ]) {
      await w.page.goto(target.url(`?window=main&screen=session&lang=${lang}`));
      await w.page
        .locator(".session:not([hidden]) [data-testid=session-phase]")
        .filter({ hasText: lang === "en" ? "Live" : "已连接" })
        .waitFor();
      const panel = await openPanel("ai.doctor", "ai-doctor");
      await panel.getByRole("button", { name: lang === "en" ? "Diagnose" : "诊断" }).click();
      const question = panel.locator("[data-testid=ai-log] li.ai-user").last();
      const said = question.getByTestId("ai-failed");
      await said.waitFor();
      assert.match(await said.innerText(), /** @type {RegExp} */ (failed));
      assert.equal(await said.getAttribute("role"), "alert");
      await panel.screenshot({ path: join(ARTIFACTS, `features-ai-doctor-failed-${lang}.png`) });
    }
    // The refused request itself is what the browser reports; nothing else may be.
    const caused = w.problems.splice(before);
    assert.deepEqual(
      caused.filter((p) => !/status of 404 .*\/v1\/ai\/fast\)$/.test(p)),
      [],
    );
  });

  // What the page wrote earlier (the doctor's questions, why they got no
  // answer) is drawn in the language shown now, not the one it was made in.
  it("earlier questions to the doctor and why they failed follow a switch of language, both ways", { skip: STANDIN_ONLY }, async () => {
    const before = w.problems.length;
    // No language in the address: it would win over the one switched to.
    await w.page.goto(target.url("?window=main&screen=session"));
    await w.page.locator(".session:not([hidden]) [data-testid=session-phase]").filter({ hasText: "Live" }).waitFor();
    const panel = await openPanel("ai.doctor", "ai-doctor");
    const questions = panel.locator("[data-testid=ai-log] li.ai-user");
    for (let n = 1; n <= 2; n++) {
      await panel.getByRole("button", { name: "Diagnose" }).click();
      await until(async () => (await panel.getByTestId("ai-failed").count()) === n, `question ${n} answered with its failure`);
    }
    const said = {
      en: {
        asked: "What limits this connection, and what can I change?",
        failed: /^No answer: The AI service at http:\/\/127\.0\.0\.1:\d+ could not be reached\.$/,
      },
      zh: { asked: "是什么限制了这个连接？我可以改变什么？", failed: /^没有回答：无法连接位于 http:\/\/127\.0\.0\.1:\d+ 的 AI 服务。$/ },
    };
    for (const lang of /** @type {const} */ (["zh", "en"])) {
      await w.page.keyboard.press("Control+K");
      await w.page.getByRole("option", { name: lang === "zh" ? "Switch language to 中文" : "将语言切换为 English" }).click();
      await panel.getByRole("button", { name: lang === "zh" ? "诊断" : "Diagnose" }).waitFor();
      const failed = await panel.getByTestId("ai-failed").allInnerTexts();
      assert.equal(failed.length, 2);
      for (const f of failed) assert.match(f, said[lang].failed);
      for (const q of await questions.allInnerTexts()) assert.equal(q.split("\n")[0], said[lang].asked);
      await w.page.screenshot({ path: join(ARTIFACTS, `features-ai-doctor-after-switch-${lang}.png`) });
    }
    await w.page.evaluate(() => localStorage.removeItem("tr.locale"));
    const caused = w.problems.splice(before);
    assert.deepEqual(
      caused.filter((p) => !/status of 404 .*\/v1\/ai\/fast\)$/.test(p)),
      [],
    );
  });

  it(
    "the Tovak AI page records a session once: one that ended before the page, told again and again, adds nothing; rows alike show seconds",
    { skip: STANDIN_ONLY },
    async () => {
      // Tells the page the sessions' states until it has taken `n` more
      // frames naming `what`, and run what they set off. A page just loaded
      // may not be listening yet; the program says a state again while it
      // holds the session, so repeats are what a page meets anyway.
      const tell = async (states, what, n) => {
        const count = async () => (await w.seen()).split(what).length - 1;
        const goal = (await count()) + n;
        await until(async () => {
          if ((await count()) >= goal) return true;
          for (const state of states) target.standin.emit("session://state", state);
          return false;
        }, `the page hears ${what}`);
        await w.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      };
      await w.page.goto(target.url("?window=main&screen=ai"));
      await w.page.evaluate(() => localStorage.removeItem("tr.ai.timeline.v1"));
      await w.page.reload();
      await w.page.getByTestId("ai-summaries").waitFor();
      // The program repeats an ended session's state while it holds it.
      await tell(Array(4).fill({ sessionId: "ended-before", phase: "ended" }), '"sessionId":"ended-before","phase":"ended"', 4);
      assert.equal(await w.page.evaluate(() => localStorage.getItem("tr.ai.timeline.v1")), null, "an ended session was recorded anew");
      await w.page.getByText("No session summaries yet.").waitFor();

      // Two sessions of one computer begun in the same minute read apart by their seconds.
      const minute = new Date();
      minute.setSeconds(0, 0);
      const at = minute.getTime();
      const kept = [5, 35].map((s, i) => ({
        sessionId: `alike-${i}`,
        device: "vm",
        startedAt: at + s * 1000,
        endedAt: at + s * 1000 + 3000,
        events: [{ at: at + s * 1000, kind: "connect", text: "vm" }],
      }));
      for (const lang of ["en", "zh"]) {
        await w.page.evaluate((k) => localStorage.setItem("tr.ai.timeline.v1", JSON.stringify(k)), kept);
        await w.page.goto(target.url(`?window=main&screen=ai&lang=${lang}`));
        const when = w.page.getByTestId("ai-session-when");
        await when.first().waitFor();
        const texts = await when.allInnerTexts();
        assert.equal(new Set(texts).size, 2, texts.join(" | "));
        for (const t of texts)
          assert.match(
            t,
            lang === "en" ? /^\d+ \w{3} \d{4}, \d\d:\d\d:(05|35) · 1 events$/ : /^\d{4}年\d+月\d+日 \d\d:\d\d:(05|35) · 1 个事件$/,
          );
        // The page's reading of the program's repeated end adds nothing to them.
        await tell(
          ["alike-0", "alike-1"].map((sessionId) => ({ sessionId, phase: "ended" })),
          '"sessionId":"alike-1","phase":"ended"',
          1,
        );
        const after = JSON.parse(await w.page.evaluate(() => localStorage.getItem("tr.ai.timeline.v1") ?? "[]"));
        assert.deepEqual(after, kept, "the kept sessions changed");
        await w.page.getByTestId("ai-summaries").screenshot({ path: join(ARTIFACTS, `features-ai-alike-${lang}.png`) });
      }
      await w.page.evaluate(() => localStorage.removeItem("tr.ai.timeline.v1"));
    },
  );

  // A service that takes the question and says nothing: the doctor shows it
  // busy (also once its panel is opened again) until the answer comes; one
  // that never answers ends the question with why, within the bound (made
  // short here: the page keeps a test's bound in "tr.ai.limitMs").
  it(
    "a question to a silent AI service keeps Diagnose busy until it is answered, or ends with No answer within the bound, in English and 中文",
    { skip: STANDIN_ONLY },
    async () => {
      const said = {
        en: {
          diagnose: "Diagnose",
          busy: "Working…",
          live: "Live",
          failed: (base) => `No answer: The AI service at ${base} did not answer within 2 s.`,
        },
        zh: { diagnose: "诊断", busy: "处理中…", live: "已连接", failed: (base) => `没有回答：位于 ${base} 的 AI 服务在 2 秒内没有回答。` },
      };
      const before = w.problems.length;
      const doctorWith = async (/** @type {string} */ base, /** @type {"en" | "zh"} */ lang) => {
        target.standin.state.aiBase = base;
        await w.page.goto(target.url(`?window=main&screen=session&lang=${lang}`));
        await w.page.locator(".session:not([hidden]) [data-testid=session-phase]").filter({ hasText: said[lang].live }).waitFor();
        return openPanel("ai.doctor", "ai-doctor");
      };
      const button = (panel) => panel.locator("form button[type=submit]");
      const isBusy = async (panel, lang) => {
        assert.equal(await button(panel).innerText(), said[lang].busy);
        assert.equal(await button(panel).isDisabled(), true);
        assert.equal(await button(panel).getAttribute("aria-busy"), "true");
      };
      for (const lang of /** @type {const} */ (["en", "zh"])) {
        const held = await startHeldAiService();
        const frozen = await startHeldAiService();
        try {
          // Taken and held: busy, and still busy in the panel opened again.
          let panel = await doctorWith(held.base, lang);
          await panel.getByRole("button", { name: said[lang].diagnose }).click();
          await until(() => held.asked() > 0, "the question reached the service");
          await isBusy(panel, lang);
          await panel.screenshot({ path: join(ARTIFACTS, `features-ai-doctor-busy-${lang}.png`) });
          await clickToolbarItem(w.page, "ai.doctor");
          await panel.waitFor({ state: "detached" });
          panel = await openPanel("ai.doctor", "ai-doctor");
          await isBusy(panel, lang);
          held.release();
          await panel.locator("li.ai-assistant").filter({ hasText: "The link is fine: nothing limits it." }).waitFor();
          await panel.getByRole("button", { name: said[lang].diagnose }).waitFor();
          assert.equal(await button(panel).isDisabled(), false);

          // Frozen for good: the question ends with why, within the bound.
          await w.page.evaluate(() => localStorage.setItem("tr.ai.limitMs", "2000"));
          panel = await doctorWith(frozen.base, lang);
          await panel.getByRole("button", { name: said[lang].diagnose }).click();
          await until(() => frozen.asked() > 0, "the question reached the frozen service");
          await isBusy(panel, lang);
          const failed = panel.locator("[data-testid=ai-log] li.ai-user").last().getByTestId("ai-failed");
          await failed.waitFor();
          assert.equal(await failed.innerText(), said[lang].failed(frozen.base));
          await panel.getByRole("button", { name: said[lang].diagnose }).waitFor();
          assert.equal(await button(panel).isDisabled(), false);
          await panel.screenshot({ path: join(ARTIFACTS, `features-ai-doctor-no-answer-${lang}.png`) });
        } finally {
          await w.page.evaluate(() => localStorage.removeItem("tr.ai.limitMs"));
          target.standin.state.aiBase = null;
          await Promise.all([held.close(), frozen.close()]);
        }
      }
      assert.deepEqual(w.problems.splice(before), []);
    },
  );

  // The language switched while the session's tab is hidden: the bar is
  // right in the very frame that shows it again (measured in that frame,
  // before anything later could mend it), and its last control, End, is
  // inside the window then and once settled, at both sizes, both ways.
  it("the session bar is right in the first frame after a language switch while hidden, and inside the window, at 1280×860 and 1024×700", async () => {
    const before = w.problems.length;
    const where = () =>
      w.page.evaluate(() => {
        const head = /** @type {HTMLElement} */ (document.querySelector(".session:not([hidden]) .session-head"));
        const end = /** @type {HTMLElement} */ (head.querySelector(".session-tools")?.lastElementChild);
        const inner = head.getBoundingClientRect().right - parseFloat(getComputedStyle(head).paddingRight);
        return { end: end.getBoundingClientRect().right, inner, window: window.innerWidth, text: end.textContent };
      });
    await w.page.goto(target.url("?window=main&screen=home"));
    try {
      for (const [width, height] of [
        [1280, 860],
        [1024, 700],
      ]) {
        await w.page.setViewportSize({ width, height });
        for (const [from, to, option] of [
          ["en", "zh", "Switch language to 中文"],
          ["zh", "en", "将语言切换为 English"],
        ]) {
          // No language in the address: it would win over the one switched to.
          await w.page.evaluate((lang) => localStorage.setItem("tr.locale", lang), from);
          await w.page.goto(target.url("?window=main&screen=session"));
          await w.page
            .locator(".session:not([hidden]) [data-testid=session-phase]")
            .filter({ hasText: from === "en" ? "Live" : "已连接" })
            .waitFor({ timeout: BUSY_MS });
          const settled = await where();
          assert.ok(settled.end <= settled.inner + 0.05 && settled.end <= width, `${width}, ${from}: ${JSON.stringify(settled)}`);
          // Hidden behind the page's tab, the language switched.
          await w.page.locator(".tabbar > .tab").first().click();
          await w.page.locator(".session[hidden]").first().waitFor({ state: "attached" });
          await w.page.keyboard.press("Control+K");
          await w.page.getByRole("option", { name: option }).click();
          await w.page
            .locator(".tabbar > .tab")
            .first()
            .filter({ hasText: to === "zh" ? /[\u4e00-\u9fff]/ : /[A-Za-z]/ })
            .waitFor();
          // Shown again: where End is in the first frame drawn.
          const first = await w.page.evaluate(
            () =>
              new Promise((resolve) => {
                /** @type {HTMLElement} */ (document.querySelector(".tabbar .tab-main")).click();
                requestAnimationFrame(() => {
                  const head = /** @type {HTMLElement} */ (document.querySelector(".session:not([hidden]) .session-head"));
                  const end = /** @type {HTMLElement} */ (head.querySelector(".session-tools")?.lastElementChild);
                  const inner = head.getBoundingClientRect().right - parseFloat(getComputedStyle(head).paddingRight);
                  resolve({ end: end.getBoundingClientRect().right, inner, window: window.innerWidth, text: end.textContent });
                });
              }),
          );
          const said = /** @type {{ end: number, inner: number, window: number, text: string }} */ (first);
          assert.equal(said.text, to === "zh" ? "结束" : "End");
          assert.ok(said.end <= said.inner + 0.05 && said.end <= width, `${width}, ${from} → ${to}, first frame: ${JSON.stringify(said)}`);
          const later = await where();
          assert.ok(later.end <= later.inner + 0.05 && later.end <= width, `${width}, ${from} → ${to}, settled: ${JSON.stringify(later)}`);
          await w.page.screenshot({ path: join(ARTIFACTS, `features-session-bar-${width}-${to}.png`) });
        }
      }
    } finally {
      // As the harness opens every page.
      await w.page.setViewportSize({ width: 1180, height: 780 });
      await w.page.evaluate(() => localStorage.removeItem("tr.locale"));
    }
    assert.deepEqual(w.problems.splice(before), []);
  });

  it("no console errors or CSP violations on the way", async () => {
    assert.deepEqual(w.problems, []);
    assert.deepEqual(await w.cspViolations(), []);
  });
});

// Closing a live session's tab ends it only once the person says so, as
// quitting asks: the question names the computer; Cancel (which has the keys:
// Enter, Escape and a click beside the question are Cancel too) keeps the
// session, "End session" ends it. A tab of a session that is not live closes
// at once; one that ends while the question is open withdraws it, and its
// tab stays with why.
describe("closing a live session's tab asks first", { timeout: 300_000 }, () => {
  const run = targetAndBrowser();

  const TEXTS = {
    en: {
      live: "Live",
      end: "End session",
      cancel: "Cancel",
      title: (/** @type {string} */ n) => `End the session with ${n}?`,
      detail: (/** @type {string} */ n) => `You are viewing ${n}. Closing its tab ends the session.`,
    },
    zh: {
      live: "已连接",
      end: "结束会话",
      cancel: "取消",
      title: (/** @type {string} */ n) => `结束与 ${n} 的会话？`,
      detail: (/** @type {string} */ n) => `你正在查看 ${n}。关闭其标签页会结束该会话。`,
    },
  };

  // A page with a live session with this computer: its id, its tab and the question its × asks.
  async function liveTab(lang = "en", size = { width: 1180, height: 780 }) {
    const w = await watchedPage(run.browser.context);
    const { page } = w;
    await page.setViewportSize(size);
    await page.goto(run.target.url(`?window=main&screen=session&lang=${lang}`));
    await page.getByTestId("session-phase").filter({ hasText: TEXTS[lang].live }).waitFor({ timeout: BUSY_MS });
    const id = /** @type {string} */ (await page.locator("section.session:not([hidden])").getAttribute("data-session"));
    const tab = page.locator(`.tabbar .tab[data-session="${id}"]`);
    // The other computer as the session names it (the program's own loopback session says so).
    const name = await page.locator(".session:not([hidden]) .session-head h1").innerText();
    const question = page.getByRole("alertdialog", { name: TEXTS[lang].title(name) });
    return { w, page, id, tab, name, question, close: tab.getByRole("button", { name: TEXTS[lang].end }) };
  }
  const ends = (/** @type {string} */ id) =>
    run.target.real
      ? null
      : run.target.standin.calls.filter((/** @type {any} */ c) => c.cmd === "end_session" && c.args.sessionId === id).length;

  for (const [lang, size] of /** @type {const} */ ([
    ["en", { width: 1280, height: 860 }],
    ["zh", { width: 1024, height: 700 }],
  ])) {
    it(`× on a live tab asks; Cancel keeps the session and End session ends it (${lang}, ${size.width}×${size.height})`, async () => {
      const t = TEXTS[lang];
      const s = await liveTab(lang, size);
      await s.close.click();
      await s.question.waitFor();
      assert.equal(await s.question.locator("p").innerText(), t.detail(s.name));
      const cancel = s.question.getByRole("button", { name: t.cancel });
      assert.equal(await cancel.evaluate((b) => b === document.activeElement), true, "Cancel has the keys");
      await s.page.screenshot({ path: join(ARTIFACTS, `features-end-tab-asked-${lang}.png`) });
      await cancel.click();
      await s.question.waitFor({ state: "detached" });
      await s.page.getByTestId("session-phase").filter({ hasText: t.live }).waitFor();
      assert.equal(ends(s.id) ?? 0, 0, "Cancel ended the session");
      // Still live: asked again, and ended on the answer.
      await s.close.click();
      await s.question.getByRole("button", { name: t.end, exact: true }).click();
      await s.tab.waitFor({ state: "detached", timeout: BUSY_MS });
      if (!run.target.real) assert.equal(ends(s.id), 1);
      assert.deepEqual(s.w.problems, []);
      await s.page.close();
    });
  }

  it(
    "Enter, Escape and a click beside the question keep the session, keys typed to it do not reach the other computer, and a middle click asks too",
    { skip: STANDIN_ONLY },
    async () => {
      const s = await liveTab();
      const stage = s.page.locator(".session:not([hidden]) [data-testid=stage]");
      // The keyboard goes to the other computer until the question takes it.
      await stage.click();
      await s.page.getByTestId("capture-hint").waitFor();
      const keys = () => run.target.standin.inputs.filter((/** @type {any} */ e) => e.kind === "key").length;
      const keysBefore = keys();
      /** @type {[string, () => Promise<void>][]} */
      const ways = [
        ["Enter", () => s.page.keyboard.press("Enter")],
        ["Escape", () => s.page.keyboard.press("Escape")],
        ["a click beside it", () => s.page.mouse.click(8, 8)],
      ];
      for (const [way, answer] of ways) {
        await s.close.click();
        await s.question.waitFor();
        await answer();
        await s.question.waitFor({ state: "detached" }).catch(() => assert.fail(`${way} did not cancel`));
      }
      await s.tab.getByRole("tab").click({ button: "middle" });
      await s.question.waitFor();
      await s.question.getByRole("button", { name: "Cancel" }).click();
      await s.question.waitFor({ state: "detached" });
      assert.equal(keys(), keysBefore, "keys typed to the question reached the other computer");
      assert.equal(ends(s.id), 0);
      await s.page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor();
      assert.deepEqual(s.w.problems, []);
      await s.page.close();
    },
  );

  it("a tab of a session not live yet closes at once", { skip: STANDIN_ONLY }, async () => {
    const s = await liveTab();
    run.target.standin.emit("session://state", { sessionId: s.id, phase: "connecting" });
    await s.page.getByTestId("session-phase").filter({ hasText: "Connecting" }).waitFor();
    await s.close.click();
    await s.tab.waitFor({ state: "detached" });
    assert.equal(await s.page.getByRole("alertdialog").count(), 0);
    assert.equal(ends(s.id), 1);
    await s.page.close();
  });

  it("a session that ends while the question is open withdraws it; its tab stays with why", { skip: STANDIN_ONLY }, async () => {
    const s = await liveTab();
    await s.close.click();
    await s.question.waitFor();
    run.target.standin.emit("session://state", {
      sessionId: s.id,
      phase: "ended",
      reason: "Tovak Remote was closed on the other computer.",
    });
    await s.question.waitFor({ state: "detached" });
    await s.page.getByTestId("session-reason").filter({ hasText: "Tovak Remote was closed on the other computer." }).waitFor();
    assert.equal(await s.tab.count(), 1);
    // An ended tab's × only closes it.
    await s.tab.getByRole("button", { name: "Close tab" }).click();
    await s.tab.waitFor({ state: "detached" });
    assert.equal(await s.page.getByRole("alertdialog").count(), 0);
    await s.page.close();
  });
});
