// Settings › Displays acting on a session between two real program
// instances: the viewer's person sets "Start on" all displays and the
// privacy screen on connect, connects, and the session starts on all of the
// host's displays with the host's own privacy screen on (the host's X
// screen's gamma blanked and its input locked), which ends with the session.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startComputers } from "./computers.mjs";
import { BUSY_MS, clickToolbarItem, identityOf, invoke, until } from "./harness.mjs";

describe(
  "Settings › Displays on a session between two computers",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let pc;

    before(async () => {
      pc = await startComputers();
    });
    after(async () => {
      await pc?.close();
    });

    const hostPrivacy = async () => (await invoke(pc.host.target, "display_privacy_state", { sessionId: "" })).value;

    it("starts on all displays with the host's privacy screen on, and the host's screen comes back when the session ends", async () => {
      const { page } = pc.viewer.w;
      assert.equal((await hostPrivacy())?.active, false, "the host's privacy screen is off before");

      await page.goto(pc.viewer.target.url("?window=main&screen=settings"));
      const section = page.locator("#settings-displays");
      await section.waitFor({ timeout: BUSY_MS });
      await section.locator(".feature-row", { hasText: "Start on" }).locator("select").selectOption({ label: "All displays" });
      await section.getByLabel("Privacy screen").check();
      await section.scrollIntoViewIfNeeded();
      await page.screenshot({ path: pc.shot("displays-settings.png") });

      await pc.connect();
      await page.getByTestId("privacy-overlay").filter({ hasText: "Privacy screen is on" }).waitFor({ timeout: BUSY_MS });
      const on = await until(async () => {
        const s = await hostPrivacy();
        return s?.active ? s : null;
      }, "the host's own privacy screen on");
      assert.ok(on.shielded.length >= 1, `the host's displays blanked: ${JSON.stringify(on)}`);

      await clickToolbarItem(page, "displays.panel");
      const panel = page.getByTestId("displays-panel");
      await panel.waitFor();
      await panel.locator("[data-testid=all-displays][aria-pressed=true]").waitFor({ timeout: BUSY_MS });
      await panel.getByTestId("privacy-state").filter({ hasText: "Privacy screen is on" }).waitFor();
      assert.equal(await panel.getByTestId("privacy-toggle").isChecked(), true);
      await page.screenshot({ path: pc.shot("displays-session-privacy.png") });

      await page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "End", exact: true }).click();
      const off = await until(async () => {
        const s = await hostPrivacy();
        return s && !s.active ? s : null;
      }, "the host's privacy screen off once the session ended");
      assert.equal(off.endReason, "requested");
      assert.deepEqual(off.shielded, []);
      assert.deepEqual(pc.viewer.w.problems, []);
    });

    // The viewer runs without a screen: the tiles it shows are the host's,
    // as the session names them, and the virtual displays it cannot make
    // are refused for what this computer lacks (no X server at all).
    it("on a viewer with no screen the panel says whose displays it shows and why none can be added here, in English and 中文", async () => {
      const { page } = pc.viewer.w;
      await pc.connect(await identityOf(pc.host.target));
      const sessionId = await page.locator(".session:not([hidden])").getAttribute("data-session");
      const here = (await invoke(pc.viewer.target, "display_virtual_support", { sessionId })).value;
      assert.equal(here.supported, false, JSON.stringify(here));
      assert.match(here.reason, /^cannot open X display /);
      // The host has an X server: a reason only where it cannot make one.
      const there = (await invoke(pc.host.target, "display_virtual_support", { sessionId: "" })).value;
      assert.equal(there.reason === null, there.supported, JSON.stringify(there));
      const hostDisplays = (await invoke(pc.host.target, "display_list", { sessionId: "" })).value;

      // The panel may still be open from before: its toolbar item would close it.
      const panel = page.locator(".session:not([hidden])").getByTestId("displays-panel");
      if (!(await panel.isVisible())) await clickToolbarItem(page, "displays.panel");
      await panel.waitFor();
      const said = {
        en: ["These are the other computer's displays.", "Virtual displays are not available: this computer has no screen (no X display)"],
        zh: ["这些是另一台电脑的显示器。", "虚拟显示器不可用：本电脑没有屏幕（没有 X 显示）"],
      };
      for (const lang of /** @type {const} */ (["en", "zh"])) {
        if (lang === "zh") {
          await page.keyboard.press("Control+K");
          await page.getByRole("option", { name: "Switch language to 中文" }).click();
        }
        const [whose, noVirtual] = said[lang];
        await panel.getByTestId("displays-local").filter({ hasText: whose }).waitFor({ timeout: BUSY_MS });
        await panel.getByTestId("virtual-unsupported").filter({ hasText: noVirtual }).waitFor({ timeout: BUSY_MS });
        assert.equal(await panel.getByTestId("virtual-unsupported").innerText(), noVirtual);
        assert.equal(await panel.locator(".arrangement .arr-display").count(), hostDisplays.length);
        await page.screenshot({ path: pc.shot(`displays-screenless-viewer-${lang}.png`) });
      }
      await page.keyboard.press("Control+K");
      await page.getByRole("option", { name: "将语言切换为 English" }).click();
      await page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "End", exact: true }).click();
      assert.deepEqual(pc.viewer.w.problems, []);
    });
  },
);

// A host whose screen is not the size the program once took every remote
// screen for: the session's Display menu names the size its pictures come
// in, as the first of them said it, and never a made-up one.
describe(
  "the Display menu of a session with a 1280 × 1024 host",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let pc;

    before(async () => {
      pc = await startComputers({ screen: { width: 1280, height: 1024 } });
    });
    after(async () => {
      await pc?.close();
    });

    it("names the host's own screen size, in English and 中文", async () => {
      const { page } = pc.viewer.w;
      await pc.connect();
      const menu = page.locator(".session:not([hidden])").getByTestId("display-menu");
      const figures = page.getByTestId("display-figures");
      for (const lang of /** @type {const} */ (["en", "zh"])) {
        if (lang === "zh") {
          await page.keyboard.press("Control+K");
          await page.getByRole("option", { name: "Switch language to 中文" }).click();
        }
        await menu.click();
        await figures
          .first()
          .filter({ hasText: /^1280 × 1024( · [\d.]+ Hz)?$/ })
          .waitFor({ timeout: BUSY_MS });
        const said = (await figures.allInnerTexts()).map((t) => t.trim());
        assert.equal(said.length, 1, JSON.stringify(said));
        await page.screenshot({ path: pc.shot(`displays-menu-1280x1024-${lang}.png`) });
        await page.keyboard.press("Escape");
      }
      await page.keyboard.press("Control+K");
      await page.getByRole("option", { name: "将语言切换为 English" }).click();
      await page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "End", exact: true }).click();
      assert.deepEqual(pc.viewer.w.problems, []);
    });
  },
);
