// Two computers on one machine, as people use them: the rendezvous stand-in
// between two real program instances, the host streaming its real X screen
// (TR_SOURCE=screen) from its own Xvfb display, where a chromium window
// shows something that moves and marks the pointer and the keys it gets.
// Each computer's page runs in the test's headless chromium. Everything is
// started on port 0 / a free display and stopped by close(), even when the
// test failed half-way.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { chromium } from "playwright-core";
import {
  BUSY_MS,
  ARTIFACTS,
  CHROMIUM_FLAGS,
  asPersonRuns,
  chromiumPath,
  identityOf,
  invoke,
  skipTour,
  startBrowser,
  startTarget,
  startXvfb as startXvfbOf,
  until,
  watchedPage,
} from "./harness.mjs";
import { startRdv } from "./peers.mjs";

export const SCREEN = { width: 1280, height: 720 };
// The band of the screen that changes on its own (the window's tab strip
// and the running bar): compared pixels stay out of it.
export const MOVING_BAND = { top: 0, bottom: 200 };

// An Xvfb of the host's screen's size, unless told another.
export const startXvfb = (size = SCREEN) => startXvfbOf(size);

// What the host's person sees: large still blocks of colour, a bar that
// runs along the top band, a square that follows the pointer and the keys
// typed so far. The bar moves 15 times a second, not at each of the
// display's 60 refreshes: the checks need a picture that keeps changing, and
// at 60 a live session cost both computers and their pages 1.3 cores, at 15
// 0.6 (on a two-core machine, the time every other step of a check waits).
const SCREEN_PAGE = `<!doctype html><html><head><style>
html,body{margin:0;width:100%;height:100%;overflow:hidden;background:#203040;font:bold 40px sans-serif;cursor:none}
#bar{position:absolute;top:16px;left:0;width:120px;height:64px;background:#f0f0f0}
.b{position:absolute;width:280px;height:220px}
#typed{position:absolute;left:60px;top:600px;color:#fff;white-space:pre}
#dot{position:absolute;width:40px;height:40px;margin:-20px 0 0 -20px;background:#ff00ff;left:-100px;top:-100px}
</style></head><body>
<div id="bar"></div>
<div class="b" style="left:60px;top:140px;background:#d03030"></div>
<div class="b" style="left:380px;top:140px;background:#30a040"></div>
<div class="b" style="left:700px;top:140px;background:#3050d0"></div>
<div class="b" style="left:1000px;top:140px;width:220px;background:#e0c020"></div>
<div class="b" style="left:60px;top:380px;width:1160px;height:160px;background:linear-gradient(90deg,#000,#fff)"></div>
<div id="typed"></div><div id="dot"></div>
<script>
const bar = document.getElementById("bar");
let x = 0;
(function step() { x = (x + 12) % (innerWidth - 120); bar.style.left = x + "px"; setTimeout(step, 1000 / 15); })();
const dot = document.getElementById("dot");
addEventListener("mousemove", (e) => { dot.style.left = e.clientX + "px"; dot.style.top = e.clientY + "px"; });
const typed = document.getElementById("typed");
addEventListener("keydown", (e) => { if (e.key.length === 1) typed.textContent += e.key; e.preventDefault(); });
window.__clicks = 0;
addEventListener("mousedown", () => { window.__clicks++; });
</script></body></html>`;

// A chromium window that fills the display (no window manager: it sits at 0,0).
export async function startScreenWindow(display, { width, height } = SCREEN) {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: false,
    args: [
      ...CHROMIUM_FLAGS,
      "--kiosk",
      "--window-position=0,0",
      `--window-size=${width},${height}`,
      "--disable-infobars",
      "--hide-scrollbars",
      "--force-device-scale-factor=1",
    ],
    env: { ...process.env, DISPLAY: display },
  });
  const context = await browser.newContext({ viewport: null });
  context.setDefaultTimeout(BUSY_MS);
  const page = await context.newPage();
  await page.setContent(SCREEN_PAGE);
  return {
    page,
    typed: () => page.evaluate(() => document.getElementById("typed")?.textContent ?? ""),
    clicks: () => page.evaluate(() => /** @type {any} */ (window).__clicks),
    close: () => browser.close(),
  };
}

