// The session window's video path in Debian's chromium at 1080p:
//  - per-frame decode-and-draw time of the synthetic pattern's H.264 clip
//    (WebCodecs decode, then the frame converted to RGBA and put on an opaque
//    low-latency 2D canvas, as the session window draws software-decoded
//    frames; and drawImage of the frame, which it no longer uses for them),
//    beside decode alone as the reference measured in the same run;
//  - the capture → canvas latency figures of the page's own latency reports
//    (log_video_latency) while the live session view runs against the bridge
//    stand-in, and then the real program's loopback session with TR_APP_BIN.
//
//   node bench/video.bench.mjs          (after `npm run build`)
import { startBrowser, startTarget, watchedPage } from "../tests/browser/harness.mjs";
import { recordInvokes } from "../tests/browser/picture.mjs";
import { loadClip } from "../tests/support/bridge-standin.mjs";

const ROUNDS = 4;

// draw: "none"; "convert" (RGBA on the CPU with copyTo, then putImageData:
// the session window's path for software-decoded frames, each frame in turn);
// "drawImage" (the YUV frame drawn by the canvas).
async function decodeInPage(page, aus, draw) {
  return page.evaluate(
    async ({ aus, draw, rounds }) => {
      const bytes = aus.map((a) => ({ keyframe: a.keyframe, data: Uint8Array.from(atob(a.b64), (c) => c.charCodeAt(0)) }));
      const sps = bytes[0].data;
      let codec = "avc1.640028";
      for (let i = 0; i + 6 < sps.length; i++) {
        if (sps[i] === 0 && sps[i + 1] === 0 && sps[i + 2] === 1 && (sps[i + 3] & 31) === 7) {
          codec = "avc1." + [4, 5, 6].map((k) => sps[i + k].toString(16).padStart(2, "0")).join("");
          break;
        }
      }
      const canvas = document.createElement("canvas");
      canvas.width = 1920;
      canvas.height = 1080;
      const ctx = canvas.getContext("2d", { alpha: false, desynchronized: true });
      const per = [];
      const pixels = new ImageData(1920, 1080);
      for (let r = 0; r < rounds; r++) {
        let done = 0;
        let chain = Promise.resolve();
        const t0 = performance.now();
        await new Promise((resolve, reject) => {
          const dec = new VideoDecoder({
            output: (f) => {
              if (draw === "convert") {
                chain = chain.then(async () => {
                  await f.copyTo(pixels.data, { format: "RGBA" });
                  ctx.putImageData(pixels, 0, 0);
                  f.close();
                });
              } else {
                if (draw === "drawImage") ctx.drawImage(f, 0, 0);
                f.close();
              }
              if (++done === bytes.length) {
                dec.close();
                chain.then(() => resolve(undefined), reject);
              }
            },
            error: reject,
          });
          dec.configure({ codec, optimizeForLatency: true });
          bytes.forEach((b, i) =>
            dec.decode(new EncodedVideoChunk({ type: b.keyframe ? "key" : "delta", timestamp: i * 16667, data: b.data })),
          );
          dec.flush().catch(() => {});
        });
        if (draw !== "none") ctx.getImageData(0, 0, 1, 1); // wait for the drawing to land
        per.push((performance.now() - t0) / bytes.length);
      }
      per.sort((a, b) => a - b);
      return { median: per[Math.floor(per.length / 2)], best: per[0], frames: bytes.length };
    },
    { aus, draw, rounds: ROUNDS },
  );
}

// The capture → canvas figures of the session window's own latency report
// (after 120 displayed frames) against `target`.
async function latency(browser, target) {
  const s = await watchedPage(browser.context);
  const calls = recordInvokes(s.page);
  try {
    await s.page.goto(target.url("?window=main&screen=session"));
    await s.page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: 60_000 });
    await s.page.getByTestId("capture-display").waitFor({ timeout: 120_000 });
    const report = calls.filter((c) => c.cmd === "log_video_latency").at(-1)?.args.latency;
    const text = await s.page.getByTestId("capture-display").innerText();
    console.log(
      `  capture → canvas (page's latency report, ${target.real ? "real program, loopback session" : "bridge stand-in, 2 ms engine stage"}): ${text.replace(/\s+/g, " ")}`,
    );
    if (report) {
      console.log(
        `    engine ${report.engineMs.toFixed(2)} · ipc ${report.ipcMs.toFixed(2)} · decode ${report.decodeMs.toFixed(2)} · display p50 ${report.displayMs.toFixed(2)} p95 ${report.displayP95Ms.toFixed(2)} ms over ${report.frames} frames, ${report.dropped} dropped, hardware ${report.decoderHw}`,
      );
    }
  } finally {
    await s.page.close();
  }
}

async function main() {
  const clip = await loadClip();
  const aus = clip.map((a) => ({ keyframe: a.keyframe, b64: Buffer.from(a.data).toString("base64") }));
  const target = await startTarget({ standin: true });
  const browser = await startBrowser();
  try {
    const w = await watchedPage(browser.context);
    // Same origin as the app (a secure context, which WebCodecs needs).
    await w.page.goto(target.url("?window=main&screen=home"));
    await w.page.waitForLoadState("load");
    // Warm-up, then one after the other so that a busy machine weighs on all alike.
    await decodeInPage(w.page, aus, "convert");
    const dec = await decodeInPage(w.page, aus, "none");
    const both = await decodeInPage(w.page, aus, "convert");
    const canvasDraw = await decodeInPage(w.page, aus, "drawImage");
    const line = (r) => `${r.median.toFixed(2)} ms/frame (best ${r.best.toFixed(2)}), ${(r.median / dec.median).toFixed(2)}× the reference`;
    console.log(`frontend/video  1080p H.264, ${dec.frames} frames × ${ROUNDS} rounds, chromium software decoding`);
    console.log(`  decode only (reference)                          ${dec.median.toFixed(2)} ms/frame (best ${dec.best.toFixed(2)})`);
    console.log(`  decode + draw, the session window's path (RGBA)  ${line(both)}`);
    console.log(`  decode + drawImage of the YUV frame              ${line(canvasDraw)}`);
    await w.page.close();
    await latency(browser, target);
  } finally {
    await target.close();
  }
  // The whole path, from the program's capture, when it is given.
  if (process.env.TR_APP_BIN) {
    const real = await startTarget();
    try {
      await latency(browser, real);
    } finally {
      await real.close();
    }
  }
  await browser.close();
}

await main();
