// The Recordings page against the real program when a recording's file
// cannot be read: no right to read it, an empty file, a folder in its place;
// and when the recordings folder itself cannot be read. Each says what is
// wrong in the page's language, and what is listed can be deleted. The
// program runs without root's file rights, as a person's does.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, BUSY_MS, invoke, openPage, startBrowser, startTarget } from "./harness.mjs";

const real = !!process.env.TR_APP_BIN;

const TEXTS = {
  en: {
    chip: "Cannot be read",
    locked: "This recording's file cannot be read (Permission denied). It can only be deleted.",
    empty: "This recording's file is empty: nothing of it was kept. It can only be deleted.",
    folder:
      "In place of this recording's file there is a folder; deleting the recording deletes that folder with what it holds. It can only be deleted.",
    unreadableTitle: "Unreadable recording",
    folderUnreadable: "The recordings folder cannot be read (Permission denied).",
    del: "Delete",
    exportOne: "Export",
    play: "Play",
  },
  zh: {
    chip: "无法读取",
    locked: "无法读取此录制的文件（没有权限）。只能将其删除。",
    empty: "此录制的文件是空的：其中什么也没有保存下来。只能将其删除。",
    folder: "此录制文件的位置上是一个文件夹；删除此录制会连同其中的内容一起删除该文件夹。只能将其删除。",
    unreadableTitle: "无法读取的录制",
    folderUnreadable: "无法读取录制文件夹（没有权限）。",
    del: "删除",
    exportOne: "导出",
    play: "播放",
  },
};

describe("recordings that cannot be read, against the program", { timeout: 300_000, skip: !real }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  /** @type {string} */ let folder;
  /** @type {Record<string, string>} */ const ids = {};

  // A recording of `name` made through the program, by its id.
  async function recording(name, sessionId) {
    const started = await invoke(target, "record_start", {
      req: { sessionId, deviceId: "123456789", deviceName: name, codec: "h264", width: 1280, height: 720, mandatory: false },
    });
    assert.equal(started.ok, true, JSON.stringify(started));
    assert.equal((await invoke(target, "record_stop", { sessionId, sessionEnded: true })).ok, true);
    const list = await invoke(target, "record_list");
    const found = list.value.find((/** @type {any} */ r) => r.deviceName === name);
    assert.ok(found, JSON.stringify(list));
    return found.id;
  }

  before(async () => {
    target = await startTarget({ ownFilesOnly: true });
    browser = await startBrowser();
    const storage = await invoke(target, "record_storage");
    assert.equal(storage.ok, true, JSON.stringify(storage));
    folder = storage.value.dir;
    for (const [key, name] of [
      ["locked", "Locked desk"],
      ["empty", "Empty desk"],
      ["folder", "Folder desk"],
      ["fine", "Fine desk"],
    ])
      ids[key] = await recording(name, `s-${key}`);
    const container = (/** @type {string} */ key) => join(folder, `${ids[key]}.trrec`);
    chmodSync(container("locked"), 0o000);
    // Empty, and its metadata gone too: it is known by its id alone.
    truncateSync(container("empty"), 0);
    rmSync(join(folder, `${ids.empty}.meta`));
    rmSync(container("folder"));
    mkdirSync(container("folder"));
    writeFileSync(join(container("folder"), "left here"), "x");
  });
  after(async () => {
    if (folder) chmodSync(folder, 0o700);
    await browser?.close();
    await target?.close();
  });

  it("each says what is wrong, in English and 中文, with Delete alone, and Delete takes each away", async () => {
    for (const lang of /** @type {const} */ (["en", "zh"])) {
      const w = await openPage(browser, target, `?window=main&screen=recordings&lang=${lang}`, { acceptDialogs: true });
      const { page } = w;
      const texts = TEXTS[lang];
      const row = (/** @type {string} */ key) => page.locator(`li[data-recording="${ids[key]}"]`);
      await row("fine").waitFor({ timeout: BUSY_MS });
      for (const key of /** @type {const} */ (["locked", "empty", "folder"])) {
        await row(key).getByTestId("recording-unreadable").waitFor({ timeout: BUSY_MS });
        assert.equal(await row(key).getByTestId("recording-unreadable").innerText(), texts.chip);
        assert.equal(await row(key).getByTestId("recording-problem").innerText(), texts[key], key);
        assert.deepEqual(await row(key).getByRole("button").allInnerTexts(), [texts.del], `${key}: Delete is its one action`);
      }
      // Known by its metadata where that can be read, by its id alone where not.
      assert.equal(await row("locked").locator(".row-title").innerText(), "Locked desk");
      assert.equal(await row("folder").locator(".row-title").innerText(), "Folder desk");
      assert.equal(await row("empty").locator(".row-title").innerText(), texts.unreadableTitle);
      assert.equal(await row("fine").getByTestId("recording-unreadable").count(), 0);
      await page.screenshot({ path: join(ARTIFACTS, `recordings-problems-${lang}.png`), fullPage: true });
      if (lang === "zh") {
        for (const key of ["locked", "empty", "folder"]) {
          await row(key).getByRole("button", { name: texts.del, exact: true }).click();
          await row(key).waitFor({ state: "detached", timeout: BUSY_MS });
          assert.equal(existsSync(join(folder, `${ids[key]}.trrec`)), false, `${key} is gone`);
        }
        await page.screenshot({ path: join(ARTIFACTS, `recordings-problems-deleted-${lang}.png`), fullPage: true });
      }
      assert.deepEqual(w.problems, [], "console errors");
      await page.close();
    }
    const list = await invoke(target, "record_list");
    assert.deepEqual(
      list.value.map((/** @type {any} */ r) => r.deviceName),
      ["Fine desk"],
    );
  });

  it("with the recordings folder unreadable, Play, Export and Delete say so, in English and 中文, and delete nothing", async () => {
    for (const lang of /** @type {const} */ (["en", "zh"])) {
      const w = await openPage(browser, target, `?window=main&screen=recordings&lang=${lang}`, { acceptDialogs: true });
      const { page } = w;
      const texts = TEXTS[lang];
      const row = page.locator(`li[data-recording="${ids.fine}"]`);
      await row.waitFor({ timeout: BUSY_MS });
      chmodSync(folder, 0o000);
      try {
        await row.getByRole("button", { name: texts.del, exact: true }).click();
        await row.getByTestId("recording-refused").getByText(texts.folderUnreadable, { exact: true }).waitFor({ timeout: BUSY_MS });
        await row.getByRole("button", { name: texts.exportOne, exact: true }).click();
        // The page's own error line, not the row's.
        await page.locator("p.form-error:not([data-testid])", { hasText: texts.folderUnreadable }).waitFor({ timeout: BUSY_MS });
        await row.getByRole("button", { name: texts.play, exact: true }).click();
        await page
          .getByTestId("recording-player")
          .locator(".form-error", { hasText: texts.folderUnreadable })
          .waitFor({ timeout: BUSY_MS });
        await page.screenshot({ path: join(ARTIFACTS, `recordings-folder-unreadable-${lang}.png`), fullPage: true });
      } finally {
        chmodSync(folder, 0o700);
      }
      await page.close();
    }
    assert.equal(existsSync(join(folder, `${ids.fine}.trrec`)), true, "nothing was deleted");
  });
});
