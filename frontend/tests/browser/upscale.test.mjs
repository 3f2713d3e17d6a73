// What the GPU upscaler draws, in Debian's chromium (WebGL2 on SwiftShader):
// the session window's upscaling module runs on its own in a blank page on a
// small test picture (the window itself keeps to its 2D canvas on an emulated
// GL), and the result is read back and compared with the source.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { transform } from "esbuild";
import { ARTIFACTS, startBrowser, watchedPage } from "./harness.mjs";

const SRC = new URL("../../src/session/upscale.ts", import.meta.url);

describe("GPU upscaling shaders", { timeout: 300_000 }, () => {
  /** @type {any} */ let browser;
  /** @type {any} */ let w;

  before(async () => {
    const code = (await transform(await readFile(SRC, "utf8"), { loader: "ts", format: "iife", globalName: "TrUpscale" })).code;
    browser = await startBrowser();
    w = await watchedPage(browser.context);
    await w.page.setContent("<!doctype html><body style='margin:0;background:#222'></body>");
    await w.page.addScriptTag({ content: code });
  });
  after(async () => {
    await browser?.close();
  });

  // The source (160 × 90): left half a black/white vertical edge at x = 40,
  // a red square top left (orientation), a horizontal grey ramp on the right,
  // a flat blue block bottom right. Upscaled by `k` with sharpening `sharpen`.
  async function upscale(k, sharpen) {
    return w.page.evaluate(
      ({ k, sharpen }) => {
        const W = 160,
          H = 90;
        const src = new ImageData(W, H);
        for (let y = 0; y < H; y++) {
          for (let x = 0; x < W; x++) {
            let rgb;
            if (x < 16 && y < 16) rgb = [255, 0, 0];
            else if (x < 80) rgb = x < 40 ? [0, 0, 0] : [255, 255, 255];
            else if (y < 45) {
              const v = Math.round(((x - 80) / 79) * 255);
              rgb = [v, v, v];
            } else rgb = [30, 60, 200];
            src.data.set([...rgb, 255], (y * W + x) * 4);
          }
        }
        const canvas = document.createElement("canvas");
        document.body.appendChild(canvas);
        // @ts-ignore the module's global
        const up = TrUpscale.Upscaler.create(canvas);
        if (!up) return null;
        const out = { width: W * k, height: H * k };
        // @ts-ignore
        up.draw({ frame: null, pixels: src }, { width: W, height: H }, out, TrUpscale.rcasStrength(sharpen));
        // Read back in the same task (the drawing buffer is not kept).
        const c2 = document.createElement("canvas");
        c2.width = out.width;
        c2.height = out.height;
        const ctx = /** @type {CanvasRenderingContext2D} */ (c2.getContext("2d"));
        ctx.drawImage(canvas, 0, 0);
        const px = ctx.getImageData(0, 0, out.width, out.height).data;
        canvas.style.cssText = "display:block;width:" + out.width + "px;height:" + out.height + "px;image-rendering:pixelated";
        const at = (x, y) => [...px.subarray((y * out.width + x) * 4, (y * out.width + x) * 4 + 3)];
        // The edge row across x = 40 (in output pixels 40k ± 3k), at mid height of the left half.
        const row = [];
        for (let x = 37 * k; x < 43 * k; x++) row.push(at(x, 45 * k)[0]);
        const ramp = [];
        for (let x = 82 * k; x < 158 * k; x += k) ramp.push(at(x, 20 * k)[0]);
        return {
          renderer: up.renderer,
          size: [canvas.width, canvas.height],
          red: at(4 * k, 4 * k),
          black: at(20 * k, 60 * k),
          white: at(60 * k, 60 * k),
          blue: at(120 * k, 70 * k),
          row,
          ramp,
        };
      },
      { k, sharpen },
    );
  }

  it("keeps flat colours and the picture's orientation, and edges without ringing, at 2× and 3×", async () => {
    for (const k of [2, 3]) {
      const r = await upscale(k, 0.25);
      assert.ok(r, "no WebGL2 context in this chromium");
      assert.deepEqual(r.size, [160 * k, 90 * k]);
      const near = (got, want, tol = 3) =>
        assert.ok(
          got.every((v, i) => Math.abs(v - want[i]) <= tol),
          `${got} is not ${want}`,
        );
      near(r.red, [255, 0, 0]);
      near(r.black, [0, 0, 0]);
      near(r.white, [255, 255, 255]);
      near(r.blue, [30, 60, 200]);
      // Across the edge: black, then white, never outside 0..255 and never
      // back (no halo); the step takes at most k + 1 output pixels.
      for (let i = 1; i < r.row.length; i++) assert.ok(r.row[i] >= r.row[i - 1], `the edge rings: ${r.row}`);
      assert.equal(r.row[0], 0);
      assert.equal(r.row.at(-1), 255);
      assert.ok(r.row.filter((v) => v > 8 && v < 247).length <= k + 1, `a soft edge: ${r.row}`);
      // The ramp stays a ramp.
      for (let i = 1; i < r.ramp.length; i++) assert.ok(r.ramp[i] >= r.ramp[i - 1] - 2, `the ramp: ${r.ramp}`);
      assert.ok(r.ramp[0] < 16 && r.ramp.at(-1) > 240, `the ramp's ends: ${r.ramp}`);
    }
    await w.page.screenshot({ path: join(ARTIFACTS, "upscale-shaders.png"), fullPage: true });
    assert.deepEqual(w.problems, []);
  });
});
