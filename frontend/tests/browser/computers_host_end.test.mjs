// Two computers, where the host's person ends what the other holds: End on
// the "Connected to this computer" card, or "Allow remote access" switched
// off. The viewer's ended tab says the person there ended it; Reconnect gets
// back in, and asks in place for the code when the host's code has changed.
// A host whose program is stopped says that instead.
// Two real program instances through the rendezvous stand-in.
import assert from "node:assert/strict";
import { chmod, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startComputers } from "./computers.mjs";
import { BUSY_MS, invoke, until, identityOf } from "./harness.mjs";

const PERSON_ENDED = "The person at the other computer ended the session.";

describe(
  "two computers: the host's person ends the session",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let pc;
    /** @type {string | undefined} */ let runtime;

    before(async () => {
      // The host as a desktop session starts it: its own display and runtime
      // folder, and its page open.
      runtime = await mkdtemp(join(tmpdir(), "tr-fe-host-run-"));
      await chmod(runtime, 0o700);
      pc = await startComputers({ hostEnv: { XDG_RUNTIME_DIR: runtime } });
    });
    after(async () => {
      await pc?.close();
      if (runtime) await rm(runtime, { recursive: true, force: true });
    });

    const endedTab = async (name) => {
      const page = pc.viewer.w.page;
      const ended = page.getByTestId("session-ended");
      await ended.waitFor({ timeout: BUSY_MS }).catch(async (e) => {
        await page.screenshot({ path: pc.shot(`hostend-${name}-not-ended.png`) });
        throw e;
      });
      return ended;
    };
    // Each session the Tovak AI page lists: "computer | when · events".
    const aiRows = async (p) => {
      const rows = p.locator("[data-testid=ai-summaries] .ai-sessions li");
      return Promise.all(
        (await rows.all()).map(async (r) => `${await r.locator(".row-title").innerText()} | ${await r.locator(".row .muted").innerText()}`),
      );
    };
    const live = async () => {
      const page = pc.viewer.w.page;
      await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: 60_000 });
      await page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });
    };

    it("End on the host's card ends the session; the viewer says the person there ended it", async () => {
      const host = pc.host.w.page;
      const page = pc.viewer.w.page;
      await pc.connect();
      // This viewer runs without a desktop: its Clipboard says it has no
      // clipboard to use and what would give it one, in the page's language.
      const sessionId = await page.locator("section.session:not([hidden])").getAttribute("data-session");
      await until(
        async () => (await invoke(pc.viewer.target, "clipboard_files_pending", { sessionId })).ok,
        "the session's file link is up",
      );
      for (const [lang, button, said] of [
        [
          "en",
          "Clipboard",
          /^This computer has no clipboard Tovak Remote can use: it runs without a desktop \(no X display\)\. Start Tovak Remote in a desktop session/,
        ],
        ["zh", "剪贴板", /^本电脑没有 Tovak Remote 可用的剪贴板：它在没有桌面（没有 X 显示）的环境中运行。请在桌面会话中启动 Tovak Remote/],
      ]) {
        if (lang === "zh") {
          await page.keyboard.press("Control+K");
          await page.getByRole("option", { name: "Switch language to 中文" }).click();
        }
        await page.locator("section.session:not([hidden]) .session-head").getByRole("button", { name: button, exact: true }).click();
        await page.locator(".toast").filter({ hasText: said }).waitFor({ timeout: BUSY_MS });
        const toasts = (await page.locator(".toast").allInnerTexts()).join(" ");
        assert.ok(!/clipboard backend|not supported with the current system/.test(toasts), toasts);
        await page.screenshot({ path: pc.shot(`hostend-viewer-no-clipboard-${lang}.png`) });
        for (const close of await page
          .locator(".toast")
          .getByRole("button", { name: lang === "en" ? "Close" : "关闭" })
          .all())
          await close.click().catch(() => {});
      }
      await page.keyboard.press("Control+K");
      await page.getByRole("option", { name: "将语言切换为 English" }).click();
      await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor();
      const card = host.getByTestId("hosted-session");
      await card.waitFor({ timeout: BUSY_MS });
      await host.screenshot({ path: pc.shot("hostend-host-card.png") });
      await card.getByRole("button", { name: "End", exact: true }).click();
      await host.getByTestId("hosted-sessions").waitFor({ state: "detached", timeout: BUSY_MS });
      await endedTab("card");
      assert.equal(await page.getByTestId("session-reason").innerText(), PERSON_ENDED);
      // The host lists no session any more: nothing of the viewer reaches it.
      assert.deepEqual((await invoke(pc.host.target, "host_sessions")).value, []);
      await page.screenshot({ path: pc.shot("hostend-viewer-ended.png") });
      await host.screenshot({ path: pc.shot("hostend-host-after-end.png") });
      // The host's Tovak AI page names the session it held by the computer
      // that connected, with its time, never by the session's id.
      const viewerName = (await identityOf(pc.viewer.target)).deviceName;
      await host.locator(".nav-item[data-route=ai]").click();
      const rows = host.locator("[data-testid=ai-summaries] .ai-sessions li");
      await rows.first().waitFor();
      assert.deepEqual(await rows.locator(".row-title").allInnerTexts(), [viewerName]);
      assert.match(await rows.locator(".row .muted").first().innerText(), /^\d+ \w{3} \d{4}, \d\d:\d\d · /);
      await host.getByTestId("ai-summaries").screenshot({ path: pc.shot("hostend-host-ai-page.png") });
      await host.locator(".nav-item[data-route=home]").click();

      // Both computers keep the session in Recent, the viewer too though the
      // host ended it, and each Home lists it without a reload.
      const hostName = (await identityOf(pc.host.target)).deviceName;
      for (const [side, target, name] of [
        ["viewer", pc.viewer.target, hostName],
        ["host", pc.host.target, viewerName],
      ]) {
        const recent = await until(async () => {
          const list = (await invoke(target, "list_recent")).value;
          return list.length > 0 && list;
        }, `the ${side}'s recent connections`);
        assert.deepEqual(
          recent.map((r) => r.name),
          [name],
          `the ${side} keeps the session once`,
        );
      }
      await page.locator(".tabbar [role=tab]").first().click();
      await page.locator(".nav-item[data-route=home]").click();
      await page.locator(".recent-card .row-title").filter({ hasText: hostName }).waitFor({ timeout: BUSY_MS });
      await host.locator(".recent-card .row-title").filter({ hasText: viewerName }).waitFor({ timeout: BUSY_MS });
      await page.locator(".recent-card").screenshot({ path: pc.shot("hostend-viewer-recent.png") });
      await host.locator(".recent-card").screenshot({ path: pc.shot("hostend-host-recent.png") });

      // The viewer's Tovak AI page keeps the session once, by the host's name.
      await page.locator(".nav-item[data-route=ai]").click();
      await page.locator("[data-testid=ai-summaries] .ai-sessions li").first().waitFor();
      const kept = await aiRows(page);
      assert.equal(kept.length, 1, kept.join("\n"));
      assert.ok(kept[0].startsWith(`${hostName} | `), kept[0]);
      await page.locator(".tabbar [role=tab][aria-selected=false]").last().click();
      await endedTab("back");
      assert.deepEqual(pc.viewer.w.problems, []);
      assert.deepEqual(pc.host.w.problems, []);
    });

    it('switching "Allow remote access" off ends the session too', async () => {
      const host = pc.host.w.page;
      const page = pc.viewer.w.page;
      // The host's code has not changed: Reconnect gets back in at once.
      const ended = await endedTab("reconnect");
      assert.equal(await ended.locator("input[name=secret]").count(), 0, "a code was asked for before any refusal");
      await ended.getByRole("button", { name: "Reconnect" }).click();
      await live();
      await host.getByTestId("hosted-session").waitFor({ timeout: BUSY_MS });

      await host.locator(".nav-item[data-route=settings]").click();
      const box = host.getByTestId("host-enabled");
      await box.waitFor();
      await host.waitForFunction(
        () => !(/** @type {HTMLInputElement | null} */ (document.querySelector("[data-testid=host-enabled]"))?.disabled),
      );
      // Asked first, as quitting asks, with the viewer named; Cancel keeps the session.
      const viewerName = (await identityOf(pc.viewer.target)).deviceName;
      const question = host.getByRole("alertdialog", { name: "Turn off remote access?" });
      await box.uncheck();
      await question.waitFor();
      assert.equal(
        await question.locator("p").innerText(),
        `${viewerName} is viewing this computer. Turning off remote access ends that session.`,
      );
      await host.screenshot({ path: pc.shot("hostend-host-switch-asks.png") });
      await question.getByRole("button", { name: "Cancel" }).click();
      await question.waitFor({ state: "detached" });
      await host.locator("[data-testid=host-enabled]:checked:not([disabled])").waitFor();
      assert.equal((await invoke(pc.host.target, "host_sessions")).value.length, 1, "Cancel ended the session");
      assert.equal(await page.getByTestId("session-phase").innerText(), "Live");

      await box.uncheck();
      await question.getByRole("button", { name: "Turn off" }).click();
      await host.getByRole("status").filter({ hasText: "No longer accepting connections" }).waitFor({ timeout: BUSY_MS });
      await endedTab("switch");
      assert.equal(await page.getByTestId("session-reason").innerText(), PERSON_ENDED);
      assert.deepEqual((await invoke(pc.host.target, "host_sessions")).value, []);
      await page.screenshot({ path: pc.shot("hostend-viewer-ended-by-switch.png") });
      await host.screenshot({ path: pc.shot("hostend-host-switched-off.png") });

      // With no session live, the switch goes off and on without a question.
      for (const [to, said] of [
        [true, /^Accepting connections$/],
        [false, /^No longer accepting connections$/],
        [true, /^Accepting connections$/],
      ]) {
        await host.locator("[data-testid=host-enabled]:not([disabled])").waitFor();
        await box.setChecked(/** @type {boolean} */ (to));
        await host
          .getByRole("status")
          .filter({ hasText: /** @type {RegExp} */ (said) })
          .waitFor({ timeout: BUSY_MS });
        assert.equal(await question.count(), 0);
      }
      await host.locator(".nav-item[data-route=home]").click();
    });

    it("Reconnect after the host's code changed asks for the new code in place and gets in with it", async () => {
      const host = pc.host.w.page;
      const page = pc.viewer.w.page;
      const before = (await identityOf(pc.host.target)).oneTimeCode;
      await host.getByRole("button", { name: "New code" }).click();
      await host.getByTestId("one-time-code").filter({ hasNotText: before }).waitFor({ timeout: BUSY_MS });
      const code = (await host.getByTestId("one-time-code").innerText()).trim();

      const ended = await endedTab("code");
      await ended.getByRole("button", { name: "Reconnect" }).click();
      await page.getByTestId("session-code-needed").waitFor({ timeout: BUSY_MS });
      assert.match(await page.getByTestId("session-reason").innerText(), /^That ID and code do not match/);
      const field = ended.locator("input[name=secret]");
      assert.equal(await field.evaluate((el) => el === document.activeElement), true, "the code field has the keys");
      assert.equal(await ended.getByRole("button", { name: "Reconnect" }).isDisabled(), true);
      await page.screenshot({ path: pc.shot("hostend-viewer-code-asked.png") });
      await page.keyboard.type(code);
      await page.keyboard.press("Enter");
      await live();
      assert.equal(await page.getByTestId("session-ended").count(), 0, "the ended tab stayed after Reconnect");
      await page.screenshot({ path: pc.shot("hostend-viewer-reconnected.png") });
      assert.deepEqual(pc.viewer.w.problems, []);
    });

    it("a host stopped with SIGTERM, its page open, says the program there was closed and is named offline at once", async () => {
      const page = pc.viewer.w.page;
      const stopping = Date.now();
      await pc.host.target.close();
      const stopped = Date.now() - stopping;
      assert.ok(!/did not stop/.test(pc.host.target.stderr()), "the host had to be killed");
      const ended = await endedTab("quit");
      // Nobody there ended it: the program was closed.
      assert.equal(await page.getByTestId("session-reason").innerText(), "Tovak Remote was closed on the other computer.");
      await page.screenshot({ path: pc.shot("hostend-viewer-host-closed.png") });
      // The same in Chinese, through the palette's language switch.
      await page.keyboard.press("Control+K");
      await page.getByRole("option", { name: "Switch language to 中文" }).click();
      await page.getByTestId("session-reason").filter({ hasText: "另一台电脑上的 Tovak Remote 已关闭。" }).waitFor();
      await page.screenshot({ path: pc.shot("hostend-viewer-host-closed-zh.png") });
      await page.keyboard.press("Control+K");
      await page.getByRole("option", { name: "将语言切换为 English" }).click();
      await page.getByTestId("session-reason").filter({ hasText: "Tovak Remote was closed on the other computer." }).waitFor();
      // Soon after, as a person tries again.
      await new Promise((r) => setTimeout(r, 1500));
      const asked = Date.now();
      await ended.getByRole("button", { name: "Reconnect" }).click();
      await page
        .getByTestId("session-reason")
        .filter({ hasText: /^The other computer is offline/ })
        .waitFor({ timeout: 8_000 });
      const waited = Date.now() - asked;
      await page.screenshot({ path: pc.shot("hostend-viewer-host-quit.png") });
      console.log(`host stopped in ${stopped} ms; the viewer was told it is offline in ${waited} ms`);
      assert.deepEqual(pc.viewer.w.problems, []);

      // The viewer's Tovak AI page holds each of these sessions once, by the
      // host's name; a reload, and a page with nothing kept, add nothing.
      const hostName = pc.identity.deviceName;
      await page.locator(".tabbar [role=tab]").first().click();
      await page.locator(".nav-item[data-route=ai]").click();
      await page.locator("[data-testid=ai-summaries] .ai-sessions li").first().waitFor();
      const kept = await aiRows(page);
      assert.ok(kept.length >= 3, kept.join("\n"));
      for (const row of kept) assert.ok(row.startsWith(`${hostName} | `), row);
      await page.getByTestId("ai-summaries").screenshot({ path: pc.shot("hostend-viewer-ai-page.png") });
      await page.reload();
      await page.locator(".nav-item[data-route=ai]").click();
      await page.locator("[data-testid=ai-summaries] .ai-sessions li").first().waitFor();
      // What the program says about sessions comes in a few times a second.
      await page.waitForTimeout(1500);
      assert.deepEqual(await aiRows(page), kept, "a reload added to the ended sessions");
      await page.evaluate(() => localStorage.removeItem("tr.ai.timeline.v1"));
      await page.reload();
      await page.locator(".nav-item[data-route=ai]").click();
      await page.getByTestId("ai-summaries").waitFor();
      await page.waitForTimeout(1500);
      assert.deepEqual(await aiRows(page), [], "a page with nothing kept recorded an ended session anew");
      await page.getByTestId("ai-summaries").screenshot({ path: pc.shot("hostend-viewer-fresh-ai-page.png") });
    });
  },
);
