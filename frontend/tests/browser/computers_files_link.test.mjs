// The session's file link breaking while the session goes on, as a person
// meets it: the viewer's program loses every datagram of the files channel
// (TR_TEST_FILE_LINK_CUT, a lane that loses everything), so Open shared
// folders hangs on a table that sees no answer until it fails 10 s later;
// the picture goes on meanwhile. The panel says so in the program's words,
// in English and 中文, with the link's own text under Details; once the link
// carries again the next Open shared folders is answered over a table the
// program made anew.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startComputers } from "./computers.mjs";
import { BUSY_MS, invoke, until } from "./harness.mjs";

const BROKE = {
  en: "The file link to the other computer broke off. Try again.",
  zh: "与另一台电脑的文件连接中断了。请重试。",
};

describe(
  "the session's file link breaks and is made anew",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let pc;
    /** @type {string} */ let work;
    /** @type {string} */ let cut;

    before(async () => {
      work = await mkdtemp(join(tmpdir(), "tr-fe-link-"));
      cut = join(work, "cut");
      pc = await startComputers({ viewerEnv: { TR_TEST_FILE_LINK_CUT: cut } });
      await pc.connect();
    });
    after(async () => {
      await pc?.close();
      if (work) await rm(work, { recursive: true, force: true });
    });

    it("Open shared folders fails in the program's words while the picture goes on, and the next one is answered", async () => {
      const viewer = pc.viewer.w.page;
      const sessionId = await viewer.locator("section.session:not([hidden])").getAttribute("data-session");
      for (const target of [pc.viewer.target, pc.host.target]) {
        await until(async () => (await invoke(target, "clipboard_files_pending", { sessionId })).ok, "the session's file link is up");
      }
      // The host's person shares a folder and gives the viewer's person its code.
      const share = join(work, "host-share");
      await mkdir(share, { recursive: true });
      await writeFile(join(share, "from-host.txt"), "shared");
      assert.equal((await invoke(pc.host.target, "files_add_root", { dir: share, writable: false })).ok, true);
      const code = (await invoke(pc.host.target, "files_share_code", { sessionId })).value.token;
      assert.match(code, /^[0-9a-f]{64}$/);

      await viewer.locator("section.session:not([hidden]) .session-head").getByRole("button", { name: "Files", exact: true }).click();
      const panel = viewer.locator('[data-panel="files.panel"]');
      await panel.getByTestId("session-files-connect").waitFor();
      await panel.locator("input[name=accessCode]").fill(code);

      // Nothing of the files channel reaches the viewer now.
      await writeFile(cut, "");
      await panel.getByRole("button", { name: "Open shared folders" }).click();
      const alert = panel.getByRole("alert");
      await alert.filter({ hasText: BROKE.en }).waitFor({ timeout: BUSY_MS });
      assert.equal((await alert.innerText()).trim(), BROKE.en, "the program's words, not the link's");
      await panel.getByTestId("error-details").filter({ hasText: "connection: peer stopped answering" }).waitFor();
      // The session went on all along: live, its picture drawn.
      assert.equal(await viewer.getByTestId("session-phase").first().innerText(), "Live");
      await viewer.locator("[data-testid=picture]:not(.pending)").waitFor();
      await viewer.screenshot({ path: pc.shot("computers-files-link-broke-en.png") });

      await viewer.keyboard.press("Control+K");
      await viewer.getByRole("option", { name: "Switch language to 中文" }).click();
      await alert.filter({ hasText: BROKE.zh }).waitFor({ timeout: BUSY_MS });
      await viewer.screenshot({ path: pc.shot("computers-files-link-broke-zh.png") });
      await viewer.keyboard.press("Control+K");
      await viewer.getByRole("option", { name: "将语言切换为 English" }).click();
      await alert.filter({ hasText: BROKE.en }).waitFor({ timeout: BUSY_MS });

      // The link carries again: the next Open shared folders is answered.
      await rm(cut);
      await panel.getByRole("button", { name: "Open shared folders" }).click();
      await panel.getByTestId("session-files").waitFor({ timeout: BUSY_MS });
      await panel.getByTestId("file-list").locator('[data-name="from-host.txt"]').waitFor({ timeout: BUSY_MS });
      await viewer.screenshot({ path: pc.shot("computers-files-link-made-anew.png") });
      assert.equal(await viewer.getByTestId("session-phase").first().innerText(), "Live");
      assert.deepEqual(pc.viewer.w.problems, []);
    });
  },
);