// The display's pixels, as X has them: RGB bytes, and a PNG kept beside them.
export async function xScreenshot(display, pngPath, { width, height } = SCREEN) {
  const grab = [
    "-hide_banner",
    "-loglevel",
    "error",
    "-f",
    "x11grab",
    "-draw_mouse",
    "0",
    "-video_size",
    `${width}x${height}`,
    "-i",
    `${display}+0,0`,
    "-frames:v",
    "1",
  ];
  const run = (args) =>
    new Promise((res, rej) => {
      const c = spawn("ffmpeg", [...grab, ...args], { stdio: ["ignore", "pipe", "pipe"] });
      const out = [];
      let err = "";
      c.stdout.on("data", (d) => out.push(d));
      c.stderr.on("data", (d) => {
        err += d.toString();
      });
      // One frame of a display; a grab that hangs is ended and said.
      const timer = setTimeout(() => {
        err += `(no frame of ${display} within ${BUSY_MS} ms)`;
        c.kill("SIGKILL");
      }, BUSY_MS);
      c.on("exit", (code) => {
        clearTimeout(timer);
        if (code === 0) res(Buffer.concat(out));
        else rej(new Error(`ffmpeg x11grab: ${err}`));
      });
    });
  const rgb = await run(["-f", "rawvideo", "-pix_fmt", "rgb24", "-"]);
  // A suite run alone may take its first picture before anything else made the folder.
  if (pngPath) await mkdir(dirname(pngPath), { recursive: true });
  if (pngPath) await run(["-y", pngPath]);
  return { width, height, at: (x, y) => [...rgb.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

// Watches row `y` of the display's screen for black, reading it whole as
// fast as the X server answers (screen_watch.py), until stop(): {readings,
// black: [{ms, outside, inside}]}: how many of the row's pixels were black
// outside columns x0..x1 and inside them; the first screens with black
// outside them are kept as `${shotPrefix}-N.png`. `started` resolves once the
// first reading is done.
export function watchScreenRow(display, { y, x0, x1 }, shotPrefix) {
  const child = spawn(
    "/usr/bin/python3",
    [join(import.meta.dirname, "screen_watch.py"), display, shotPrefix, String(y), String(x0), String(x1)],
    {
      stdio: ["pipe", "pipe", "pipe"],
    },
  );
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => {
    err = (err + d.toString()).slice(-4000);
  });
  /** @type {() => void} */ let watching = () => {};
  const exited = new Promise((r) => child.once("exit", r));
  const started = new Promise((res, rej) => {
    watching = () => res(undefined);
    exited.then(() => rej(new Error(`screen_watch.py read nothing: ${err}`)));
  });
  child.stdout.on("data", (d) => {
    out += d.toString();
    if (out.includes("watching\n")) watching();
  });
  return {
    started,
    async stop() {
      child.stdin.end();
      await exited;
      const black = [...out.matchAll(/^black (\d+) (\d+) (\d+)$/gm)].map((m) => ({
        ms: Number(m[1]),
        outside: Number(m[2]),
        inside: Number(m[3]),
      }));
      const readings = Number(/^readings (\d+)$/m.exec(out)?.[1] ?? 0);
      for (let n = 1; n <= 3; n++) {
        const ppm = `${shotPrefix}-${n}.ppm`;
        if (!existsSync(ppm)) break;
        execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-i", ppm, `${shotPrefix}-${n}.png`]);
        await rm(ppm);
      }
      return { readings, black, err };
    },
  };
}

// The viewer's picture at screen points (scaled to the canvas).
export async function canvasAt(page, points, { width, height } = SCREEN) {
  return page.evaluate(
    ({ points, width, height }) => {
      const c = /** @type {HTMLCanvasElement} */ (document.querySelector("[data-testid=picture]"));
      const ctx = /** @type {CanvasRenderingContext2D} */ (c.getContext("2d"));
      return {
        width: c.width,
        height: c.height,
        rgb: points.map(([x, y]) => [
          ...ctx.getImageData(Math.floor((x * c.width) / width), Math.floor((y * c.height) / height), 1, 1).data.slice(0, 3),
        ]),
      };
    },
    { points, width, height },
  );
}

// The picture's box inside the stage, letterboxed to the screen's aspect.
export function pictureBox(stage, { width, height } = SCREEN) {
  const aspect = width / height;
  return stage.width / stage.height > aspect
    ? { x: stage.x + (stage.width - stage.height * aspect) / 2, y: stage.y, w: stage.height * aspect, h: stage.height }
    : { x: stage.x, y: stage.y + (stage.height - stage.width / aspect) / 2, w: stage.width, h: stage.width / aspect };
}

// A program's main window in its own page, past the first-run sheet.
export async function openMain(browser, target) {
  const w = await watchedPage(browser.context);
  await w.page.goto(target.url("?window=main&screen=home"));
  await skipTour(w.page);
  await w.page
    .getByTestId("device-id")
    .filter({ hasText: /\d{3} \d{3} \d{3}/ })
    .waitFor({ timeout: BUSY_MS });
  return w;
}

// Gives a stopped program's device another name: the engine's store in its
// data folder keeps the name and is read at the next start.
export async function renameDevice(home, name) {
  const data = join(home, ".local/share");
  for (const folder of await readdir(data)) {
    const file = join(data, folder, "engine-store.json");
    const store = JSON.parse(await readFile(file, "utf8").catch(() => "null"));
    if (!store) continue;
    store.deviceName = name;
    await writeFile(file, JSON.stringify(store), { mode: 0o600 });
    return;
  }
  throw new Error(`no engine store under ${data}`);
}

/**
 * The two computers. `host` streams its screen and takes input; `viewer`
 * connects to it. host.restart() brings a killed host back with the same
 * data folder (its device ID, key and code). opts.hostEnv: more of the
 * host's environment; opts.names: the devices' names ({host, viewer}),
 * instead of both having this machine's; opts.viewerDisplay: the viewer runs
 * on an Xvfb of its own too, so it has an X clipboard; opts.hostOwnFilesOnly:
 * the host reads only what its user may, as a person's program does;
 * opts.viewerEnv: more of the viewer's environment; opts.screen: the host's
 * screen size ({width, height}) in place of SCREEN.
 */
export async function startComputers(opts = {}) {
  /** @type {Array<() => Promise<unknown>>} */
  const stops = [];
  const close = async () => {
    for (const s of stops.splice(0).reverse()) await s().catch(() => {});
  };
  try {
    const rdv = await startRdv();
    stops.push(() => rdv.close());
    const xvfb = await startXvfb(opts.screen);
    stops.push(() => xvfb.close());
    const screen = await startScreenWindow(xvfb.display, opts.screen);
    stops.push(() => screen.close());
    const hostHome = await mkdtemp(join(tmpdir(), "tr-fe-host-"));
    stops.push(() => rm(hostHome, { recursive: true, force: true }));
    const browser = await startBrowser();
    stops.push(() => browser.close());

    const hostEnv = { TR_RDV: rdv.url, TR_SOURCE: "screen", DISPLAY: xvfb.display, ...opts.hostEnv };
    const host = {
      /** @type {any} */ target: null,
      /** @type {any} */ w: null,
      async start() {
        this.target = await startTarget({ env: hostEnv, home: hostHome, ownFilesOnly: opts.hostOwnFilesOnly });
        this.w = await openMain(browser, this.target);
        const answer = await invoke(this.target, "host_set_enabled", { enabled: true });
        if (answer.value?.hosting !== true) {
          // What the stand-in counted says which of its checks refused the host.
          const stats = await fetch(`${rdv.url}/test/stats`)
            .then((r) => r.text())
            .catch(() => "");
          assert.fail(`hosting did not start: ${JSON.stringify(answer)}; rendezvous ${stats}`);
        }
        // As the person there sees it: the status line says so (it looks
        // every few seconds), so that no screenshot shows it otherwise.
        await this.w.page.locator("[data-testid=engine-status][data-tone=ready]").waitFor({ timeout: BUSY_MS });
        return identityOf(this.target);
      },
      async kill9() {
        await this.w?.page.close().catch(() => {});
        await this.target?.kill9();
      },
      async restart() {
        await this.target?.close();
        return this.start();
      },
    };
    stops.push(async () => {
      await host.target?.close();
    });
    if (opts.names?.host) {
      // A first start makes the store; hosting is not on yet, so it stops at once.
      const first = await startTarget({ env: hostEnv, home: hostHome });
      await identityOf(first);
      await first.close();
      await renameDevice(hostHome, opts.names.host);
    }
    const identity = await host.start();

    /** @type {Record<string, string>} */
    const viewerEnv = { TR_RDV: rdv.url, ...opts.viewerEnv };
    /** @type {any} */ let viewerXvfb = null;
    if (opts.viewerDisplay) {
      viewerXvfb = await startXvfb();
      stops.push(() => viewerXvfb.close());
      viewerEnv.DISPLAY = viewerXvfb.display;
    }
    const viewerHome = await mkdtemp(join(tmpdir(), "tr-fe-viewer-"));
    stops.push(() => rm(viewerHome, { recursive: true, force: true }));
    let viewerTarget = await startTarget({ env: viewerEnv, home: viewerHome });
    if (opts.names?.viewer) {
      await identityOf(viewerTarget);
      await viewerTarget.close();
      await renameDevice(viewerHome, opts.names.viewer);
      viewerTarget = await startTarget({ env: viewerEnv, home: viewerHome });
    }
    const started = viewerTarget;
    stops.push(() => started.close());
    const viewer = { target: viewerTarget, w: await openMain(browser, viewerTarget), display: viewerXvfb?.display };

    return {
      rdv,
      xvfb,
      screen,
      browser,
      host,
      viewer,
      identity,
      close,
      shot: (name) => join(ARTIFACTS, name),
      // Connects the viewer's page by the host's ID and code, as a person types them.
      async connect(id = identity) {
        const { page } = viewer.w;
        await page
          .getByRole("button", { name: "Home" })
          .first()
          .click()
          .catch(() => {});
        await page.locator("input[name=deviceId]").fill(id.deviceId);
        await page.locator("input[name=secret]").fill(id.oneTimeCode);
        await page.getByRole("button", { name: "Connect", exact: true }).click();
        await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
        await page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });
      },
    };
  } catch (e) {
    await close();
    throw e;
  }
}

