// Two computers as people use them: two real program instances through the
// rendezvous stand-in, the host streaming its real X screen from its own
// Xvfb display. What each person sees is checked against what is there: the
// viewer's picture against an X screenshot of the host, the host's screen
// after the viewer's pointer and keys.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { MOVING_BAND, SCREEN, canvasAt, heldKeyRepeats, keyRepeatShown, pictureBox, startComputers, xScreenshot } from "./computers.mjs";
import { BUSY_MS, invoke, until } from "./harness.mjs";

// Points of the host's screen below the moving band (the window's tab strip
// and the running bar): the still blocks, the grey ramp and the background.
const STILL_POINTS = [
  [200, 330],
  [520, 330],
  [840, 330],
  [1110, 330],
  [120, 547],
  [400, 547],
  [640, 547],
  [900, 547],
  [1160, 547],
  [30, 300],
  [1250, 300],
  [640, 690],
];
const POINTER_AT = [1100, 640];
const MAGENTA = [255, 0, 255];
const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

describe(
  "two computers through the rendezvous stand-in",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let pc;

    before(async () => {
      pc = await startComputers();
    });
    after(async () => {
      await pc?.close();
    });

    it("connects by ID and code: the canvas shows the host's X screen; pointer and keys reach the host's screen", async () => {
      const page = pc.viewer.w.page;
      const t0 = Date.now();
      await pc.connect();
      console.log(`# live with a picture after ${((Date.now() - t0) / 1000).toFixed(1)} s`);
      assert.ok(STILL_POINTS.every(([, y]) => y >= MOVING_BAND.bottom));

      // The picture follows the screen: compare once the blocks are in place.
      const x = await xScreenshot(pc.xvfb.display, pc.shot("computers-host-screen.png"));
      const want = STILL_POINTS.map(([px, py]) => x.at(px, py));
      assert.ok(new Set(want.map(String)).size >= 8, `the host's screen shows too little: ${JSON.stringify(want)}`);
      /** @type {any} */ let got = null;
      await until(
        async () => {
          got = await canvasAt(page, STILL_POINTS);
          return got.rgb.every((c, i) => near(c, want[i], 28));
        },
        `the viewer's picture matches the host's screen (last: ${JSON.stringify(got)}, want ${JSON.stringify(want)})`,
        BUSY_MS,
      );
      assert.equal(got.width / got.height, SCREEN.width / SCREEN.height, `the picture's size: ${got.width} × ${got.height}`);
      await page.screenshot({ path: pc.shot("computers-viewer-live.png") });

      // The pointer: the host draws a square where its pointer is.
      const box = pictureBox(await page.getByTestId("stage").boundingBox());
      const [px, py] = POINTER_AT;
      await page.mouse.move(box.x + (px / SCREEN.width) * box.w, box.y + (py / SCREEN.height) * box.h);
      await until(
        async () => near((await xScreenshot(pc.xvfb.display)).at(px, py), MAGENTA, 40),
        "the host's screen shows its pointer where the viewer put it",
      );
      await until(
        async () => near((await canvasAt(page, [POINTER_AT])).rgb[0], MAGENTA, 60),
        "the viewer's picture shows the host's pointer square",
      );

      // Keys: a click takes the keyboard; what is typed lands on the host.
      const clicks = await pc.screen.clicks();
      await page.mouse.click(box.x + (px / SCREEN.width) * box.w, box.y + (py / SCREEN.height) * box.h);
      await page.getByTestId("capture-hint").waitFor();
      await page.keyboard.type("tovak");
      await page.keyboard.press("Escape");
      await until(async () => (await pc.screen.typed()) === "tovak", "the keys typed in the viewer on the host's screen");
      assert.ok((await pc.screen.clicks()) > clicks, "the click did not reach the host");
      await xScreenshot(pc.xvfb.display, pc.shot("computers-host-after-input.png"));
      await page.waitForTimeout(500);
      await page.screenshot({ path: pc.shot("computers-viewer-after-input.png") });
      assert.deepEqual(pc.viewer.w.problems, []);
    });

    it("records 10 s of the changing host screen: the recording plays in the page and holds the frames the session showed", async () => {
      const page = pc.viewer.w.page;
      const before = new Set(((await invoke(pc.viewer.target, "record_list")).value ?? []).map((r) => r.id));
      const bar = page.getByTestId("session-stats");
      if (!(await bar.isVisible())) await page.keyboard.press("Control+Shift+H");
      await page.locator('[data-toolbar="recording.toggle"]').click();
      await page.locator('[data-toolbar="recording.toggle"][aria-pressed=true]').waitFor({ timeout: BUSY_MS });
      // The frame rate the session shows while it records: a busy machine
      // delivers fewer frames, and the recording can hold only those.
      /** @type {number[]} */ const shown = [];
      for (let s = 0; s < 10; s++) {
        await page.waitForTimeout(1000);
        // "Frame rate 60 fps", or "–" where there is no figure yet.
        const text = await bar
          .getByTestId("stat-fps")
          .innerText()
          .catch(() => "");
        const fps = /(\d+) fps/.exec(text);
        if (fps) shown.push(Number(fps[1]));
      }
      assert.ok(shown.length > 0, "the session shows its frame rate while it records");
      const sessionFps = shown.reduce((a, b) => a + b, 0) / shown.length;
      await page.screenshot({ path: pc.shot("computers-recording.png") });
      page.once("dialog", (d) => void d.accept());
      await page.locator('[data-toolbar="recording.toggle"]').click();
      await page.locator('[data-toolbar="recording.toggle"][aria-pressed=false]').waitFor({ timeout: BUSY_MS });
      const rec = await until(
        async () => ((await invoke(pc.viewer.target, "record_list")).value ?? []).find((r) => !before.has(r.id) && r.finished),
        "the finished recording in the list",
      );

      // What ffprobe reads from the recording's MP4.
      const bytes = (await invoke(pc.viewer.target, "record_open", { id: rec.id })).value;
      const dir = await mkdtemp(join(tmpdir(), "tr-fe-rec-"));
      try {
        const file = join(dir, "remote.mp4");
        await writeFile(file, Buffer.from(bytes));
        const probe = JSON.parse(
          execFileSync("ffprobe", [
            "-v",
            "error",
            "-count_frames",
            "-select_streams",
            "v:0",
            "-show_entries",
            "stream=nb_read_frames,width,height:format=duration",
            "-of",
            "json",
            file,
          ]).toString(),
        );
        const frames = Number(probe.streams[0].nb_read_frames);
        const seconds = Number(probe.format.duration);
        console.log(
          `# recording: ${frames} frames in ${seconds.toFixed(2)} s, ${bytes.length} bytes; the session showed ${sessionFps.toFixed(1)} frames a second`,
        );
        assert.ok(seconds >= 8, `the recording lasts ${seconds} s`);
        // At least 5 frames a second, or half what the session showed where
        // it showed fewer than 10.
        assert.ok(
          frames / seconds >= Math.min(5, sessionFps / 2),
          `${frames} frames in ${seconds} s, while the session showed ${sessionFps.toFixed(1)} a second`,
        );
      } finally {
        await rm(dir, { recursive: true, force: true });
      }

      // And it plays in the recordings page, while the session goes on in its
      // tab: from the stream the program sends while it decrypts (a
      // MediaSource fed piece by piece), not from the whole file at once.
      await page.evaluate(() => {
        const Base = window.MediaSource;
        /** @type {any} */ (window).mediaSources = 0;
        window.MediaSource = class extends Base {
          constructor() {
            super();
            /** @type {any} */ (window).mediaSources++;
          }
        };
      });
      await page.locator("nav").getByRole("button", { name: "Recordings" }).click();
      const t0 = Date.now();
      await page.getByTestId("recording-play").first().click();
      await page.waitForFunction(
        () => {
          const v = /** @type {HTMLVideoElement} */ (document.querySelector("[data-testid=recording-video]"));
          if (!v) return false;
          v.muted = true;
          void v.play().catch(() => {});
          return v.readyState >= 2 && v.currentTime > 1;
        },
        null,
        { timeout: BUSY_MS },
      );
      console.log(`# the recording plays ${((Date.now() - t0) / 1000).toFixed(1)} s after Play`);
      // What the stream's first piece offered the page's MediaSource, said when it was not taken.
      const mp4 = Buffer.from(bytes);
      const at = mp4.indexOf("avcC");
      const codec = at < 0 ? `no avcC (hvcC at ${mp4.indexOf("hvcC")})` : `avc1.${mp4.subarray(at + 5, at + 8).toString("hex")}`;
      const supported = at < 0 ? false : await page.evaluate((c) => MediaSource.isTypeSupported(`video/mp4; codecs="${c}"`), codec);
      assert.equal(
        await page.evaluate(() => /** @type {any} */ (window).mediaSources),
        1,
        `played from the stream (the recording's ${codec}, MediaSource takes it: ${supported})`,
      );
      assert.match((await page.getByTestId("recording-video").getAttribute("src")) ?? "", /^blob:/);
      await page.screenshot({ path: pc.shot("computers-recording-playing.png") });
      await page.getByRole("tab").nth(1).click();
      assert.deepEqual(pc.viewer.w.problems, []);
    });

    it("a key held 1.5 s on the viewer types once on the host and each of the page's repeats types it again; the host's own key repeat is as it was once the session ends", async () => {
      const page = pc.viewer.w.page;
      if (!(await page.getByTestId("session-phase").filter({ hasText: "Live" }).isVisible())) await pc.connect();
      const display = pc.xvfb.display;
      const box = pictureBox(await page.getByTestId("stage").boundingBox());
      await page.mouse.click(box.x + box.w / 2, box.y + box.h * 0.8);
      await page.getByTestId("capture-hint").waitFor();
      /** @type {(keys: () => Promise<void>) => Promise<string>} */
      const typedBy = async (keys) => {
        const from = (await pc.screen.typed()).length;
        await keys();
        // A key after them: once it is there, everything they typed is.
        await page.keyboard.press("x");
        await until(async () => (await pc.screen.typed()).slice(from).endsWith("x"), "the keys reach the host's screen");
        return (await pc.screen.typed()).slice(from);
      };
      // One key-down and one key-up, 1.5 s apart: the page sends no repeat.
      const held = await typedBy(async () => {
        await page.keyboard.down("q");
        await page.waitForTimeout(1500);
        await page.keyboard.up("q");
      });
      assert.equal(held, "qx", "a key held 1.5 s on the viewer");
      // The page's repeats: a key-down again while the key is down.
      const repeated = await typedBy(async () => {
        for (let i = 0; i < 3; i++) await page.keyboard.down("w");
        await page.keyboard.up("w");
      });
      assert.equal(repeated, "wwwx", "a key the page repeats twice");
      await page.keyboard.press("Escape");
      await xScreenshot(display, pc.shot("computers-host-held-key.png"));

      await page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "End", exact: true }).click();
      await until(async () => keyRepeatShown(display), "the host's X server says it repeats held keys once the session ended");
      await heldKeyRepeats(display, () => pc.screen.typed());
      await pc.connect();
      assert.deepEqual(pc.viewer.w.problems, []);
    });

    it("a frozen host: the round trip is no longer shown as measured, nor as good, until the host runs again", async () => {
      const page = pc.viewer.w.page;
      if (!(await page.getByTestId("session-phase").filter({ hasText: "Live" }).isVisible())) await pc.connect();
      const bar = page.getByTestId("session-stats");
      if (!(await bar.isVisible())) await page.keyboard.press("Control+Shift+H");
      const measured = bar.locator("[data-testid=stat-rtt]:not([data-stale])").filter({ hasText: / ms$/ });
      await measured.waitFor({ timeout: BUSY_MS });
      const stale = bar.locator("[data-testid=stat-rtt][data-stale]");
      // Silence ends the session after 8 s: the host runs again as soon as the page has said it.
      pc.host.target.signal("SIGSTOP");
      try {
        await stale.waitFor({ timeout: 6_000 });
        assert.match(await stale.innerText(), /^Round trip\s*—\s*no recent measure$/);
        assert.doesNotMatch((await stale.getAttribute("class")) ?? "", /\b(good|fair|poor)\b/);
        await page.screenshot({ path: pc.shot("computers-host-frozen.png") });
      } finally {
        pc.host.target.signal("SIGCONT");
      }
      await measured.waitFor({ timeout: BUSY_MS });
      await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
      assert.deepEqual(pc.viewer.w.problems, []);
    });

    it("a host killed mid-session: the viewer says why within 10 s, its next start puts the key repeat back, and Reconnect works once the host is back", async () => {
      const page = pc.viewer.w.page;
      if (!(await page.getByTestId("session-phase").filter({ hasText: "Live" }).isVisible())) await pc.connect();
      // A key typed into the session: from then on the host's server repeats no injected key.
      const box = pictureBox(await page.getByTestId("stage").boundingBox());
      await page.mouse.click(box.x + box.w / 2, box.y + box.h * 0.8);
      await page.getByTestId("capture-hint").waitFor();
      const typed = (await pc.screen.typed()).length;
      await page.keyboard.press("z");
      await until(async () => (await pc.screen.typed()).slice(typed) === "z", "the key typed before the kill on the host");
      await page.keyboard.press("Escape");
      assert.equal(keyRepeatShown(pc.xvfb.display), false, "the host's server repeats injected keys during the session");
      const t0 = Date.now();
      await pc.host.kill9();
      const quiet = page.getByTestId("session-quiet");
      await quiet.waitFor({ timeout: BUSY_MS });
      const shownAfter = (Date.now() - t0) / 1000;
      console.log(`# "stopped answering" shown ${shownAfter.toFixed(1)} s after the kill`);
      assert.match(await quiet.innerText(), /The other computer stopped answering/);
      assert.equal(await page.getByTestId("mesh-chip").count(), 0, "a silent link still shows its last grade");
      await page.screenshot({ path: pc.shot("computers-host-silent.png") });

      // Left alone, the session ends for silence and says so.
      const ended = page.getByTestId("session-ended");
      await ended.waitFor({ timeout: BUSY_MS });
      assert.match(await page.getByTestId("session-reason").innerText(), /The connection to the other computer was lost\./);
      await page.screenshot({ path: pc.shot("computers-session-ended.png") });

      // The host comes back with the same ID; its code is the rendezvous
      // service's new one, so the old code is refused and the new one works.
      assert.equal(keyRepeatShown(pc.xvfb.display), false, "nothing but the host's next start puts its key repeat back");
      const back = await pc.host.restart();
      assert.equal(back.deviceId, pc.identity.deviceId, "the host came back as another computer");
      await until(async () => keyRepeatShown(pc.xvfb.display), "the killed host's next start puts its key repeat back");
      await heldKeyRepeats(pc.xvfb.display, () => pc.screen.typed());
      await ended.getByRole("button", { name: "Reconnect" }).click();
      if (back.oneTimeCode !== pc.identity.oneTimeCode) {
        await page.getByTestId("session-reason").filter({ hasText: "do not match" }).waitFor({ timeout: BUSY_MS });
        await page.screenshot({ path: pc.shot("computers-reconnect-refused.png") });
        await ended.locator("input[name=secret]").fill(back.oneTimeCode);
        await ended.getByRole("button", { name: "Reconnect" }).click();
      }
      await page
        .getByTestId("session-phase")
        .filter({ hasText: "Live" })
        .waitFor({ timeout: 60_000 })
        .catch(async (e) => {
          await page.screenshot({ path: pc.shot("computers-reconnect-failed.png") });
          const reason = await page
            .getByTestId("session-reason")
            .innerText()
            .catch(() => "");
          throw new Error(`${e.message}; the page says: ${reason}`);
        });
      await page
        .locator("[data-testid=picture]:not(.pending)")
        .waitFor({ timeout: BUSY_MS })
        .catch(async (e) => {
          await page.screenshot({ path: pc.shot("computers-reconnect-failed.png") });
          throw e;
        });
      const x = await xScreenshot(pc.xvfb.display);
      await until(
        async () => (await canvasAt(page, STILL_POINTS)).rgb.every((c, i) => near(c, x.at(...STILL_POINTS[i]), 28)),
        "the reconnected picture matches the host's screen",
      );
      await page.screenshot({ path: pc.shot("computers-reconnected.png") });
      assert.equal(await page.getByTestId("session-ended").count(), 0, "the ended tab stayed after Reconnect");
    });
  },
);
