// Two computers, the host in its own desktop window on an X screen where no
// compositing manager runs (a plain Xvfb, as many hosts are): a hosted
// session opens the collaboration windows over the host's screen, and the
// screen must stay seen, by the host's person and by the viewer.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { SCREEN, canvasAt, startComputers, startWindowProgram, startXvfb, xInput, xScreenshot, xWindow } from "./computers.mjs";
import { ARTIFACTS, BUSY_MS, until } from "./harness.mjs";
import { startHostWindow } from "./host_window.mjs";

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
      const pc = await startHostWindow();
      stops.push(() => pc.close());
      const { page, problems, before } = pc;
      const shown = await xScreenshot(pc.xvfb.display, join(ARTIFACTS, "window-host-hosting.png"));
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

// The viewer in its own window at 1024 × 700 (as the program opens it on a
// small screen), driven by a person's pointer and keys through X: the tab
// strip along the page's top edge, the picture's keyboard, and Quit.
describe(
  "two computers, the viewer in its own window",
  { timeout: 400_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {Array<() => Promise<unknown>>} */
    const stops = [];
    after(async () => {
      for (const s of stops.splice(0).reverse()) await s().catch(() => {});
    });

    it("every tab takes its click, Ctrl+Q in the picture goes to the other computer, and quitting a live session asks first", async () => {
      const pc = await startComputers();
      stops.push(() => pc.close());
      const view = { width: 1024, height: 700 };
      const screen = { width: 1280, height: 800 };
      const xv = await startXvfb(screen);
      stops.push(() => xv.close());
      const home = await mkdtemp(join(tmpdir(), "tr-fe-window-viewer-"));
      stops.push(() => rm(home, { recursive: true, force: true }));
      const viewer = await startWindowProgram(xv.display, home, { TR_RDV: pc.rdv.url, TR_OPEN: "home" }, view);
      stops.push(() => viewer.close());
      const input = (...steps) => xInput(xv.display, ...steps);

      // Where the page is on the screen: without a compositor GTK draws the
      // same border on every side of the window.
      const w = await until(async () => xWindow(xv.display, "Tovak Remote"), `the viewer's window shows (${viewer.stderr()})`);
      const border = (w.width - view.width) / 2;
      assert.ok(Number.isInteger(border) && border >= 0, `window ${w.width} × ${w.height}`);
      const at = (x, y) => `${Math.round(w.x + border + x)},${Math.round(w.y + border + y)}`;
      // The same page in the test's browser at the same size says where its controls are.
      const { page } = pc.viewer.w;
      await page.setViewportSize(view);
      const homeTab = /** @type {{x: number, y: number, width: number, height: number}} */ (
        await page.getByRole("tab").first().boundingBox()
      );
      const homeNav = /** @type {{x: number, y: number, width: number, height: number}} */ (
        await page.locator(".nav-item[data-route=home]").boundingBox()
      );
      const tabY = homeTab.y + homeTab.height / 2;
      const clicks = {
        homeTab: at(homeTab.x + homeTab.width / 2, tabY),
        // The session's tab follows the first, 2 px on.
        sessionTab: at(homeTab.x + homeTab.width + 2 + 30, tabY),
        homeNav: at(homeNav.x + homeNav.width / 2, homeNav.y + homeNav.height / 2),
        // The strip's empty part: a click there gives the page the keyboard.
        strip: at(view.width - 240, tabY),
      };

      // The host's screen in the viewer's window: its red and green blocks.
      const near = (c, want) => c.every((v, i) => Math.abs(v - want[i]) <= 28);
      /** @type {any} */ let last = null;
      const look = async (name) => {
        last = await xScreenshot(xv.display, name ? join(ARTIFACTS, name) : undefined, screen);
        let red = 0;
        let green = 0;
        for (let y = 0; y < screen.height; y += 2)
          for (let x = 0; x < screen.width; x += 2) {
            const c = last.at(x, y);
            if (near(c, [0xd0, 0x30, 0x30])) red++;
            else if (near(c, [0x30, 0xa0, 0x40])) green++;
          }
        return red > 300 && green > 300;
      };
      const showsPicture = (want, what, name) => until(async () => (await look(name)) === want, what);

      // Connected as a person does: Ctrl+N, the ID, Tab, the code, Enter;
      // typed again only when a whole busy machine's wait showed no picture
      // (keys sent before the window took them), since typing again restarts
      // a connection that was only slow.
      await until(
        async () => {
          input(`click:${clicks.strip}`, "key:ctrl+n", "key:ctrl+a", `type:${pc.identity.deviceId}`, "key:Tab", "key:ctrl+a");
          input(`type:${pc.identity.oneTimeCode}`, "key:Return");
          return until(async () => look(), "the picture", BUSY_MS).then(
            () => true,
            () => false,
          );
        },
        () => `the viewer's window shows the host's screen (${viewer.stderr().slice(-2000)})`,
        2 * BUSY_MS + 15_000,
      );
      await look("window-viewer-session.png");

      // The sidebar's Home, then each tab of the strip, twice.
      input(`click:${clicks.homeNav}`);
      await showsPicture(false, "Home from the sidebar");
      input(`click:${clicks.sessionTab}`);
      await showsPicture(true, "the session's tab shows the picture again", "window-viewer-session-tab.png");
      input(`click:${clicks.homeTab}`);
      await showsPicture(false, "the Home tab shows Home", "window-viewer-home-tab.png");
      input(`click:${clicks.sessionTab}`);
      await showsPicture(true, "the session's tab, once more");

      // A click into the picture gives it the keyboard: Ctrl+Q goes to the
      // host's screen, and the viewer goes on (the next key follows it there).
      let red = [0, 0];
      for (let y = 300; y < screen.height && !red[0]; y += 4)
        for (let x = 240; x < screen.width; x += 4)
          if (near(last.at(x, y), [0xd0, 0x30, 0x30])) {
            red = [x, y];
            break;
          }
      input(`click:${red[0] + 20},${red[1] + 20}`, "key:ctrl+q", "type:x");
      await until(async () => (await pc.screen.typed()).endsWith("qx"), "Ctrl+Q and x reach the host's screen");
      assert.equal(viewer.running(), true, `the viewer quit: ${viewer.stderr().slice(-2000)}`);
      assert.equal(xWindow(xv.display, "Quit Tovak Remote?"), null, "Ctrl+Q in the picture asked to quit");

      // The picture lets the keyboard go (Escape); Ctrl+Q then asks, since a
      // session is live: Cancel (Escape) goes on, Quit (Alt+Q) quits.
      input("key:Escape", "key:ctrl+q");
      await until(async () => xWindow(xv.display, "Quit Tovak Remote?"), "the question before quitting");
      await xScreenshot(xv.display, join(ARTIFACTS, "window-viewer-quit-question.png"), screen);
      input("key:Escape");
      await until(async () => xWindow(xv.display, "Quit Tovak Remote?") === null, "Cancel closes the question");
      assert.equal(viewer.running(), true, "Cancel quit");
      await showsPicture(true, "the session goes on after Cancel");
      input("key:ctrl+q");
      await until(async () => xWindow(xv.display, "Quit Tovak Remote?"), "the question, again");
      input("key:alt+q");
      assert.equal(await viewer.exited, 0, viewer.stderr().slice(-2000));
    });
  },
);
