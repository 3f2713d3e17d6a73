// Two computers: what the host's person is told, in the bell, of the
// sessions others hold with this computer: a viewer that connects, and one
// whose program was killed (its card does not simply go), said again in the
// language chosen afterwards.
// Two real program instances through the rendezvous stand-in.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startComputers } from "./computers.mjs";
import { BUSY_MS } from "./harness.mjs";

describe(
  "two computers: the host is told who connects and who left",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let pc;

    before(async () => {
      pc = await startComputers({ names: { viewer: "Viewer box" } });
    });
    after(async () => {
      await pc?.close();
    });

    it("a viewer that connects and one killed mid-session are each told on the host, in English and then 中文", async () => {
      const host = pc.host.w.page;
      await pc.connect();
      await host.getByTestId("hosted-session").waitFor({ timeout: BUSY_MS });
      const titles = () => host.locator(".notifications .n-title").allInnerTexts();
      const bell = host.locator("[data-action=notifications]");
      await pc.viewer.target.kill9();
      await host.getByTestId("hosted-session").waitFor({ state: "detached", timeout: BUSY_MS });
      await bell.click();
      const left = host.locator(".notifications li", { hasText: "Viewer box is no longer connected to this computer" });
      await left.waitFor({ timeout: BUSY_MS });
      assert.equal(await left.locator(".n-body").innerText(), "The connection to the viewer was lost.");
      assert.ok((await titles()).includes("Viewer box connected to this computer"), JSON.stringify(await titles()));
      await host.screenshot({ path: pc.shot("notices-host-left.png") });
      await host.locator(".scrim").click({ position: { x: 5, y: 5 } });

      // Switched to 中文 afterwards, the same notifications say it in Chinese.
      await host.keyboard.press("Control+K");
      await host.getByRole("option", { name: "Switch language to 中文" }).click();
      await bell.click();
      const leftZh = host.locator(".notifications li", { hasText: "Viewer box 已断开与此电脑的连接" });
      await leftZh.waitFor({ timeout: BUSY_MS });
      assert.equal(await leftZh.locator(".n-body").innerText(), "与查看方的连接已中断。");
      assert.ok((await titles()).includes("Viewer box 已连接到此电脑"), JSON.stringify(await titles()));
      await host.screenshot({ path: pc.shot("notices-host-left-zh.png") });
    });
  },
);
