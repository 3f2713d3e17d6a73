// The Files page against the bridge stand-in's file service, in Debian's
// chromium: deleting from this computer's own shared folder.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, startBrowser, startTarget, until, watchedPage } from "./harness.mjs";

describe("files page against the stand-in", { timeout: 300_000 }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;

  before(async () => {
    target = await startTarget({ standin: true });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  // A folder whose listing has not come yet is being read, not empty: in
  // the first frame the pane is drawn, and until the listing comes.
  it("a shared folder still being read says so, then lists its files, in English and 中文", async () => {
    for (const [lang, reading, empty] of [
      ["en", "Reading this folder…", "This folder is empty."],
      ["zh", "正在读取此文件夹…", "此文件夹为空。"],
    ]) {
      const w = await watchedPage(browser.context);
      const { page } = w;
      /** @type {() => void} */ let release = () => {};
      target.standin.state.listingHeld = new Promise((r) => (release = () => r(undefined)));
      try {
        // What the pane says in every frame from the page's first until the
        // listing is there: being read, never empty.
        await page.addInitScript(() => {
          /** @type {string[]} */
          const seen = [];
          /** @type {any} */ (window).__paneSaid = seen;
          const look = () => {
            const p = document.querySelector("[data-testid=remote-pane]");
            if (p) seen.push(p.textContent ?? "");
            if (!document.querySelector("[data-testid=file-list]")) requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        });
        await page.goto(target.url(`?window=main&screen=files&lang=${lang}`));
        const pane = page.getByTestId("remote-pane");
        await pane.getByTestId("folder-reading").filter({ hasText: reading }).waitFor();
        await until(() => target.standin.calls.some((c) => c.cmd === "fs_list"), "the listing was asked for");
        await pane.screenshot({ path: join(ARTIFACTS, `files-folder-reading-${lang}.png`) });
        release();
        await pane.locator('[data-testid=file-list] li[data-name="notes.txt"]').waitFor();
        assert.equal(await pane.getByTestId("folder-reading").count(), 0);
        const said = await page.evaluate(() => /** @type {string[]} */ (/** @type {any} */ (window).__paneSaid));
        assert.ok(said.length > 0);
        assert.deepEqual(
          said.filter((t) => t.includes(empty)),
          [],
          "a frame said the folder was empty",
        );
        assert.deepEqual(w.problems, [], "console errors");
      } finally {
        release();
        target.standin.state.listingHeld = null;
        await page.close();
      }
    }
  });

  it("asks before deleting from a folder this computer shares, in words of this computer", async () => {
    const w = await watchedPage(browser.context);
    const { page } = w;
    await page.goto(target.url("?window=main&screen=files"));
    const row = page.locator('[data-testid=file-list] li[data-name="notes.txt"]');
    await row.waitFor();
    /** @type {string[]} */
    const asked = [];
    page.once("dialog", (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await row.getByRole("button", { name: "Delete" }).click();
    await page.waitForTimeout(200);
    assert.deepEqual(asked, ["Delete from this computer?"]);
    assert.equal(target.standin.calls.filter((c) => c.cmd === "fs_delete").length, 0, "a refused question deletes nothing");
    page.once("dialog", (d) => {
      asked.push(d.message());
      void d.accept();
    });
    await row.getByRole("button", { name: "Delete" }).click();
    await row.waitFor({ state: "detached" });
    assert.deepEqual(asked, ["Delete from this computer?", "Delete from this computer?"]);
    await page.screenshot({ path: join(ARTIFACTS, "files-deleted-here.png") });
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });
});
