// Names and folders in a session's Files panel, as people meet them: a
// fetch or send onto a name the other side holds asks first (Replace, Keep
// both, Skip; one answer may serve the rest of a selection) and each answer
// does what it says, the other file kept byte for byte; a folder the host
// cannot read, and a file, are refused when shared, and a listing that fails says why and
// shows no other folder's files; a full disk is said in the page's language;
// a transfer that fails there gives its space back and says so; the
// transfers' working files stay out of the lists; a name no transfer can
// carry says why; names keep their spaces, in the question and in Keep
// both's name; and the "queued" notice goes once its transfers ended. The
// host runs as a person's program does: it reads only what its user may.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startComputers } from "./computers.mjs";
import { BUSY_MS, invoke, until } from "./harness.mjs";

const LOCAL = "LOCAL IMPORTANT WORK";
const THERE = "the host's own text";

async function put(path, text) {
  await mkdir(join(path, ".."), { recursive: true });
  await writeFile(path, text);
}
const read = (path) => readFile(path, "utf8");
const names = async (dir) => (await readdir(dir)).sort();

// A folder of `size` bytes on a file system of its own: a disk that fills up.
function smallDisk(dir, size) {
  execFileSync("mount", ["-t", "tmpfs", "-o", `size=${size},mode=0777`, "tmpfs", dir]);
  return () => execFileSync("umount", ["-l", dir]);
}

// The page's language, switched as a person does (the palette).
async function speak(page, lang) {
  const now = await page.evaluate(() => document.documentElement.lang);
  if (now.startsWith(lang)) return;
  await page.keyboard.press("Control+K");
  await page.getByRole("option", { name: lang === "zh" ? "Switch language to 中文" : "将语言切换为 English" }).click();
  await page.waitForFunction((l) => document.documentElement.lang.startsWith(l), lang);
}

