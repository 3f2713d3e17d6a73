// Two computers, the host as its person runs it: the program in its own
// desktop window (GTK and WebKitGTK) on its own Xvfb, where a chromium window
// is the host's screen; hosting on and the main window hidden, so what the
// host's person sees is that screen with the collaboration windows over it.
// The viewer is a headless program whose page runs in the test's chromium.
// A compositing manager (xcompmgr) may run on the host's display, and be
// stopped and started again. Everything stops with close(), even after a
// failure half-way.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SCREEN, openMain, renameDevice, startScreenWindow, startWindowProgram, startXvfb, xScreenshot } from "./computers.mjs";
import { ARTIFACTS, BUSY_MS, identityOf, invoke, startBrowser, startTarget, until } from "./harness.mjs";
import { startRdv } from "./peers.mjs";

// Whether a window of that name is mapped on the display.
export function shownOn(display, name) {
  try {
    return execFileSync("xwininfo", ["-display", display, "-name", name], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    }).includes("IsViewable");
  } catch {
    return false;
  }
}

// The X window that has the display's keyboard (XGetInputFocus, through
// python's ctypes: no X tool in the image says it).
const FOCUS_PY = `import ctypes
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x.XOpenDisplay(None))
w, r = ctypes.c_ulong(), ctypes.c_int()
x.XGetInputFocus(d, ctypes.byref(w), ctypes.byref(r))
print(w.value)`;
export function keyboardWindow(display) {
  return Number(execFileSync("python3", ["-c", FOCUS_PY], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" }).trim());
}
// The X window of that name; 0 when none is.
export function windowNamed(display, name) {
  try {
    const info = execFileSync("xwininfo", ["-display", display, "-name", name], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    return Number(/Window id: (0x[0-9a-f]+)/.exec(info)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// Whether a compositing manager holds the display's screen (xcompmgr names
// the window through which it does).
function compositedNow(display) {
  try {
    return execFileSync("xwininfo", ["-display", display, "-root", "-children"], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    }).includes('"xcompmgr"');
  } catch {
    return false;
  }
}

function compositorOn(display) {
  /** @type {import("node:child_process").ChildProcess | null} */ let child = null;
  const api = {
    async start() {
      if (child && child.exitCode === null && child.signalCode === null) return;
      child = spawn("xcompmgr", [], { env: { ...process.env, DISPLAY: display }, stdio: "ignore" });
      await until(async () => compositedNow(display), "xcompmgr composites the host's screen");
    },
    async stop() {
      const c = child;
      child = null;
      if (!c || c.exitCode !== null || c.signalCode !== null) return;
      const gone = new Promise((r) => c.once("exit", r));
      c.kill("SIGKILL");
      await gone;
    },
  };
  return api;
}

/**
 * opts.hostName: the host's device name; opts.compositing: xcompmgr runs on
 * the host's display from before the host starts; opts.screen: the host's
 * screen size (SCREEN).
 */
export async function startHostWindow(opts = {}) {
  /** @type {Array<() => Promise<unknown>>} */
  const stops = [];
  const close = async () => {
    for (const s of stops.splice(0).reverse()) await s().catch(() => {});
  };
  try {
    const rdv = await startRdv();
    stops.push(() => rdv.close());
    const screenSize = opts.screen ?? SCREEN;
    const xvfb = await startXvfb(screenSize);
    stops.push(() => xvfb.close());
    const compositor = compositorOn(xvfb.display);
    stops.push(() => compositor.stop());
    if (opts.compositing) await compositor.start();
    const screen = await startScreenWindow(xvfb.display, screenSize);
    stops.push(() => screen.close());
    const home = await mkdtemp(join(tmpdir(), "tr-fe-hostwin-"));
    stops.push(() => rm(home, { recursive: true, force: true }));
    const hostEnv = { TR_RDV: rdv.url, TR_SOURCE: "screen", DISPLAY: xvfb.display };

    // A first start, headless: hosting on (kept for the next start) and the device ID, once the program has one.
    const first = await startTarget({ env: hostEnv, home });
    assert.equal((await invoke(first, "host_set_enabled", { enabled: true })).value?.hosting, true);
    const identity = await identityOf(first);
    await first.close();
    if (opts.hostName) await renameDevice(home, opts.hostName);
    // The main window starts hidden.
    const config = join(home, ".config");
    const folder = (await readdir(config)).find((f) => existsSync(join(config, f, "bridge-port")));
    assert.ok(folder, "no config folder of the program");
    const main = { width: 1180, height: 780, x: 0, y: 0, maximized: false, visible: false, decorated: true, fullscreen: false };
    await writeFile(join(config, folder, ".window-state.json"), JSON.stringify({ main }));

    // The host's screen as its person sees it before the program's windows.
    const before = await xScreenshot(xvfb.display, join(ARTIFACTS, "hostwin-before.png"), screenSize);
    const host = await startWindowProgram(xvfb.display, home, hostEnv);
    stops.push(() => host.close());

    const browser = await startBrowser();
    stops.push(() => browser.close());
    const viewerHome = await mkdtemp(join(tmpdir(), "tr-fe-hostwin-viewer-"));
    stops.push(() => rm(viewerHome, { recursive: true, force: true }));
    const viewer = await startTarget({ env: { TR_RDV: rdv.url }, home: viewerHome });
    stops.push(() => viewer.close());
    const { page, problems } = await openMain(browser, viewer);

    // Connects the viewer by the host's ID and code, as a person types them,
    // and waits for the picture and the host's collaboration windows.
    const connect = async () => {
      // The host registers once its window's start is done: until then the viewer is told it is offline.
      let refusal = "";
      await until(async () => {
        await page.getByRole("button", { name: "Home" }).first().click();
        await page.locator("input[name=deviceId]").fill(identity.deviceId);
        // Each start has its code: the one the service now holds.
        const { code } = await fetch(`${rdv.url}/test/code?device=${identity.deviceId}`).then((r) => r.json());
        if (!code) return false;
        await page.locator("input[name=secret]").fill(code);
        await page.getByRole("button", { name: "Connect", exact: true }).click();
        const live = page.getByTestId("session-phase").filter({ hasText: "Live" });
        const refused = page.locator(".connect-card [role=alert]");
        await live.or(refused).first().waitFor({ timeout: BUSY_MS });
        if (await live.isVisible()) return true;
        refusal = await refused.innerText().catch(() => "?");
        await page.waitForTimeout(1000);
        return false;
      }, "the viewer's session goes live").catch((e) =>
        assert.fail(`${e.message}; last refusal: ${refusal}; host stderr: ${host.stderr().slice(-2000)}`),
      );
      await page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });
      await until(async () => shownOn(xvfb.display, "Tovak Remote annotations"), "the host's annotation overlay is shown");
      await until(async () => shownOn(xvfb.display, "Tovak Remote chat"), "the host's chat bubble is shown");
    };
    // Ends the session from the viewer; the host's windows go with it.
    const end = async () => {
      await page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "End", exact: true }).click();
      await until(async () => !shownOn(xvfb.display, "Tovak Remote annotations"), "the host's overlay closes with the session");
    };
    await connect();

    return {
      rdv,
      xvfb,
      screen,
      before,
      compositor,
      connect,
      end,
      browser,
      viewer,
      page,
      problems,
      identity,
      hostErr: () => host.stderr(),
      // Stops or continues the host program (SIGSTOP, SIGCONT): a host too busy to answer for a while.
      hostSignal: (/** @type {NodeJS.Signals} */ signal) => host.child.kill(signal),
      close,
      screenSize,
    };
  } catch (e) {
    await close();
    throw e;
  }
}