/**
 * The program in its own window on `display`, as a person starts it, in
 * `home` (its own runtime folder, no session bus and so no tray: closing the
 * window ends it). `windowState`: the main window's saved size and place.
 * @param {string} display
 * @param {string} home
 * @param {Record<string, string>} env
 * @param {{width: number, height: number}} [windowState]
 */
export async function startWindowProgram(display, home, env, windowState) {
  const config = join(home, ".config");
  const runtime = join(home, "run");
  await mkdir(runtime, { recursive: true, mode: 0o700 });
  if (windowState) {
    await mkdir(join(config, "tovak-remote"), { recursive: true, mode: 0o700 });
    const main = { x: 0, y: 0, maximized: false, visible: true, decorated: true, fullscreen: false, ...windowState };
    await writeFile(join(config, "tovak-remote", ".window-state.json"), JSON.stringify({ main }));
  }
  const [bin, args] = asPersonRuns(/** @type {string} */ (process.env.TR_APP_BIN), []);
  const child = spawn(bin, args, {
    env: {
      ...process.env,
      ...env,
      DISPLAY: display,
      HOME: home,
      XDG_RUNTIME_DIR: runtime,
      XDG_CONFIG_HOME: config,
      XDG_DATA_HOME: join(home, ".local/share"),
      XDG_CACHE_HOME: join(home, ".cache"),
      XDG_STATE_HOME: join(home, ".local/state"),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(runtime, "no-bus")}`,
      // GTK, fontconfig and WebKit keep process-lifetime allocations.
      ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : ""}detect_leaks=0`,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  child.stderr.on("data", (d) => {
    err = (err + d.toString()).slice(-8000);
  });
  /** @type {Promise<number | null>} */
  const exited = new Promise((r) => child.once("exit", (code) => r(code)));
  return {
    child,
    exited,
    running: () => child.exitCode === null && child.signalCode === null,
    stderr: () => err,
    async close() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGTERM");
      await Promise.race([exited, new Promise((r) => setTimeout(r, 10_000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    },
  };
}

// The mapped window titled `title` on `display`: {x, y, width, height}, or null.
export function xWindow(display, title) {
  try {
    const info = execFileSync("xwininfo", ["-display", display, "-name", title], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    if (!info.includes("IsViewable")) return null;
    const v = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)?.[1]);
    return { x: v("Absolute upper-left X"), y: v("Absolute upper-left Y"), width: v("Width"), height: v("Height") };
  } catch {
    return null;
  }
}

// A person's pointer and keys on `display` (x_input.py's steps).
export function xInput(display, ...steps) {
  execFileSync("/usr/bin/python3", [join(import.meta.dirname, "x_input.py"), display, ...steps], { stdio: ["ignore", "ignore", "pipe"] });
}

// Whether the X server of `display` says it repeats held keys (`xset q`: what
// its core keyboard shows).
export function keyRepeatShown(display) {
  const q = execFileSync("xset", ["-display", display, "q"], { encoding: "utf8" });
  const m = /auto repeat:\s+(on|off)/.exec(q);
  if (!m) throw new Error(`xset q says nothing of auto repeat: ${q}`);
  return m[1] === "on";
}

// A key held on the host's own X server (through XTest, as any program there
// may press one) repeats: `typed()` reads what the host's screen has typed.
export async function heldKeyRepeats(display, typed, key = "k") {
  const count = async () => [...(await typed())].filter((c) => c === key).length;
  const before = await count();
  xInput(display, `down:${key}`);
  try {
    await until(async () => (await count()) >= before + 2, `a key held on the host's X server (${display}) repeats`);
  } finally {
    xInput(display, `up:${key}`);
  }
}
