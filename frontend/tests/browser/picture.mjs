// Reading the session window's picture from a test, and pushing its video
// reader behind so that it must drop frames.
import assert from "node:assert/strict";
import { LEFT_COLUMN_POINTS } from "./pattern.mjs";

// Reads the canvas at the pattern's points (scaled when the picture is not 1920 wide).
export async function samplePicture(page, selector = "[data-testid=picture]") {
  return page.evaluate(({ points, selector }) => {
    const c = /** @type {HTMLCanvasElement} */ (document.querySelector(selector));
    const ctx = c.getContext("2d");
    const sx = c.width / 1920;
    const sy = c.height / 1080;
    return {
      width: c.width,
      height: c.height,
      samples: points.map(([x, y]) => ({ x, y, rgb: [...ctx.getImageData(Math.floor(x * sx), Math.floor(y * sy), 1, 1).data.slice(0, 3)] })),
    };
  }, { points: LEFT_COLUMN_POINTS, selector });
}

// Samples until the picture differs from `from` (a busy machine decodes slowly).
export async function changedPicture(page, from, timeoutMs = 8000) {
  const t0 = Date.now();
  for (;;) {
    const now = await samplePicture(page);
    if (JSON.stringify(now.samples) !== JSON.stringify(from.samples)) return now;
    if (Date.now() - t0 > timeoutMs) assert.fail(`the picture did not change within ${timeoutMs} ms`);
    await page.waitForTimeout(100);
  }
}

// Holds the page's thread for `ms`: the stream's messages pile up in front
// of the decoder and reach it together.
export async function holdPage(page, ms) {
  await page.evaluate((ms) => { const end = performance.now() + ms; while (performance.now() < end) { /* busy */ } }, ms);
}

// The page's bridge calls ({cmd, args}) as they leave it, for a test against
// the real program (which keeps no record of them).
export function recordInvokes(page) {
  /** @type {Array<{ cmd: string, args: any }>} */
  const calls = [];
  page.on("request", (r) => {
    if (r.method() !== "POST" || !new URL(r.url()).pathname.endsWith("/invoke")) return;
    try {
      const body = JSON.parse(r.postData() ?? "{}");
      calls.push({ cmd: body.cmd, args: body.args });
    } catch { /* not a command */ }
  });
  return calls;
}
