// The host's collaboration pages in Debian's chromium against the real
// program (TR_APP_BIN): a chat line typed in the bubble's card, under the
// name the program gives the page in its address, and a stroke sent on
// another link of the session appear in the overlay. The session is a live one
// (this computer's own, over loopback): the program keeps no collaboration for
// an id that names none. The stand-in has no collaboration back end, so
// without the program the test is skipped.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { join } from "node:path";
import { ARTIFACTS, BUSY_MS, identityOf, invoke, startBrowser, startTarget, watchedPage } from "./harness.mjs";

const HOST_PAGE = "/src/features/collab/host/index.html";

describe("collaboration pages", { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  /** @type {string} */ let sessionId;
  /** @type {string} */ let deviceName;

  before(async () => {
    target = await startTarget();
    browser = await startBrowser();
    const identity = await identityOf(target);
    const { deviceId } = identity;
    deviceName = identity.deviceName;
    const connected = await invoke(target, "connect", { req: { deviceId, secret: "", secretKind: "oneTimeCode" } });
    assert.equal(connected.ok, true, JSON.stringify(connected));
    sessionId = connected.value.sessionId;
  });
  after(async () => {
    if (sessionId) await invoke(target, "end_session", { sessionId });
    await browser?.close();
    await target?.close();
  });

  // The page as the program opens it: the session and this computer's name in its address.
  async function open(route) {
    const w = await watchedPage(browser.context);
    // The name comes with the page: a get_identity of its own is held back, as on a busy machine.
    await w.page.route("**/invoke", (r) => (r.request().postDataJSON()?.cmd === "get_identity" ? new Promise(() => {}) : r.continue()));
    const query = `?collab=${route}&s=${encodeURIComponent(sessionId)}&n=${encodeURIComponent(deviceName)}`;
    await w.page.goto(target.url(query).replace("/index.html", HOST_PAGE));
    return w;
  }

  it("shows the bubble's chat and another link's stroke in the overlay", async () => {
    const overlay = await open("overlay");
    const bubble = await open("bubble");
    // The card: its title, whom the person here writes as, the field, Send and close.
    const card = bubble.page.getByRole("region", { name: "Chat" });
    await card.getByRole("heading", { name: "Chat" }).waitFor({ timeout: BUSY_MS });
    await card.getByText(`You write as ${deviceName}`).waitFor();
    const send = card.getByRole("button", { name: "Send" });
    assert.equal(await send.isDisabled(), true, "Send with nothing to send");
    const input = card.getByLabel("Message");
    await input.fill("hello room");
    await send.click();
    // The bubble speaks for the person here, under the device's name.
    await card.getByText(`${deviceName}: hello room`).waitFor({ timeout: BUSY_MS });
    await bubble.page.screenshot({ path: join(ARTIFACTS, "collab-bubble.png") });
    // Close folds the card into a button that opens it again.
    await card.getByRole("button", { name: "Close chat" }).click();
    await card.waitFor({ state: "hidden" });
    await bubble.page.getByRole("button", { name: "Open chat" }).click();
    await card.getByText(`${deviceName}: hello room`).waitFor();
    await overlay.page.waitForFunction(() => document.getElementById("collab")?.dataset.chat === "1", null, { timeout: BUSY_MS });

    // Another participant of the session draws: its own link, its own ops.
    const link = (await invoke(target, "collab_open", { sessionId, actor: 50, name: "Pen", color: "#ff0000" })).value;
    const op = (seq, kind) => ({ id: { actor: 50, seq }, lamport: 100 + seq, ts_ms: 0, kind });
    const msg = JSON.stringify({
      w: "ops",
      ops: [
        op(1, { t: "join", name: "Pen", color: "#ff0000" }),
        op(2, {
          t: "shapeBegin",
          layer: "screen",
          tool: "pen",
          color: "#ff0000",
          width: 4,
          fade: false,
          points: [
            [0.1, 0.1],
            [0.5, 0.5],
          ],
          text: null,
        }),
      ],
    });
    const sent = await invoke(target, "collab_send", { link, msg });
    assert.equal(sent.ok, true, JSON.stringify(sent));
    await overlay.page.locator('path[data-shape="50:2"]').waitFor({ state: "attached", timeout: BUSY_MS });
    // A pointer of that participant, over the unreliable direction.
    await invoke(target, "collab_send_unreliable", {
      link,
      msg: JSON.stringify({ w: "presence", p: { actor: 50, pos: [0.5, 0.5], layer: "screen", laser: false, tsMs: 5 } }),
    });
    await overlay.page.locator('circle[data-cursor="50"]').waitFor({ state: "attached", timeout: BUSY_MS });
    await invoke(target, "collab_close", { link });
    assert.deepEqual(await overlay.cspViolations(), []);
    assert.deepEqual(overlay.problems, []);
    assert.deepEqual(bubble.problems, []);
  });

  it("opens no collaboration for an id that names no session", async () => {
    for (const id of ["room1", `${sessionId}x`, ""]) {
      const opened = await invoke(target, "collab_open", { sessionId: id, actor: 50, name: "Pen", color: "#ff0000" });
      assert.deepEqual(opened, { ok: false, error: "No session by that ID is open on this computer." }, id);
    }
  });
});
