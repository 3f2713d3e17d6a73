// Input to picture between two program instances on one machine, as a
// person sees it: the viewer's page moves the pointer over the session's
// picture, the host (its real X screen on its own Xvfb, where a chromium
// window draws a square under the pointer) moves its pointer, captures,
// encodes and sends; the figure is the time from the pointer event in the
// viewer's page to the first picture on the viewer's canvas that shows the
// square at the new place (goal: median at most 50 ms, p95 at most 80).
//
// Split at the host's screen page, which notes when each move reaches it
// (wall clock on both pages): viewer event → host page (input batching,
// channel, injection, X, the host page's event) and host page → viewer's
// canvas (the host page's paint, capture, encode, channel, decode, display).
// Beside it, from the same session: the page's own capture → display report
// (log_video_latency: engine, channel, decode and display stages).
//
//   TR_APP_BIN=../build/release/src/tovak-remote node bench/input.bench.mjs
//   TR_INPUT_ROUNDS sets the number of moves (default 40).
import { SCREEN, pictureBox, startComputers } from "../tests/browser/computers.mjs";
import { recordInvokes } from "../tests/browser/picture.mjs";

const ROUNDS = Number(process.env.TR_INPUT_ROUNDS ?? 40);
// Places on the host's screen inside its still blocks, far apart, in turn.
const SPOTS = [[200, 250], [520, 250], [840, 250], [1100, 250], [300, 460], [900, 460]];
// The pixel looked at: inside the 40 px square, up and left of the pointer's
// tip, where a drawn cursor would not cover it.
const LOOK = -12;

const quantile = (xs, q) => xs[Math.min(xs.length - 1, Math.floor(q * xs.length))];

async function main() {
  const c = await startComputers();
  try {
    const page = c.viewer.w.page;
    const calls = recordInvokes(page);
    await c.connect();
    const picture = page.getByTestId("picture");
    // The host's screen page notes when each pointer move reaches it (wall
    // clock, as the viewer's page notes its own), which splits the figure
    // into input → host page and host page → picture.
    await c.screen.page.evaluate(() => {
      const w = /** @type {any} */ (window);
      w.__moves = [];
      w.__frames = [];
      addEventListener("mousemove", (e) => {
        w.__moves.push(performance.timeOrigin + e.timeStamp);
        // The frame that draws the square at its new place.
        requestAnimationFrame(() => w.__frames.push(performance.timeOrigin + performance.now()));
      });
    });
    // Let the first pictures settle (keyframe, rate control) before timing.
    await page.waitForTimeout(2000);
    const samples = [];
    const toHost = [];
    const fromHost = [];
    const hostFrame = [];
    let missed = 0;
    for (let i = 0; i < ROUNDS; i++) {
      const [sx, sy] = SPOTS[i % SPOTS.length];
      const stage = await picture.boundingBox();
      if (!stage) throw new Error("no picture on the page");
      const box = pictureBox(stage);
      // Armed before the move: looks at the canvas each frame from the
      // pointer event until the square shows at the spot.
      await page.evaluate(({ sx, sy, look, width, height }) => {
        const w = /** @type {any} */ (window);
        w.__probe = new Promise((resolve) => {
          const canvas = /** @type {HTMLCanvasElement} */ (document.querySelector("[data-testid=picture]"));
          const ctx = /** @type {CanvasRenderingContext2D} */ (canvas.getContext("2d"));
          let t0 = /** @type {number | null} */ (null);
          addEventListener("pointermove", (e) => { t0 ??= e.timeStamp; }, { capture: true, once: true });
          const giveUp = performance.now() + 3000;
          // Once a frame, as a person would see it: reading the canvas more
          // often takes the page's own time from decoding and drawing.
          const check = () => {
            const x = Math.floor((sx + look) * canvas.width / width);
            const y = Math.floor((sy + look) * canvas.height / height);
            const [r, g, b] = ctx.getImageData(x, y, 1, 1).data;
            if (t0 !== null && r > 200 && g < 90 && b > 200) {
              return resolve({ ms: performance.now() - t0, from: performance.timeOrigin + t0, seen: performance.timeOrigin + performance.now() });
            }
            if (performance.now() > giveUp) return resolve(null);
            requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        });
      }, { sx, sy, look: LOOK, width: SCREEN.width, height: SCREEN.height });
      await page.mouse.move(box.x + (sx * box.w) / SCREEN.width, box.y + (sy * box.h) / SCREEN.height);
      const got = await page.evaluate(() => /** @type {any} */ (window).__probe);
      if (got === null) missed++;
      else {
        samples.push(got.ms);
        // The first move the host's page saw after the viewer's event.
        const { moves, frames } = await c.screen.page.evaluate(() => {
          const w = /** @type {any} */ (window);
          return { moves: w.__moves.splice(0), frames: w.__frames.splice(0) };
        });
        const reached = moves.find((t) => t >= got.from - 1);
        if (reached !== undefined) {
          toHost.push(reached - got.from);
          fromHost.push(got.seen - reached);
          const drawn = frames.find((t) => t >= reached);
          if (drawn !== undefined) hostFrame.push(drawn - reached);
        }
      }
      await page.waitForTimeout(120);
    }
    samples.sort((a, b) => a - b);
    console.log(`frontend/input  pointer move in the viewer's page → the host's change on its canvas, ${samples.length} of ${ROUNDS} moves seen (${missed} not within 3 s)`);
    if (samples.length > 0) {
      console.log(`  input → picture  median ${quantile(samples, 0.5).toFixed(1)} ms, p95 ${quantile(samples, 0.95).toFixed(1)} ms, best ${samples[0].toFixed(1)}, worst ${samples.at(-1).toFixed(1)} (goal: median ≤ 50, p95 ≤ 80)`);
    }
    toHost.sort((a, b) => a - b);
    fromHost.sort((a, b) => a - b);
    if (toHost.length > 0) {
      console.log(`  of which: viewer event → host page's event median ${quantile(toHost, 0.5).toFixed(1)} ms (p95 ${quantile(toHost, 0.95).toFixed(1)}), host page's event → viewer's canvas median ${quantile(fromHost, 0.5).toFixed(1)} ms (p95 ${quantile(fromHost, 0.95).toFixed(1)})`);
    }
    hostFrame.sort((a, b) => a - b);
    if (hostFrame.length > 0) {
      console.log(`  host page's event → its next animation frame median ${quantile(hostFrame, 0.5).toFixed(1)} ms (p95 ${quantile(hostFrame, 0.95).toFixed(1)})`);
    }
    const report = calls.filter((x) => x.cmd === "log_video_latency").at(-1)?.args.latency;
    if (report) {
      console.log(`  capture → display (page's report) engine ${report.engineMs.toFixed(2)} · ipc ${report.ipcMs.toFixed(2)} · decode ${report.decodeMs.toFixed(2)} · display p50 ${report.displayMs.toFixed(2)} p95 ${report.displayP95Ms.toFixed(2)} ms over ${report.frames} frames, ${report.dropped} dropped`);
    }
    const text = await page.getByTestId("capture-display").innerText().catch(() => "");
    if (text) console.log(`  session panel: ${text.replace(/\s+/g, " ")}`);
    await page.screenshot({ path: c.shot("input-bench-viewer.png") });
  } finally {
    await c.close();
  }
}

await main();
