// The Files page against the bridge stand-in's file service, in Debian's
// chromium: deleting from this computer's own shared folder.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, startBrowser, startTarget, watchedPage } from "./harness.mjs";

describe("files page against the stand-in", { timeout: 60_000 }, () => {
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
