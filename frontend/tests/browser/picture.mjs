// Reading the session window's picture from a test, and pushing its video
// reader behind so that it must drop frames.
import assert from "node:assert/strict";
import { LEFT_COLUMN_POINTS } from "./pattern.mjs";
import { BUSY_MS } from "./harness.mjs";

// Reads the canvas at the pattern's points (scaled when the picture is not 1920 wide).
export async function samplePicture(page, selector = "[data-testid=picture]") {
  return page.evaluate(
    ({ points, selector }) => {
      const c = /** @type {HTMLCanvasElement} */ (document.querySelector(selector));
      const ctx = c.getContext("2d");
      const sx = c.width / 1920;
      const sy = c.height / 1080;
      return {
        width: c.width,
        height: c.height,
        samples: points.map(([x, y]) => ({
          x,
          y,
          rgb: [...ctx.getImageData(Math.floor(x * sx), Math.floor(y * sy), 1, 1).data.slice(0, 3)],
        })),
      };
    },
    { points: LEFT_COLUMN_POINTS, selector },
  );
}

// Samples until the picture differs from `from` (a busy machine decodes slowly).
export async function changedPicture(page, from, timeoutMs = BUSY_MS) {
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
  await page.evaluate((ms) => {
    const end = performance.now() + ms;
    while (performance.now() < end) {
      /* busy */
    }
  }, ms);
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
    } catch {
      /* not a command */
    }
  });
  return calls;
}

// Records, in the page, the video messages that reach it (keyframe or not)
// and its keyframe requests, in order. Call before the page loads; read the
// list with `streamTimeline(page)`.
export async function recordStreamTimeline(page) {
  await page.addInitScript(() => {
    const log = /** @type {string[]} */ (/** @type {any} */ (window).__trStream = []);
    const OrigWs = window.WebSocket;
    // @ts-ignore a subclass in place of the page's WebSocket
    window.WebSocket = class extends OrigWs {
      constructor(/** @type {any[]} */ ...a) {
        // @ts-ignore
        super(...a);
        this.addEventListener("message", (m) => {
          if (!(m.data instanceof ArrayBuffer) || m.data.byteLength < 40) return;
          const b = new Uint8Array(m.data, 4, 5);
          // "UART", then the flags (bit 0: keyframe).
          if (b[0] !== 0x55 || b[1] !== 0x41 || b[2] !== 0x52 || b[3] !== 0x54) return;
          log.push((b[4] & 1) === 1 ? "key" : "delta");
          // holdOnNextFrame: the page's thread stops here, before the page
          // itself sees the message, so those that follow meet it at once.
          const w = /** @type {any} */ (window);
          const hold = w.__trHoldOnNextFrame;
          if (hold) {
            w.__trHoldOnNextFrame = 0;
            const end = performance.now() + hold;
            while (performance.now() < end) {
              /* busy */
            }
          }
        });
      }
    };
    const origFetch = window.fetch;
    window.fetch = (input, init) => {
      if (typeof init?.body === "string" && init.body.startsWith('{"cmd":"request_keyframe"')) log.push("request");
      return origFetch(input, init);
    };
  });
}

// The next video message to reach a page that records its stream timeline
// holds the page's thread for `ms` before the page sees it: frames sent
// together then reach the page together, as they do a page that was held
// up. (A busy machine can otherwise hand them over one by one, each decoded
// before the next comes.)
export async function holdOnNextFrame(page, ms) {
  await page.evaluate((ms) => {
    /** @type {any} */ (window).__trHoldOnNextFrame = ms;
  }, ms);
}

/** @returns {Promise<string[]>} */
export async function streamTimeline(page) {
  return page.evaluate(() => [.../** @type {any} */ (window).__trStream]);
}
