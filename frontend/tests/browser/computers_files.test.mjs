// Files between two computers as people move them: files copied on one
// computer's X clipboard are offered to the other, which shows the offer
// wherever its person is and pastes it (into Downloads/Tovak Remote and onto
// its own clipboard); the session's Files panel sends a large file and a
// small tree to the host's shared folder and fetches one back, over the
// session's own link, once the host's person allowed it, and is refused
// once they take it back. Every file is compared by its BLAKE3 digest (b3sum).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, describe, it } from "node:test";
import { startComputers } from "./computers.mjs";
import { BUSY_MS, invoke, until, identityOf } from "./harness.mjs";

const MiB = 1 << 20;
const b3 = (path) => execFileSync("b3sum", ["--no-names", path]).toString().trim();

// A file of random bytes.
async function randomFile(path, size) {
  await mkdir(join(path, ".."), { recursive: true });
  await writeFile(path, randomBytes(size));
  return path;
}

// Copies files on an X display as a file manager does: xclip owns the
// CLIPBOARD selection with the files' text/uri-list until another program
// takes it.
function copyFiles(display, paths) {
  const c = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i"], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["pipe", "ignore", "ignore"],
  });
  c.stdin.end(paths.map((p) => pathToFileURL(p).href).join("\r\n") + "\r\n");
  return c;
}

// The file list on an X display's clipboard.
function clipboardFiles(display) {
  try {
    return execFileSync("xclip", ["-o", "-selection", "clipboard", "-t", "text/uri-list"], {
      env: { ...process.env, DISPLAY: display },
      timeout: 5000,
    }).toString();
  } catch {
    return "";
  }
}

