// Two computers, the host in its own desktop window on an X screen where no
// compositing manager runs (a plain Xvfb, as many hosts are): a hosted
// session opens the collaboration windows over the host's screen, and the
// screen must stay seen, by the host's person and by the viewer.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtemp, readdir, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { SCREEN, canvasAt, openMain, startScreenWindow, startXvfb, xScreenshot } from "./computers.mjs";
import { ARTIFACTS, BUSY_MS, asPersonRuns, identityOf, invoke, startBrowser, startTarget, until } from "./harness.mjs";
import { startRdv } from "./peers.mjs";

// Still points of the screen's page: the blocks, the ramp and the
// background, below the moving band and outside the chat bubble's corner.
const POINTS = [
  [200, 330],
  [520, 330],
  [840, 330],
  [120, 547],
  [400, 547],
  [640, 547],
  [900, 547],
  [30, 300],
  [1250, 300],
  [640, 690],
];
const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

describe(
  "two computers, the host in its own window on a screen without compositing",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {Array<() => Promise<unknown>>} */
    const stops = [];
    after(async () => {
      for (const s of stops.splice(0).reverse()) await s().catch(() => {});
    });

    it("a hosted session leaves the host's screen seen, and the viewer's picture matches it", async () => {
      const rdv = await startRdv();
      stops.push(() => rdv.close());
      const xvfb = await startXvfb();
      stops.push(() => xvfb.close());
      const screen = await startScreenWindow(xvfb.display);
      stops.push(() => screen.close());
      const home = await mkdtemp(join(tmpdir(), "tr-fe-window-host-"));
      stops.push(() => rm(home, { recursive: true, force: true }));
      const hostEnv = { TR_RDV: rdv.url, TR_SOURCE: "screen", DISPLAY: xvfb.display };

      // A first start, headless: hosting on (kept for the next start), and the ID and code.
      const first = await startTarget({ env: hostEnv, home });
      assert.equal((await invoke(first, "host_set_enabled", { enabled: true })).value?.hosting, true);
      const identity = await identityOf(first);
      await first.close();
      // The main window starts hidden: what the host's person sees is the screen's own window.
      const config = join(home, ".config");
      const folder = (await readdir(config)).find((f) => existsSync(join(config, f, "bridge-port")));
      assert.ok(folder, "no config folder of the program");
      const main = { width: 1180, height: 780, x: 0, y: 0, maximized: false, visible: false, decorated: true, fullscreen: false };
      await writeFile(join(config, folder, ".window-state.json"), JSON.stringify({ main }));
      const before = await xScreenshot(xvfb.display, join(ARTIFACTS, "window-host-before.png"));

      // The host again, in its window.
      const [bin, args] = asPersonRuns(/** @type {string} */ (process.env.TR_APP_BIN), []);
      const host = spawn(bin, args, {
        env: {
          ...process.env,
          ...hostEnv,
          HOME: home,
          XDG_CONFIG_HOME: config,
          XDG_DATA_HOME: join(home, ".local/share"),
          XDG_CACHE_HOME: join(home, ".cache"),
          XDG_STATE_HOME: join(home, ".local/state"),
          // GTK, fontconfig and WebKit keep process-lifetime allocations.
          ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : ""}detect_leaks=0`,
        },
        stdio: ["ignore", "ignore", "pipe"],
      });
      let hostErr = "";
      host.stderr.on("data", (d) => {
        hostErr = (hostErr + d.toString()).slice(-8000);
      });
      stops.push(async () => {
        if (host.exitCode !== null || host.signalCode !== null) return;
        const gone = new Promise((r) => host.once("exit", r));
        host.kill("SIGTERM");
        await Promise.race([gone, new Promise((r) => setTimeout(r, 10_000))]);
        if (host.exitCode === null && host.signalCode === null) host.kill("SIGKILL");
      });

      const browser = await startBrowser();
      stops.push(() => browser.close());
      const viewerHome = await mkdtemp(join(tmpdir(), "tr-fe-window-viewer-"));
      stops.push(() => rm(viewerHome, { recursive: true, force: true }));
      const viewer = await startTarget({ env: { TR_RDV: rdv.url }, home: viewerHome });
      stops.push(() => viewer.close());
      const { page, problems } = await openMain(browser, viewer);

      // The host registers once its window's start is done: until then the viewer is told it is offline.
      let refusal = "";
      await until(async () => {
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
        // Asked again a moment later (the refusal stays shown until then).
        await page.waitForTimeout(1000);
        return false;
      }, "the viewer's session goes live").catch((e) =>
        assert.fail(`${e.message}; last refusal: ${refusal}; host stderr: ${hostErr.slice(-2000)}`),
      );
      await page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });

      // The host has opened its collaboration windows over its screen.
      const overlayUp = () => {
        try {
          return execFileSync("xwininfo", ["-display", xvfb.display, "-name", "Tovak Remote annotations"], { encoding: "utf8" }).includes(
            "IsViewable",
          );
        } catch {
          return false;
        }
      };
      await until(async () => overlayUp(), "the host's annotation overlay is shown");
      const shown = await xScreenshot(xvfb.display, join(ARTIFACTS, "window-host-hosting.png"));
      const lost = POINTS.filter(([x, y]) => !near(shown.at(x, y), before.at(x, y), 28));
      assert.deepEqual(
        lost.map(([x, y]) => ({ at: [x, y], was: before.at(x, y), now: shown.at(x, y) })),
        [],
        "the host's screen is hidden where it was seen",
      );

      /** @type {any} */ let got = null;
      const want = POINTS.map(([x, y]) => shown.at(x, y));
      await until(
        async () => {
          got = await canvasAt(page, POINTS);
          return got.rgb.every((c, i) => near(c, want[i], 28));
        },
        `the viewer's picture matches the host's screen (last: ${JSON.stringify(got)}, want ${JSON.stringify(want)})`,
      );
      await page.screenshot({ path: join(ARTIFACTS, "window-viewer-live.png") });
      assert.equal(SCREEN.width / SCREEN.height, got.width / got.height);
      assert.deepEqual(problems, []);
    });
  },
);