describe(
  "names and folders in the Files panel",
  { timeout: 400_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let pc;
    /** @type {string} */ let work;
    /** @type {Array<() => void>} */ const unmounts = [];
    /** @type {import("playwright-core").Page} */ let viewer;
    /** @type {import("playwright-core").Page} */ let host;
    /** @type {import("playwright-core").Locator} */ let panel;
    /** @type {string} */ let share;
    /** @type {string} */ let vault;
    /** @type {string} */ let downloads;
    /** @type {string} */ let outgoing;

    const queue = () => panel.getByTestId("queue");
    const remoteList = () => panel.getByTestId("remote-pane");
    const local = () => panel.getByTestId("local-pane");
    const prompt = () => viewer.getByTestId("exists-prompt");
    const finished = () =>
      queue().locator("[data-status=done], [data-status=skipped], [data-status=failed], [data-status=cancelled]").count();
    // Runs `act`, which queues one transfer, and waits until it ended.
    const oneTransfer = async (act) => {
      const before = await finished();
      await act();
      await until(async () => (await finished()) > before, "the transfer ended", BUSY_MS);
    };
    const ended = (status) => queue().locator(`[data-status=${status}]`).count();
    const openLocal = async (dir) => {
      await local().getByRole("combobox").selectOption(dir);
      await local().getByTestId("local-path").filter({ hasText: dir }).waitFor();
    };
    // A folder below the viewer's home, opened from Home as a person does.
    const goLocal = async (...steps) => {
      await openLocal(pc.viewer.target.home);
      for (const step of steps)
        await local()
          .getByRole("button", { name: `${step}/`, exact: true })
          .click();
      await local()
        .getByTestId("local-path")
        .filter({ hasText: join(pc.viewer.target.home, ...steps) })
        .waitFor();
    };

    before(async () => {
      work = await mkdtemp(join(tmpdir(), "tr-fe-names-"));
      pc = await startComputers({ hostOwnFilesOnly: true });
      viewer = pc.viewer.w.page;
      host = pc.host.w.page;
      share = join(pc.host.target.home, "share");
      vault = join(pc.host.target.home, "vault");
      for (const [name, text] of [
        ["hello.txt", THERE],
        ["a.txt", "host a"],
        ["b.txt", "host b"],
        ["c.txt", "host c"],
        ["big.bin", "x".repeat(1 << 20)],
        ["tab\there.txt", "a tab in its name"],
        ["  lead.txt", "the host's leading spaces"],
        ["memo .txt", "the host's memo"],
      ])
        await put(join(share, name), text);
      await mkdir(join(share, "tiny"));
      unmounts.push(smallDisk(join(share, "tiny"), "128k"));
      await put(join(vault, "secret.txt"), "in the vault");
      for (const dir of [share, vault]) {
        const added = await invoke(pc.host.target, "files_add_root", { dir, writable: true });
        assert.equal(added.ok, true, JSON.stringify(added));
      }
      downloads = join(pc.viewer.target.home, "Downloads");
      outgoing = join(pc.viewer.target.home, "outgoing");
      await put(join(downloads, "hello.txt"), LOCAL);
      for (const n of ["a", "b", "c"]) await put(join(downloads, `${n}.txt`), `viewer ${n}`);
      await put(join(pc.viewer.target.home, "spaced", "  lead.txt"), "the viewer's leading spaces");
      await put(join(pc.viewer.target.home, "spaced", "memo .txt"), "the viewer's memo");
      await put(join(outgoing, "hello.txt"), "the viewer sends this");
      await put(join(outgoing, "big.bin"), "y".repeat(1 << 20));
      await mkdir(join(outgoing, "tiny"));
      unmounts.push(smallDisk(join(outgoing, "tiny"), "128k"));

      await pc.connect();
      const sessionId = await viewer.locator("section.session[data-session]").first().getAttribute("data-session");
      await viewer.locator(`.tabbar [data-session="${sessionId}"]`).click();
      await viewer.locator("section.session:not([hidden]) .session-head").getByRole("button", { name: "Files", exact: true }).click();
      panel = viewer.locator('[data-panel="files.panel"]');
      await panel.getByRole("button", { name: "Ask for access" }).click();
      const ask = host.getByTestId("share-ask");
      await ask.waitFor({ timeout: BUSY_MS });
      await ask.getByRole("button", { name: "Allow" }).click();
      await remoteList().getByTestId("file-list").locator('[data-name="hello.txt"]').waitFor({ timeout: BUSY_MS });
    });
    after(async () => {
      for (const u of unmounts.splice(0).reverse()) {
        try {
          u();
        } catch {
          /* already gone */
        }
      }
      await pc?.close();
      if (work) await rm(work, { recursive: true, force: true });
    });

    it("Fetch onto a name this computer holds asks, and each answer does what it says", async () => {
      await speak(viewer, "en");
      await openLocal(downloads);
      const fetchHello = async (answer) => {
        await remoteList().getByRole("checkbox", { name: "hello.txt", exact: true }).check();
        await panel.getByTestId("download-selected").click();
        await prompt().getByText(`hello.txt already exists in ${downloads}.`).waitFor();
        if (answer === "Skip") await viewer.screenshot({ path: pc.shot("files-names-fetch-asks.png") });
        await oneTransfer(() => prompt().getByRole("button", { name: answer, exact: true }).click());
      };
      // Nothing travels before the answer.
      await fetchHello("Skip");
      assert.equal(await ended("skipped"), 1);
      assert.equal(await read(join(downloads, "hello.txt")), LOCAL);
      assert.deepEqual(await names(downloads), ["a.txt", "b.txt", "c.txt", "hello.txt"]);
      await fetchHello("Keep both");
      assert.equal(await read(join(downloads, "hello.txt")), LOCAL);
      assert.equal(await read(join(downloads, "hello (1).txt")), THERE);
      await fetchHello("Replace");
      assert.equal(await read(join(downloads, "hello.txt")), THERE);
      assert.deepEqual(await names(downloads), ["a.txt", "b.txt", "c.txt", "hello (1).txt", "hello.txt"]);

      // The notice of what was queued goes once those transfers ended.
      await until(async () => (await panel.getByRole("status").count()) === 0, "the queued notice goes", BUSY_MS);

      // One answer for a whole selection: asked once, kept for the rest.
      const done = await ended("done");
      for (const n of ["a.txt", "b.txt", "c.txt"]) await remoteList().getByRole("checkbox", { name: n, exact: true }).check();
      await panel.getByTestId("download-selected").click();
      await prompt().getByText(`a.txt already exists in ${downloads}.`).waitFor();
      await prompt().getByRole("checkbox", { name: "Do the same for the other 2 names already there" }).check();
      await prompt().getByRole("button", { name: "Keep both" }).click();
      await until(async () => (await ended("done")) === done + 3, "the three fetches are done", BUSY_MS);
      assert.equal(await prompt().count(), 0, "asked once for the selection");
      for (const n of ["a", "b", "c"]) {
        assert.equal(await read(join(downloads, `${n}.txt`)), `viewer ${n}`);
        assert.equal(await read(join(downloads, `${n} (1).txt`)), `host ${n}`);
      }
      await viewer.screenshot({ path: pc.shot("files-names-fetched.png") });
    });

    it("Send onto a name the host holds asks in Chinese too, and each answer does what it says", async () => {
      await speak(viewer, "zh");
      await goLocal("outgoing");
      const sendHello = async (answer) => {
        await local().getByRole("checkbox", { name: "hello.txt", exact: true }).check();
        await panel.getByTestId("upload-selected").click();
        await prompt().getByText("share 中已有 hello.txt。").waitFor();
        if (answer === "跳过") await viewer.screenshot({ path: pc.shot("files-names-send-asks-zh.png") });
        await oneTransfer(() => prompt().getByRole("button", { name: answer, exact: true }).click());
      };
      await sendHello("跳过");
      assert.equal(await read(join(share, "hello.txt")), THERE);
      assert.ok(!(await names(share)).includes("hello (1).txt"));
      await sendHello("保留两者");
      assert.equal(await read(join(share, "hello.txt")), THERE);
      assert.equal(await read(join(share, "hello (1).txt")), "the viewer sends this");
      await sendHello("替换");
      assert.equal(await read(join(share, "hello.txt")), "the viewer sends this");
      await viewer.screenshot({ path: pc.shot("files-names-sent-zh.png") });
    });

    it("a name no transfer can carry says why, and names keep their spaces in the question and in Keep both", async () => {
      for (const [lang, said] of [
        ["en", "Can't be fetched: the name holds a tab"],
        ["zh", "无法取回：名称中含有制表符"],
      ]) {
        await speak(viewer, lang);
        const row = remoteList().locator('[data-name="tab\there.txt"]');
        await row.getByTestId("unfit").filter({ hasText: said }).waitFor({ timeout: BUSY_MS });
        assert.equal(await row.getByRole("checkbox").isDisabled(), true, "it cannot be chosen");
        await row.scrollIntoViewIfNeeded();
        await viewer.screenshot({ path: pc.shot(`files-names-unfit-${lang}.png`) });
      }
      await speak(viewer, "en");
      const spaced = join(pc.viewer.target.home, "spaced");
      await goLocal("spaced");
      const fetchKeepingBoth = async (name) => {
        await remoteList().locator(`[data-name="${name}"] input[type=checkbox]`).check();
        await panel.getByTestId("download-selected").click();
        const title = prompt().locator("h2");
        await title.waitFor();
        // The question names the file as it is, its leading spaces kept.
        assert.equal(await title.innerText(), `${name} already exists in ${spaced}.`);
        if (name.startsWith(" ")) await viewer.screenshot({ path: pc.shot("files-names-leading-spaces.png") });
        await oneTransfer(() => prompt().getByRole("button", { name: "Keep both", exact: true }).click());
      };
      await fetchKeepingBoth("  lead.txt");
      await fetchKeepingBoth("memo .txt");
      assert.deepEqual(await names(spaced), ["  lead (1).txt", "  lead.txt", "memo (1).txt", "memo .txt"]);
      assert.equal(await read(join(spaced, "  lead (1).txt")), "the host's leading spaces");
      assert.equal(await read(join(spaced, "memo (1).txt")), "the host's memo");
      assert.equal(await read(join(spaced, "memo .txt")), "the viewer's memo");
    });

    it("a full disk is said in the page's language, its space given back, and the working files stay out of both lists", async () => {
      for (const [lang, said] of [
        ["en", "No space left on device; the unfinished copy was removed to give its space back"],
        ["zh", "磁盘空间已满；未完成的副本已删除，其占用的空间已释放"],
      ]) {
        await speak(viewer, lang);
        // Fetched into a folder of this computer that fills up.
        await goLocal("outgoing", "tiny");
        const failed = queue().locator('[data-name="big.bin"][data-status=failed]');
        const before = await failed.count();
        await remoteList().getByRole("checkbox", { name: "big.bin", exact: true }).check();
        await panel.getByTestId("download-selected").click();
        await until(async () => (await failed.count()) > before, "the fetch onto a full disk fails", BUSY_MS);
        assert.match(await failed.last().locator(".job-error").innerText(), new RegExp(said));
        await viewer.screenshot({ path: pc.shot(`files-names-full-here-${lang}.png`) });
      }
      // The failed fetch gave its space back: nothing of it is left there.
      assert.deepEqual(await names(join(outgoing, "tiny")), []);
      await goLocal("outgoing");
      await goLocal("outgoing", "tiny");
      await local().getByText("此文件夹为空。").waitFor();
      assert.equal(await local().getByTestId("local-list").count(), 0, "no working file in this computer's list");

      // Sent into a folder of the host that fills up: the failed send gives
      // the host's space back too, and says so.
      await goLocal("outgoing");
      await remoteList().getByRole("button", { name: "tiny/" }).click();
      await remoteList().getByTestId("remote-path").filter({ hasText: "/tiny" }).waitFor();
      await local().getByRole("checkbox", { name: "big.bin", exact: true }).check();
      await panel.getByTestId("upload-selected").click();
      await until(
        async () => (await queue().locator("[data-status=failed]").count()) === 3,
        "the send onto the host's full disk fails",
        BUSY_MS,
      );
      assert.match(
        await queue().locator("[data-status=failed]").last().locator(".job-error").innerText(),
        /磁盘空间已满；未完成的副本已删除，其占用的空间已释放/,
      );
      assert.deepEqual(await names(join(share, "tiny")), []);
      await remoteList().getByRole("button", { name: "上一级" }).click();
      await remoteList().getByRole("button", { name: "tiny/" }).click();
      await remoteList().getByText("此文件夹为空。").waitFor();
      assert.equal(await remoteList().getByTestId("file-list").count(), 0, "no working file in the host's list");
      await viewer.screenshot({ path: pc.shot("files-names-full-there-zh.png") });
    });

    it("a folder the host cannot read, or a file, is refused when shared, and a listing that fails shows why and no other folder", async () => {
      const locked = join(work, "locked");
      await mkdir(locked);
      await chmod(locked, 0o000);
      const missing = join(work, "nonexistent", "y");
      const file = join(work, "notes.txt");
      await writeFile(file, "a file, not a folder");
      await host.locator(".nav-item[data-route=settings]").click();
      const section = host.locator(".files-settings");
      const shareDir = async (dir) => {
        await section.locator("input[name=share-dir]").fill(dir);
        await section.getByRole("button", { name: /^(Share a folder|共享文件夹)$/ }).click();
      };
      for (const [lang, deny, gone, notFolder] of [
        [
          "en",
          `${locked}: Permission denied`,
          `${missing}: No such file or directory`,
          `${file} is a file. A file cannot be shared, only a folder.`,
        ],
        ["zh", `${locked}：没有权限`, `${missing}：没有这个文件或文件夹`, `${file} 是一个文件。文件不能共享，只能共享文件夹。`],
      ]) {
        await speak(host, lang);
        await shareDir(locked);
        await section.getByRole("alert").filter({ hasText: deny }).waitFor({ timeout: BUSY_MS });
        await section.scrollIntoViewIfNeeded();
        await host.screenshot({ path: pc.shot(`files-names-share-refused-${lang}.png`) });
        await shareDir(missing);
        await section.getByRole("alert").filter({ hasText: gone }).waitFor({ timeout: BUSY_MS });
        await shareDir(file);
        const refused = section.getByRole("alert").filter({ hasText: notFolder });
        await refused.waitFor({ timeout: BUSY_MS });
        assert.equal(await refused.innerText(), notFolder);
        await host.screenshot({ path: pc.shot(`files-names-share-file-${lang}.png`) });
      }
      const roots = (await invoke(pc.host.target, "files_state")).value.roots.map((r) => r.dir);
      assert.deepEqual(roots, [share, vault], "the unreadable folder, and the file, were not shared");
      await speak(host, "en");

      // A shared folder that became unreadable: the viewer's pane, just now on
      // another folder, says why and shows none of that folder's files.
      await chmod(vault, 0o000);
      try {
        for (const [lang, said] of [
          ["en", "Couldn't open vault/: Permission denied"],
          ["zh", "无法打开 vault/：没有权限"],
        ]) {
          await speak(viewer, lang);
          const pane = remoteList();
          await pane.getByTestId("root-select").selectOption("share");
          await pane.getByTestId("file-list").locator('[data-name="hello.txt"]').waitFor({ timeout: BUSY_MS });
          await pane.getByTestId("root-select").selectOption("vault");
          await pane.getByTestId("list-failed").filter({ hasText: said }).waitFor({ timeout: BUSY_MS });
          assert.equal(await pane.getByTestId("file-list").count(), 0, "no other folder's files under its name");
          assert.equal(await pane.getByRole("button", { name: lang === "en" ? "Rename" : "重命名" }).count(), 0);
          await viewer.screenshot({ path: pc.shot(`files-names-unreadable-${lang}.png`) });
        }
      } finally {
        await chmod(vault, 0o700);
      }
    });

    it("the Files page of a computer that shares nothing says whose folders it shows and where the other computer's are", async () => {
      for (const [lang, said] of [
        [
          "en",
          "This computer shares no folder yet: add one under Settings › Shared folders. The folders of a computer you are connected to open in that session's Files panel.",
        ],
        ["zh", "本机尚未共享任何文件夹：请在“设置 › 共享文件夹”中添加。已连接电脑的文件夹请在该会话的“文件”面板中打开。"],
      ]) {
        await speak(viewer, lang);
        await viewer.locator(".nav-item[data-route=files]").click();
        await viewer.getByTestId("no-roots").filter({ hasText: said }).waitFor({ timeout: BUSY_MS });
        await viewer.screenshot({ path: pc.shot(`files-names-no-roots-${lang}.png`) });
      }
      await speak(viewer, "en");
      assert.deepEqual(pc.viewer.w.problems, []);
    });
  },
);