describe("files between two computers", { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" }, () => {
  /** @type {any} */ let pc;
  /** @type {string} */ let sessionId;
  /** @type {string} */ let work;
  /** @type {Array<import("node:child_process").ChildProcess>} */ const owners = [];

  before(async () => {
    work = await mkdtemp(join(tmpdir(), "tr-fe-files-"));
    pc = await startComputers({ viewerDisplay: true });
    await pc.connect();
    sessionId = await pc.viewer.w.page.locator("section.session[data-session]").first().getAttribute("data-session");
    // Both computers' hand-offs attach once the session is live.
    for (const target of [pc.viewer.target, pc.host.target]) {
      await until(async () => (await invoke(target, "clipboard_files_pending", { sessionId })).ok, "the session's file link is up");
    }
  });
  after(async () => {
    for (const o of owners) o.kill();
    await pc?.close();
    if (work) await rm(work, { recursive: true, force: true });
  });

  it("clipboard files go both ways: the offer shows wherever the person is, Paste lands them byte-exact and on the clipboard", async () => {
    const viewer = pc.viewer.w.page;
    const host = pc.host.w.page;

    // Viewer → host: copied in the viewer's X session, offered from the session bar.
    const outgoing = [await randomFile(join(work, "v", "notes.txt"), 70_000), await randomFile(join(work, "v", "photo.bin"), 3 * MiB + 17)];
    owners.push(copyFiles(pc.viewer.display, outgoing));
    await viewer.locator("section.session .session-head").getByRole("button", { name: "Clipboard", exact: true }).click();
    await viewer.getByText("Files offered to the other computer").first().waitFor({ timeout: BUSY_MS });

    // The host's person is on Home, not in any session view.
    const offer = host.getByTestId("clipboard-offer");
    await offer.waitFor({ timeout: BUSY_MS });
    assert.match(await offer.innerText(), /notes\.txt, photo\.bin/);
    await host.screenshot({ path: pc.shot("computers-files-host-offer.png") });
    await offer.getByRole("button", { name: "Paste" }).click();
    await host.getByText(/2 file\(s\) pasted to Downloads\/Tovak Remote/).waitFor({ timeout: BUSY_MS });
    const hostPasted = join(pc.host.target.home, "Downloads", "Tovak Remote");
    for (const src of outgoing) assert.equal(b3(join(hostPasted, src.split("/").pop())), b3(src), `${src} on the host`);
    const onHostClipboard = clipboardFiles(pc.xvfb.display);
    for (const src of outgoing)
      assert.ok(
        onHostClipboard.includes(pathToFileURL(join(hostPasted, src.split("/").pop())).href),
        `the host's clipboard: ${onHostClipboard}`,
      );

    // Host → viewer: copied on the host's screen, offered from the host's
    // window; the viewer's person is on Home, away from the session view.
    await viewer.getByRole("button", { name: "Home" }).first().click();
    const back = [await randomFile(join(work, "h", "report.pdf"), 1 * MiB + 3), await randomFile(join(work, "h", "empty.txt"), 0)];
    owners.push(copyFiles(pc.xvfb.display, back));
    const hosted = host.getByTestId("hosted-files");
    await hosted.getByRole("button", { name: "Offer copied files" }).click();
    await host.getByText("Files offered to the other computer").first().waitFor({ timeout: BUSY_MS });
    const got = viewer.getByTestId("clipboard-offer");
    await got.waitFor({ timeout: BUSY_MS });
    await viewer.screenshot({ path: pc.shot("computers-files-viewer-offer.png") });
    await got.getByRole("button", { name: "Paste" }).click();
    await viewer.getByText(/2 file\(s\) pasted/).waitFor({ timeout: BUSY_MS });
    const viewerPasted = join(pc.viewer.target.home, "Downloads", "Tovak Remote");
    for (const src of back) assert.equal(b3(join(viewerPasted, src.split("/").pop())), b3(src), `${src} on the viewer`);
    assert.ok(clipboardFiles(pc.viewer.display).includes("report.pdf"), "the pasted files are on the viewer's clipboard");
    assert.deepEqual(pc.viewer.w.problems, []);
  });

  it("the Files panel sends a 50 MiB file and a small tree to the host's shared folder and fetches one back, byte-exact", async () => {
    const viewer = pc.viewer.w.page;
    const host = pc.host.w.page;
    // The host's person shares a folder, writable.
    const share = join(work, "host-share");
    await mkdir(share, { recursive: true });
    const fromHost = await randomFile(join(share, "from-host.bin"), 5 * MiB + 1);
    const added = await invoke(pc.host.target, "files_add_root", { dir: share, writable: true });
    assert.equal(added.ok, true, JSON.stringify(added));

    // What the viewer's person sends sits in a folder of their home.
    const out = join(pc.viewer.target.home, "outgoing");
    const big = await randomFile(join(out, "big.bin"), 50 * MiB);
    const tree = ["tree/a.txt", "tree/sub/b.txt", "tree/sub/deeper/c.bin"];
    for (const [i, rel] of tree.entries()) await randomFile(join(out, rel), 1000 * (i + 1) + i);

    // Nothing of the host's opens without its person's yes: a made-up access
    // code is refused by the host's file service, and so is an ask they deny.
    await viewer.locator(`.tabbar [data-session="${sessionId}"]`).click();
    await viewer.locator("section.session:not([hidden]) .session-head").getByRole("button", { name: "Files", exact: true }).click();
    const panel = viewer.locator('[data-panel="files.panel"]');
    await panel.getByTestId("session-files-connect").waitFor();
    await panel.locator("input[name=accessCode]").fill("0".repeat(64));
    await panel.getByRole("button", { name: "Open shared folders" }).click();
    await panel.getByText("bad session token or version").waitFor({ timeout: BUSY_MS });
    await panel.getByRole("button", { name: "Ask for access" }).click();
    await panel.getByTestId("share-waiting").waitFor();
    // The ask names the asking computer as the session knows it.
    const { deviceId: viewerId, deviceName: viewerName } = await identityOf(pc.viewer.target);
    const viewerShown = `${viewerName} (${viewerId.replace(/^(\d{3})(\d{3})(\d{3})$/, "$1 $2 $3")})`;
    const ask = host.getByTestId("share-ask");
    await ask
      .filter({ hasText: `${viewerShown} asks to send files here and fetch from your shared folders` })
      .waitFor({ timeout: BUSY_MS });
    await ask.getByRole("button", { name: "Deny" }).click();
    await panel.getByText("The person at the other computer did not allow it.").waitFor({ timeout: BUSY_MS });
    await viewer.screenshot({ path: pc.shot("computers-files-panel-denied.png") });

    // The host's person can also give a code of this session by hand (its
    // grant shows in the session's card); here they allow the ask.
    const hosted = host.getByTestId("hosted-files");
    await hosted.getByRole("button", { name: "Share my folders" }).click();
    assert.match((await host.getByTestId("access-code").innerText()).trim(), /^[0-9a-f]{64}$/);
    await hosted.getByTestId("share-grants").locator(".share-grant", { hasText: viewerShown }).waitFor({ timeout: BUSY_MS });
    await panel.getByRole("button", { name: "Ask for access" }).click();
    await ask.waitFor({ timeout: BUSY_MS });
    await host.screenshot({ path: pc.shot("computers-files-host-ask.png") });
    await ask.getByRole("button", { name: "Allow" }).click();
    await panel.getByTestId("session-files").waitFor({ timeout: BUSY_MS });
    await panel.getByTestId("file-list").locator('[data-name="from-host.bin"]').waitFor();

    // Send: the file and the tree, picked in this computer's folders.
    const local = panel.getByTestId("local-pane");
    await local.getByRole("button", { name: "outgoing/" }).click();
    await local.getByTestId("local-path").filter({ hasText: out }).waitFor();
    await local.getByRole("checkbox", { name: "big.bin" }).check();
    await local.getByRole("checkbox", { name: "tree" }).check();
    const t0 = Date.now();
    await panel.getByTestId("upload-selected").click();
    // The page clears the picks once all of them are queued; a send picked
    // before then would take the tree along again.
    const queued = () =>
      until(async () => !(await local.getByRole("checkbox", { name: "big.bin" }).isChecked()), "the picked files are queued", BUSY_MS);
    await queued();
    const queue = panel.getByTestId("queue");
    // The large send shows its progress and can be paused and resumed in
    // place. It pauses once the chunks in flight on its lanes are in: on a
    // busy machine that can take many seconds. A send done before its Pause
    // took (a busy machine can hold the click past the last chunk) goes
    // again, replacing its copy there, and is paused again.
    let sends = 1;
    let bigJob = queue.locator('[data-name="big.bin"]').first();
    const done = async () => (await bigJob.getAttribute("data-status")) === "done";
    for (;;) {
      const pause = bigJob.locator("[data-action=pause]");
      /** @type {string | null} */ let status = null;
      await until(async () => (await pause.count()) > 0 || (await done()), "the send offers Pause", BUSY_MS);
      if (!(await done()))
        await pause.click({ timeout: BUSY_MS }).catch(async (e) => {
          if (!(await done())) throw e;
        });
      const asked = Date.now();
      await until(
        async () => {
          status = await bigJob.getAttribute("data-status");
          return status === "paused" || status === "done";
        },
        () => `the running send paused (last seen: ${status})`,
        BUSY_MS,
      );
      if (status === "paused") {
        console.log(`# the running send paused ${((Date.now() - asked) / 1000).toFixed(1)} s after Pause`);
        break;
      }
      assert.ok(sends < 3, `the send was done before its Pause took, ${sends} times`);
      console.log("# the send was done before its Pause took; it goes again");
      await local.getByRole("checkbox", { name: "big.bin" }).check();
      await panel.getByTestId("upload-selected").click();
      await viewer.getByTestId("exists-prompt").getByRole("button", { name: "Replace", exact: true }).click();
      await queued();
      bigJob = queue.locator('[data-name="big.bin"]').nth(sends);
      sends += 1;
    }
    await viewer.screenshot({ path: pc.shot("computers-files-panel-paused.png") });
    // Resumed, it goes on from where it stood: a fast machine may send the
    // rest before the first look, so "done" counts as gone on too.
    const progress = () =>
      bigJob.locator("progress").evaluateAll((els) => (els.length > 0 ? /** @type {HTMLProgressElement} */ (els[0]).value : null));
    const stood = await progress();
    await bigJob.locator("[data-action=resume]").click();
    /** @type {any} */ let seen = null;
    await until(
      async () => {
        seen = { status: await bigJob.getAttribute("data-status"), progress: await progress() };
        return seen.status === "done" || (seen.progress !== null && stood !== null && seen.progress > stood);
      },
      () => `the resumed send goes on from ${stood} (last seen: ${JSON.stringify(seen)})`,
      BUSY_MS,
    );
    await viewer.screenshot({ path: pc.shot("computers-files-panel-sending.png") });
    await until(
      async () => (await queue.locator("[data-status=done]").count()) === sends + tree.length,
      `the sends are done (${await queue.innerText().catch(() => "")})`,
      120_000,
    );
    console.log(`# 50 MiB and ${tree.length} small files sent in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    assert.equal(b3(join(share, "big.bin")), b3(big));
    for (const rel of tree) assert.equal(b3(join(share, rel)), b3(join(out, rel)), rel);

    // Fetch: the host's file into the open folder of this computer.
    await panel.getByTestId("file-list").getByRole("checkbox", { name: "from-host.bin" }).check();
    await panel.getByTestId("download-selected").click();
    await until(
      async () => (await queue.locator('[data-name="from-host.bin"][data-status=done]').count()) === 1,
      "the fetch is done",
      60_000,
    );
    assert.equal(b3(join(out, "from-host.bin")), b3(fromHost));
    await viewer.screenshot({ path: pc.shot("computers-files-panel-done.png") });

    // The code and the yes are a grant each, for this session and the
    // viewer's computer as the host knows it; once the host's person
    // withdraws them in the session's card, the viewer's next look at its
    // folders is refused.
    const hostToken = (await invoke(pc.host.target, "files_link")).value.token;
    assert.ok(!(await pc.viewer.w.seen()).includes(hostToken), "the viewer never received the host's own token");
    // Each ask the host's person saw named the viewer's computer as the session knows it.
    const asks = (await pc.host.w.seen())
      .split("\n")
      .filter((l) => l.startsWith('{"event":"files://share-ask"'))
      .map((l) => JSON.parse(l).payload);
    assert.equal(asks.length, 2);
    for (const a of asks) assert.deepEqual([a.sessionId, a.deviceId, a.deviceName], [sessionId, viewerId, viewerName]);
    const grants = (await invoke(pc.host.target, "files_share_grants")).value;
    assert.deepEqual(
      grants.map((g) => [g.sessionId, g.deviceId]),
      [
        [sessionId, viewerId],
        [sessionId, viewerId],
      ],
    );
    const listed = hosted.getByTestId("share-grants").locator(".share-grant");
    await until(async () => (await listed.count()) === 2, "both grants in the session's card");
    await host.screenshot({ path: pc.shot("computers-files-host-grants.png") });
    // One withdrawn in Settings › Shared folders, which lists every session's.
    await host.locator(".nav-item[data-route=settings]").click();
    const inSettings = host.locator(".files-settings [data-testid=share-grants]");
    await inSettings.getByText("Who can reach your shared folders").waitFor();
    await until(async () => (await inSettings.locator(".share-grant", { hasText: viewerShown }).count()) === 2, "both grants in Settings");
    await inSettings.scrollIntoViewIfNeeded();
    await host.screenshot({ path: pc.shot("computers-files-settings-grants.png") });
    await inSettings.locator(".share-grant").first().getByRole("button", { name: "Withdraw" }).click();
    await host.getByText(`${viewerShown} can no longer reach your shared folders.`).first().waitFor();
    await until(async () => (await inSettings.locator(".share-grant").count()) === 1, "the withdrawn grant leaves Settings");
    // The other in the session's card on Home.
    await host.locator(".nav-item[data-route=home]").click();
    await until(async () => (await listed.count()) === 1, "the card lists the grant left");
    await listed.first().getByRole("button", { name: "Withdraw" }).click();
    await until(async () => (await listed.count()) === 0, "the withdrawn grant leaves the card");
    assert.deepEqual((await invoke(pc.host.target, "files_share_grants")).value, []);
    const search = panel.getByTestId("remote-pane").getByPlaceholder("Search this folder");
    await search.fill("from-host");
    await search.press("Enter");
    const refused = panel.getByText("bad session token or version");
    await refused.waitFor({ timeout: BUSY_MS });
    await refused.scrollIntoViewIfNeeded();
    await viewer.screenshot({ path: pc.shot("computers-files-panel-withdrawn.png") });
    assert.deepEqual(pc.viewer.w.problems, []);
  });
});
