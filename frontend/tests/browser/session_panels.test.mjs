// The session window's feature panels against the real program (TR_APP_BIN)
// in a loopback session whose host side runs on a private Xvfb: each panel
// opens, and its commands are checked by what they change in the program
// (the audio state and check, a controller mapping taken and kept, a
// virtual display in the host's display list).
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startXvfb } from "./computers.mjs";
import { BUSY_MS, ARTIFACTS, clickToolbarItem, invoke, startBrowser, startTarget, watchedPage } from "./harness.mjs";

describe("session feature panels", { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" }, () => {
  /** @type {any} */ let xvfb;
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  /** @type {any} */ let w;
  /** @type {string} */ let sessionId;

  async function openSession() {
    await w.page.goto(target.url("?window=main&screen=session"));
    await w.page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
    sessionId = /** @type {string} */ (await w.page.locator("section.session[data-session]").first().getAttribute("data-session"));
  }

  async function openPanel(id, testid) {
    const panel = w.page.getByTestId(testid);
    // The toolbar item closes its panel when it is already open.
    if (!(await panel.isVisible().catch(() => false))) await clickToolbarItem(w.page, id);
    await panel.waitFor({ timeout: BUSY_MS });
    return panel;
  }

  const shot = (name) => w.page.screenshot({ path: join(ARTIFACTS, `panel-${name}.png`) });

  before(async () => {
    xvfb = await startXvfb();
    target = await startTarget({ env: { DISPLAY: xvfb.display } });
    browser = await startBrowser();
    w = await watchedPage(browser.context);
    await openSession();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
    await xvfb?.close();
  });

  it("audio: the mute button and the check's figures at 0 % and 10 % loss", async () => {
    const panel = await openPanel("audio.panel", "audio-panel");
    await panel.getByTestId("audio-host-mute").click();
    await assertEventually(
      async () => (await invoke(target, "audio_get_state", { sessionId })).value?.hostMuted === true,
      "host muted in the program",
    );
    const figures = panel.getByTestId("audio-check-figures");
    const mos = {};
    for (const loss of [0, 10]) {
      await panel.getByTestId("audio-check-loss").selectOption(String(loss));
      await panel.getByTestId("audio-check-run").click();
      await panel.locator(`[data-testid=audio-check-figures][data-loss="${loss}"]`).waitFor({ timeout: 60_000 });
      mos[loss] = Number(await figures.locator("[data-figure=mos] dd").textContent());
      assert.match((await figures.locator("[data-figure=latency] dd").textContent()) ?? "", /^\d+(\.\d)? ms/);
      assert.match((await figures.locator("[data-figure=bitrate] dd").textContent()) ?? "", /^\d+ kbit\/s$/);
    }
    assert.ok(mos[0] >= 1 && mos[0] <= 4.5, `MOS at 0 %: ${mos[0]}`);
    assert.ok(mos[10] >= 1 && mos[10] <= mos[0], `MOS at 10 %: ${mos[10]} (0 %: ${mos[0]})`);
    await shot("audio");
  });

  it("gaming: a mapping the program takes is kept and read back; a refused one says why", async () => {
    const gaming = await openPanel("gaming.panel", "gaming-panel");
    await gaming.getByRole("button", { name: "Controller mapping" }).click();
    const editor = w.page.getByTestId("gaming-mapping");
    await editor.getByTestId("mapping-button-0").selectOption("1");
    await editor.getByTestId("mapping-stick_deadzone").fill("0.2");
    await editor.getByTestId("mapping-save").click();
    await w.page.getByText("Controller mapping saved").waitFor({ timeout: BUSY_MS });
    const stored = JSON.parse((await w.page.evaluate(() => localStorage.getItem("tr.gaming.v1"))) ?? "{}");
    assert.equal(stored.mapping.remap[0], 1);
    assert.equal(stored.mapping.stick_deadzone, 0.2);

    await openSession();
    await (await openPanel("gaming.panel", "gaming-panel")).getByRole("button", { name: "Controller mapping" }).click();
    assert.equal(await editor.getByTestId("mapping-button-0").inputValue(), "1");
    assert.equal(await editor.getByTestId("mapping-stick_deadzone").inputValue(), "0.2");

    await editor.getByTestId("mapping-stick_deadzone").fill("0.6");
    await editor.getByTestId("mapping-save").click();
    await editor.getByTestId("mapping-refusal").filter({ hasText: "stick_deadzone must be within 0..=0.5" }).waitFor({ timeout: BUSY_MS });
    await shot("gaming-mapping");
    const kept = JSON.parse((await w.page.evaluate(() => localStorage.getItem("tr.gaming.v1"))) ?? "{}");
    assert.equal(kept.mapping.stick_deadzone, 0.2, "a refused mapping is not kept");
  });

  it("displays: a virtual display appears in the host's display list and goes again", async (t) => {
    const panel = await openPanel("displays.panel", "displays-panel");
    const support = (await invoke(target, "display_virtual_support", { sessionId })).value;
    await panel.getByTestId("virtual-displays").waitFor({ timeout: BUSY_MS });
    if (!support?.supported) {
      await panel.getByTestId("virtual-unsupported").waitFor();
      await shot("displays");
      t.skip(`virtual displays unsupported here: ${support?.reason}`);
      return;
    }
    const before = (await invoke(target, "display_list", { sessionId })).value;
    await panel.getByTestId("virtual-width").fill("1024");
    await panel.getByTestId("virtual-height").fill("768");
    await panel.getByTestId("virtual-add").click();
    // Xvfb's screen cannot grow past the size it started with, so there the
    // program refuses and the page shows why.
    const refusal = w.page.getByText(/^virtual display was not created/);
    const added = await assertEventually(
      async () => {
        // The toast goes away on its own: read it in the same look.
        const text = await refusal
          .first()
          .textContent({ timeout: 200 })
          .catch(() => null);
        if (text) return { refused: text };
        const list = (await invoke(target, "display_list", { sessionId })).value ?? [];
        return list.find((d) => d.isVirtual && d.pixelWidth === 1024 && d.pixelHeight === 768);
      },
      "the virtual display in display_list, or the refusal",
      BUSY_MS,
    );
    if (added.refused) {
      await shot("displays");
      assert.equal((await invoke(target, "display_list", { sessionId })).value.length, before.length);
      t.skip(`the host's X screen cannot hold a virtual display: ${added.refused}`);
      return;
    }
    assert.equal((await invoke(target, "display_list", { sessionId })).value.length, before.length + 1);
    const item = panel.getByTestId("virtual-list").locator(`[data-display="${added.id}"]`);
    await item.waitFor({ timeout: BUSY_MS });
    await shot("displays");
    await item.getByRole("button", { name: "Remove" }).click();
    await assertEventually(
      async () => {
        const list = (await invoke(target, "display_list", { sessionId })).value ?? [];
        return !list.some((d) => d.id === added.id);
      },
      "the virtual display gone from display_list",
      BUSY_MS,
    );
    assert.deepEqual(
      w.problems.filter((p) => !/Failed to load resource/.test(p)),
      [],
    );
  });

  it("collab: ink drawn over the picture with key D appears on the host's overlay", async () => {
    const { page } = w;
    await page.evaluate(() => /** @type {HTMLElement | null} */ (document.activeElement)?.blur());
    await page.keyboard.press("d");
    const ink = page.locator("[data-testid=collab-ink][data-mode=screen]");
    await ink.waitFor({ timeout: BUSY_MS });
    const box = await page.getByTestId("stage").boundingBox();
    assert.ok(box);
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    await page.mouse.move(cx - 120, cy - 40);
    await page.mouse.down();
    for (let i = 1; i <= 12; i++) await page.mouse.move(cx - 120 + i * 20, cy - 40 + i * 6);
    await page.mouse.up();
    await ink.locator("polyline").first().waitFor({ timeout: BUSY_MS });
    await shot("collab-ink");

    const host = await watchedPage(browser.context);
    await host.page.goto(
      target.url(`?collab=overlay&s=${encodeURIComponent(sessionId)}`).replace("/index.html", "/src/features/collab/host/index.html"),
    );
    const stroke = host.page.locator("path[data-shape]").first();
    await stroke.waitFor({ state: "attached", timeout: BUSY_MS });
    const d = await stroke.getAttribute("d");
    assert.ok(d && d.split("L").length >= 3, `a stroke with its points: ${d}`);
    await host.page.screenshot({ path: join(ARTIFACTS, "panel-collab-host-overlay.png") });
    await host.page.close();
    await page.keyboard.press("Escape");
    await page.locator("[data-testid=collab-ink][data-mode=off]").waitFor({ timeout: BUSY_MS });
  });

  it("collab: a revoked invite no longer verifies", async () => {
    const { page } = w;
    await clickToolbarItem(page, "collab.people");
    await page.getByTestId("open-invites").click();
    const panel = page.getByTestId("collab-invite");
    await panel.getByTestId("invite-create").click();
    const token = await panel.getByTestId("collab-invite-token").first().textContent();
    assert.ok(token && token.includes("."), `an invite token: ${token}`);
    const item = panel.getByTestId("invite-list").locator("li").first();
    await item.getByRole("button", { name: "Check" }).click();
    await panel.locator("li[data-ok='1']").waitFor({ timeout: BUSY_MS });
    assert.equal((await invoke(target, "collab_invite_verify", { sessionId, token })).ok, true);
    await item.getByRole("button", { name: "Revoke" }).click();
    await panel.locator("li[data-ok='0']").getByText("Not valid: invite was revoked").waitFor({ timeout: BUSY_MS });
    const after = await invoke(target, "collab_invite_verify", { sessionId, token });
    assert.equal(after.ok, false);
    assert.match(JSON.stringify(after), /invite was revoked/);
    await shot("collab-invite");
  });

  it("latency: the pointer is drawn here at once and outlined with the debug switch", async () => {
    const { page } = w;
    const panel = await openPanel("latency.panel", "latency-panel");
    await panel.getByTestId("latency-debug").check();
    const box = await page.getByTestId("stage").boundingBox();
    assert.ok(box);
    // A click on the picture hands mouse and keyboard to the remote computer.
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.getByTestId("capture-hint").waitFor({ timeout: BUSY_MS });
    for (let i = 0; i < 20; i++) await page.mouse.move(box.x + 100 + i * 15, box.y + 150 + i * 5);
    await page.locator("[data-latency=pointer]").waitFor({ state: "attached", timeout: BUSY_MS });
    await page.locator("[data-latency-label]").first().waitFor({ state: "attached", timeout: BUSY_MS });
    await shot("latency");
    await page.keyboard.press("Escape");
    await page.getByTestId("capture-hint").waitFor({ state: "detached", timeout: BUSY_MS });
    await panel.getByTestId("latency-debug").uncheck();
  });

  it("ai and devices: the panels open from the toolbar and Ctrl+Shift+K", async () => {
    const { page } = w;
    for (const [id, testid] of [
      ["ai.agent", "ai-agent"],
      ["ai.doctor", "ai-doctor"],
      ["devices.panel", "devices-panel"],
    ])
      await openPanel(id, testid);
    await page.getByTestId("devices-panel").getByTestId("print-jobs").waitFor();
    await page.evaluate(() => /** @type {HTMLElement | null} */ (document.activeElement)?.blur());
    await page.keyboard.press("Control+Shift+K");
    await page.getByTestId("ai-assist").waitFor({ timeout: BUSY_MS });
    await shot("ai-assist");
  });

  it("gaming: the system-keys switch shows what the program captures, and game mode tells it", async () => {
    const { page } = w;
    // Stored as on, but this program has captured nothing since it started.
    await page.evaluate(() => localStorage.setItem("tr.gaming.v1", JSON.stringify({ gameMode: true, syskeys: true })));
    await openSession();
    assert.equal((await invoke(target, "gaming_status")).value.syskeys_active, false);
    const panel = await openPanel("gaming.panel", "gaming-panel");
    const syskeys = panel.getByLabel("Send system keys");
    await page.waitForFunction(() => !!document.querySelector("[data-testid=gaming-panel]"));
    await assertEventually(async () => !(await syskeys.isChecked()), "the switch shows the program's state (off)");
    /** @type {string[]} */
    const warnings = [];
    const onConsole = (/** @type {any} */ m) => m.type() === "warning" && warnings.push(m.text());
    page.on("console", onConsole);
    await syskeys.click();
    // Captured, or refused with the program's reason (no grab on this display).
    const refused = () => warnings.some((t) => t.includes("[gaming] system keys:"));
    await assertEventually(
      async () => (await invoke(target, "gaming_status")).value.syskeys_active || refused(),
      "captured, or refused with a reason",
    );
    page.off("console", onConsole);
    const held = (await invoke(target, "gaming_status")).value.syskeys_active;
    await assertEventually(async () => (await syskeys.isChecked()) === held, `the switch shows what the program holds (${held})`);
    // Game mode off lets go of the keys in the program.
    await panel.getByLabel("Game mode").click();
    await assertEventually(async () => (await invoke(target, "gaming_status")).value.syskeys_active === false, "released");
    await shot("gaming-syskeys");
  });

  it("settings: printing and the audio defaults show the program's state and change it", async () => {
    const { page } = w;
    // What this page stored says otherwise than the program.
    await invoke(target, "devices_set_print", { enabled: false, printer: null });
    const programDefaults = { hostAudio: true, hostVolume: 0.5, micMode: "pushToTalk", echoCancellation: true, fec: false, pttKey: "F9" };
    await invoke(target, "audio_set_defaults", { defaults: programDefaults });
    await page.evaluate(() => {
      localStorage.setItem("tr.devices.v1", JSON.stringify({ print: true, printer: null }));
      localStorage.setItem("tr.audio.v1", JSON.stringify({ micMode: "off", pttKey: "Backquote" }));
    });
    await page.goto(target.url("?window=main&screen=settings"));
    const devices = page.getByTestId("devices-settings");
    const print = devices.getByLabel("Let the other computer print here");
    await print.waitFor();
    await assertEventually(async () => !(await print.isChecked()), "printing shown off, as the program holds it");
    await print.click();
    await assertEventually(async () => (await invoke(target, "devices_status")).value.printEnabled === true, "printing on in the program");
    assert.equal(await print.isChecked(), true);

    const audio = page.getByTestId("audio-settings");
    const mic = audio.getByLabel("Microphone", { exact: true });
    await assertEventually(async () => (await mic.inputValue()) === "pushToTalk", "the program's microphone default");
    assert.equal((await audio.getByTestId("audio-ptt-key").textContent())?.trim(), "F9");
    await mic.selectOption("open");
    await audio.getByTestId("audio-save-defaults").click();
    await page.getByText("Audio defaults saved").waitFor({ timeout: BUSY_MS });
    assert.deepEqual((await invoke(target, "audio_get_defaults")).value, { ...programDefaults, micMode: "open" });
    await page.locator("#settings-devices").scrollIntoViewIfNeeded();
    await shot("settings-devices-program");
  });

  it("settings: the audio section lists the program's devices; devices and the mapping have their sections", async () => {
    const { page } = w;
    await page.goto(target.url("?window=main&screen=settings"));
    const devices = page.locator("[data-testid=audio-devices][data-demo='0']");
    await devices.waitFor({ timeout: BUSY_MS });
    await page.getByTestId("devices-settings").waitFor();
    await page.getByTestId("gaming-mapping").waitFor();
    await page
      .locator("#settings-audio")
      .scrollIntoViewIfNeeded()
      .catch(() => {});
    await shot("settings-audio");
  });
});

async function assertEventually(cond, what, timeoutMs = BUSY_MS) {
  const t0 = Date.now();
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() - t0 > timeoutMs) assert.fail(`${what}: not within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 200));
  }
}
