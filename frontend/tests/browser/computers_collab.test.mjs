// Two computers as people use them, around the picture: the host's person is
// asked before anyone gets in (and the viewer waits for that answer, however
// long the prompt is up), then both people see who is connected, chat with
// each other and see when the session is recorded. Two real program
// instances through the rendezvous stand-in; the host runs headless, so
// what its person sees is its page.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startComputers } from "./computers.mjs";
import { BUSY_MS, clickToolbarItem, invoke, until, identityOf } from "./harness.mjs";

const HOST_NAME = "Studio host";
const VIEWER_NAME = "Field laptop";
// The time the host's person takes before accepting: past the viewer's
// usual 10 s limit for reaching the other computer.
const ANSWER_AFTER_MS = 14_000;

describe(
  "two computers: consent, chat, people and recording",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let pc;

    before(async () => {
      const t0 = Date.now();
      pc = await startComputers({ hostEnv: { TR_TEST_ASK_CONSENT: "1" }, names: { host: HOST_NAME, viewer: VIEWER_NAME } });
      console.log(`# both computers up after ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    });
    after(async () => {
      await pc?.close();
    });

    // Types the host's ID and current code into the viewer's Home and presses Connect.
    const startConnect = async () => {
      const id = await identityOf(pc.host.target);
      const page = pc.viewer.w.page;
      await page
        .getByRole("button", { name: "Home" })
        .first()
        .click()
        .catch(() => {});
      await page.locator("input[name=deviceId]").fill(id.deviceId);
      await page.locator("input[name=secret]").fill(id.oneTimeCode);
      await page.getByRole("button", { name: "Connect", exact: true }).click();
      return Date.now();
    };
    const prompt = () => pc.host.w.page.getByRole("alertdialog").filter({ hasText: "wants to connect" });
    // Waits for the host's prompt; when it does not come, says what each
    // computer showed and logged, and what the rendezvous stand-in counted.
    const promptShown = async (name) => {
      try {
        await prompt().waitFor({ timeout: BUSY_MS });
      } catch (e) {
        await pc.viewer.w.page.screenshot({ path: pc.shot(`collab-no-prompt-${name}-viewer.png`) }).catch(() => {});
        await pc.host.w.page.screenshot({ path: pc.shot(`collab-no-prompt-${name}-host.png`) }).catch(() => {});
        const status = await invoke(pc.host.target, "host_status").catch((x) => String(x));
        const stats = await fetch(`${pc.rdv.url}/test/stats`)
          .then((r) => r.text())
          .catch(() => "");
        const tail = (t) => (t?.stderr?.() ?? "").split("\n").slice(-25).join("\n");
        console.log(
          `# no prompt (${name}): host_status ${JSON.stringify(status)}; rendezvous ${stats}\n` +
            `# viewer shows: ${await pc.viewer.w.page
              .locator(".connect-card")
              .innerText()
              .catch(() => "?")}\n` +
            `# host stderr:\n${tail(pc.host.target)}\n# viewer stderr:\n${tail(pc.viewer.target)}`,
        );
        throw e;
      }
    };
    const waiting = () => pc.viewer.w.page.getByTestId("awaiting-answer");

    it("the host's person declines: the viewer said it was waiting, and then shows the reason", async () => {
      const page = pc.viewer.w.page;
      await startConnect();
      await promptShown("decline");
      await waiting().waitFor({ timeout: BUSY_MS });
      assert.match(await waiting().innerText(), /Waiting for the person at the other computer to answer/);
      await page.screenshot({ path: pc.shot("collab-viewer-waiting.png") });
      await pc.host.w.page.screenshot({ path: pc.shot("collab-host-prompt.png") });
      await prompt().getByRole("button", { name: "Deny", exact: true }).click();
      const error = page.locator(".connect-card [role=alert]");
      await error.waitFor({ timeout: BUSY_MS });
      assert.equal(await error.innerText(), "The person at the other computer declined the connection.");
      assert.equal(await waiting().count(), 0);
      await page.screenshot({ path: pc.shot("collab-viewer-declined.png") });
    });

    it("an Accept after 14 s still reaches the viewer, which waited saying so all along", async () => {
      const page = pc.viewer.w.page;
      const t0 = await startConnect();
      await promptShown("accept");
      await waiting().waitFor({ timeout: BUSY_MS });
      await page.waitForTimeout(Math.max(0, t0 + ANSWER_AFTER_MS - 1000 - Date.now()));
      assert.equal(await waiting().isVisible(), true, "the viewer stopped waiting before the answer");
      assert.equal(await page.locator(".connect-card [role=alert]").count(), 0, "the viewer gave up");
      await page.waitForTimeout(Math.max(0, t0 + ANSWER_AFTER_MS - Date.now()));
      await prompt().getByRole("button", { name: "Accept", exact: true }).click();
      const accepted = Date.now();
      await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
      const live = Date.now();
      await page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });
      console.log(
        `# answered at ${((accepted - t0) / 1000).toFixed(1)} s; live ${((live - accepted) / 1000).toFixed(1)} s ` +
          `and a picture ${((Date.now() - accepted) / 1000).toFixed(1)} s after the answer`,
      );
      await page.screenshot({ path: pc.shot("collab-viewer-live-after-consent.png") });
    });

    it("the host's person sees who is connected; chat goes both ways; People lists both devices by name", async () => {
      const page = pc.viewer.w.page;
      const host = pc.host.w.page;
      const card = host.getByTestId("hosted-session");
      await card.waitFor({ timeout: BUSY_MS });
      assert.match(await card.innerText(), new RegExp(`${VIEWER_NAME} can see and control this computer\\.`));

      await clickToolbarItem(page, "collab.chat");
      // The field says what it is for where it stands, and Send sends, as
      // the host's Reply does.
      const chat = page.getByTestId("collab-chat");
      const field = chat.getByRole("textbox", { name: "Message" });
      await field.waitFor();
      assert.equal(await field.getAttribute("placeholder"), "Write to everyone in this session");
      assert.ok(await chat.getByText("Message", { exact: true }).isVisible(), "the field's label is not shown");
      const send = chat.getByRole("button", { name: "Send" });
      assert.equal(await send.isDisabled(), true, "Send with nothing written");
      await field.fill("Hello from the field");
      await page.getByTestId("collab-chat").screenshot({ path: pc.shot("collab-viewer-chat-field.png") });
      await send.click();
      await host
        .getByTestId("hosted-chat")
        .filter({ hasText: `${VIEWER_NAME}: Hello from the field` })
        .waitFor({ timeout: BUSY_MS });
      assert.equal(await field.inputValue(), "");
      await field.fill("And once more by Enter");
      await field.press("Enter");
      await host
        .getByTestId("hosted-chat")
        .filter({ hasText: `${VIEWER_NAME}: And once more by Enter` })
        .waitFor({ timeout: BUSY_MS });

      await host.getByTestId("hosted-chat-input").fill("Hello back from the studio");
      await host.getByTestId("hosted-chat-input").press("Enter");
      await page
        .getByTestId("collab-chat-lines")
        .filter({ hasText: `${HOST_NAME}: Hello back from the studio` })
        .waitFor({ timeout: BUSY_MS });
      await page.screenshot({ path: pc.shot("collab-viewer-chat.png") });
      await host.screenshot({ path: pc.shot("collab-host-chat.png") });

      await clickToolbarItem(page, "collab.people");
      const people = async (p, id) => (await p.getByTestId(id).locator("li").allInnerTexts()).map((t) => t.trim()).sort();
      const both = [HOST_NAME, VIEWER_NAME].sort();
      await until(
        async () => JSON.stringify(await people(page, "collab-people")) === JSON.stringify(both),
        `the viewer's People panel lists ${both.join(" and ")} (shows ${JSON.stringify(await people(page, "collab-people"))})`,
      );
      assert.deepEqual(await people(host, "hosted-people"), both);
      await page.screenshot({ path: pc.shot("collab-viewer-people.png") });
      assert.deepEqual(pc.viewer.w.problems, []);
      assert.deepEqual(pc.host.w.problems, []);
    });

    it("a recording of the hosted session is shown on both computers, the host's view closes with the session, and each is told its summary", async () => {
      const page = pc.viewer.w.page;
      const host = pc.host.w.page;
      const toggle = page.locator('[data-toolbar="recording.toggle"]');
      await toggle.click();
      await page.locator('[data-toolbar="recording.toggle"][aria-pressed=true]').waitFor({ timeout: BUSY_MS });
      await page.getByTestId("recording-overlay").filter({ hasText: "Recording" }).waitFor({ timeout: BUSY_MS });
      const badge = host.getByTestId("hosted-recording");
      await badge.waitFor({ timeout: BUSY_MS });
      assert.equal(await badge.innerText(), `● ${VIEWER_NAME} is recording this session.`);
      await page.screenshot({ path: pc.shot("collab-viewer-recording.png") });
      await host.screenshot({ path: pc.shot("collab-host-recording.png") });
      // The viewer's English page said so in the chat; the host's page, in
      // Chinese, says it in Chinese. A notice, drawn as one.
      const chat = host.getByTestId("hosted-chat");
      const started = { en: `● ${VIEWER_NAME} · Started recording this session.`, zh: `● ${VIEWER_NAME} · 开始录制此会话。` };
      await chat.getByText(started.en, { exact: true }).waitFor({ timeout: BUSY_MS });
      assert.equal(await chat.getByText(started.en, { exact: true }).getAttribute("class"), "chat-notice");
      const switchHost = async (lang) => {
        await host.keyboard.press("Control+K");
        await host.getByRole("option", { name: lang === "zh" ? "Switch language to 中文" : "将语言切换为 English" }).click();
      };
      await switchHost("zh");
      await chat.getByText(started.zh, { exact: true }).waitFor({ timeout: BUSY_MS });
      assert.doesNotMatch(await chat.innerText(), /Started recording/);
      await host.screenshot({ path: pc.shot("collab-host-recording-zh.png") });
      await switchHost("en");
      await chat.getByText(started.en, { exact: true }).waitFor({ timeout: BUSY_MS });

      page.once("dialog", (d) => void d.accept());
      await toggle.click();
      await page.locator('[data-toolbar="recording.toggle"][aria-pressed=false]').waitFor({ timeout: BUSY_MS });
      await badge.waitFor({ state: "detached", timeout: BUSY_MS });
      assert.equal(await page.getByTestId("recording-overlay").count(), 0);
      await chat.getByText(`■ ${VIEWER_NAME} · Stopped recording this session.`, { exact: true }).waitFor({ timeout: BUSY_MS });
      // The notice's sentence typed in the chat is a chat line as typed, under
      // its author, and nothing more: no notice, in either language, and it
      // makes nobody a recorder on the host.
      if ((await page.getByTestId("collab-chat-input").count()) === 0) await clickToolbarItem(page, "collab.chat");
      await page.getByTestId("collab-chat-input").fill("Started recording this session.");
      await page.getByTestId("collab-chat-input").press("Enter");
      const typed = chat.getByText(`${VIEWER_NAME}: Started recording this session.`, { exact: true });
      await typed.waitFor({ timeout: BUSY_MS });
      assert.equal(await typed.getAttribute("class"), null, "a typed line drawn as a notice");
      assert.equal(await chat.getByText(started.en, { exact: true }).count(), 1, "a second notice of one start");
      await switchHost("zh");
      await chat.getByText(`${VIEWER_NAME}：Started recording this session.`, { exact: true }).waitFor({ timeout: 10_000 });
      assert.equal(await chat.getByText(started.zh, { exact: true }).count(), 1);
      await host.screenshot({ path: pc.shot("collab-host-typed-notice-zh.png") });
      await switchHost("en");
      assert.equal(await badge.count(), 0);

      await page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "End", exact: true }).click();
      await host.getByTestId("hosted-sessions").waitFor({ state: "detached", timeout: BUSY_MS });
      await host.screenshot({ path: pc.shot("collab-host-after-end.png") });
      // The ended session's summary comes from the AI service (the stand-in)
      // as a notification, on each computer.
      await page
        .locator(".toast")
        .filter({ hasText: `${HOST_NAME}: Stand-in summary of 2 messages.` })
        .waitFor({ timeout: BUSY_MS });
      await host.locator(".toast").filter({ hasText: "Stand-in summary of 2 messages." }).waitFor({ timeout: BUSY_MS });
      await page.screenshot({ path: pc.shot("collab-viewer-summary.png") });
      assert.deepEqual(pc.viewer.w.problems, []);
      assert.deepEqual(pc.host.w.problems, []);
    });
  },
);
