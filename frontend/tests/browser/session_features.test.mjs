// Session features against the bridge stand-in, as a person uses them: notes
// on the computer of a session (kept across a reload), the Devices page's
// Copy device ID, the quality panel's detected content following the
// session's statistics, and Cancel while a connect waits for the other
// person's answer. Against the real program (TR_APP_BIN) only the detected
// content runs, from the figures the program reports of its moving pattern.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, clickToolbarItem, startBrowser, startTarget, until, watchedPage } from "./harness.mjs";

const REAL = !!process.env.TR_APP_BIN;
const STANDIN_ONLY = REAL && "needs the stand-in's devices, events and held connects";
const ASKING = "735201846";
const DEVICES = [
  { id: "482913657", name: "test-desk", os: "linux", online: true, lastSeenAt: Date.now(), latencyMs: 1, unattended: false },
  { id: ASKING, name: "Front office", os: "windows", online: true, lastSeenAt: Date.now(), latencyMs: 12, unattended: false },
];

describe("session features against the stand-in", { timeout: 120_000 }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  /** @type {any} */ let w;

  const shot = (name) => w.page.screenshot({ path: join(ARTIFACTS, `features-${name}.png`) });

  async function openSession() {
    await w.page.goto(target.url("?window=main&screen=session"));
    await w.page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: 20_000 });
    return /** @type {string} */ (await w.page.locator("section.session[data-session]").first().getAttribute("data-session"));
  }

  async function openPanel(id, testid) {
    const panel = w.page.getByTestId(testid);
    if (!(await panel.isVisible().catch(() => false))) await clickToolbarItem(w.page, id);
    await panel.waitFor({ timeout: 10_000 });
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
    await w.page.getByText("Device ID 735 201 846 copied").waitFor({ timeout: 5000 });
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
    await content.filter({ hasText: "Motion" }).waitFor({ timeout: 5000 });
    assert.match((await panel.getByTestId("encoder-plan").textContent()) ?? "", /^4:2:0 · 120 fps · QP 20–46 · scale 1 · sharpen 2$/);
    await shot("quality-motion");
    // It stops: text again, and the stream's 4:4:4 is kept for it.
    stats({ movingShare: 0.05, refreshHz: 120, chroma: "c444" });
    await content.filter({ hasText: "Text / static UI" }).waitFor({ timeout: 5000 });
    assert.match((await panel.getByTestId("encoder-plan").textContent()) ?? "", /^4:4:4 · 120 fps · QP 16–38/);
  });

  it("Cancel while the other person is asked gives the connect up in the program and says so", { skip: STANDIN_ONLY }, async () => {
    await w.page.goto(target.url("?window=main&screen=home"));
    const form = w.page.locator("form.connect-card");
    await form.locator("input[name=deviceId]").fill(ASKING);
    await form.locator("input[name=secret]").fill("FRO-123");
    await form.getByRole("button", { name: "Connect" }).click();
    await form.getByTestId("awaiting-answer").waitFor({ timeout: 5000 });
    await shot("connect-waiting");
    const from = target.standin.calls.length;
    await form.getByRole("button", { name: "Cancel" }).click();
    await form.getByTestId("connect-cancelled").filter({ hasText: "The connection was cancelled." }).waitFor({ timeout: 5000 });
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
    await until(async () => Number(await content.getAttribute("data-moving")) > 0.25, "the program's figures", 20_000);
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

  it("no console errors or CSP violations on the way", async () => {
    assert.deepEqual(w.problems, []);
    assert.deepEqual(await w.cspViolations(), []);
  });
});
