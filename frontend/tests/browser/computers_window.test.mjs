// Two computers, the host in its own desktop window on an X screen where no
// compositing manager runs (a plain Xvfb, as many hosts are): a hosted
// session opens the collaboration windows over the host's screen, and the
// screen must stay seen, by the host's person and by the viewer.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { SCREEN, canvasAt, xScreenshot } from "./computers.mjs";
import { ARTIFACTS, until } from "./harness.mjs";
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
