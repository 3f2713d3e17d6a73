// Writes tests/fixtures/pattern-1080p.h264: the program's synthetic test
// pattern (luma ramp, moving white bar, chroma ramps, the caption's dark box)
// as real H.264 access units, Annex B, with an access-unit delimiter before
// every frame and the parameter sets repeated before every keyframe, so the
// bridge stand-in can stream it frame by frame. The caption's glyphs are left
// out: the tests only read the picture's left columns.
//
//   node tests/support/make-pattern-clip.mjs [frames]   (needs ffmpeg with libx264)
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const CLIP_W = 1920;
export const CLIP_H = 1080;
export const CLIP_FPS = 60;
export const CLIP_GOP = 30;
const CAPTION_LEN = "TOVAK-REMOTE  FRAME 000000  T=0000000000".length;

// One NV12 frame n of the pattern (same formulas as the program's source).
export function patternFrame(n, w = CLIP_W, h = CLIP_H) {
  const buf = Buffer.alloc(w * h + w * (h >> 1));
  for (let y = 0; y < h; y++) {
    const row = y * w;
    for (let x = 0; x < w; x++) buf[row + x] = Math.floor((((x + y + 4 * n) % 256) * 219) / 255) + 16;
    const e = (12 * n) % Math.max(w, 1);
    buf.fill(235, row + e, row + Math.min(e + Math.max(Math.floor(w / 24), 4), w));
  }
  const c0 = w * h;
  for (let cy = 0; cy < h >> 1; cy++) {
    for (let cx = 0; cx < w >> 1; cx++) {
      buf[c0 + cy * w + 2 * cx] = 96 + ((cx + 4 * n) % 64);
      buf[c0 + cy * w + 2 * cx + 1] = 96 + ((cy + 2 * n) % 64);
    }
  }
  if (h > 32) {
    const x1 = 32 + Math.min(Math.max(w - 32, 0), 32 * CAPTION_LEN + 8);
    for (let y = 32; y < 32 + Math.min(h - 32, 40); y++) buf.fill(16, y * w + 32, y * w + x1);
  }
  return buf;
}

async function main() {
  const frames = Number(process.argv[2] ?? "60");
  const here = dirname(fileURLToPath(import.meta.url));
  const out = join(here, "../fixtures/pattern-1080p.h264");
  const ff = spawn(
    "ffmpeg",
    [
      "-hide_banner",
      "-loglevel",
      "error",
      "-y",
      "-f",
      "rawvideo",
      "-pix_fmt",
      "nv12",
      "-s",
      `${CLIP_W}x${CLIP_H}`,
      "-r",
      String(CLIP_FPS),
      "-i",
      "-",
      "-c:v",
      "libx264",
      "-preset",
      "medium",
      "-tune",
      "zerolatency",
      "-profile:v",
      "high",
      "-pix_fmt",
      "yuv420p",
      "-g",
      String(CLIP_GOP),
      "-keyint_min",
      String(CLIP_GOP),
      "-bf",
      "0",
      "-crf",
      "34",
      "-x264-params",
      "aud=1:repeat-headers=1:scenecut=0",
      "-f",
      "h264",
      out,
    ],
    { stdio: ["pipe", "inherit", "inherit"] },
  );
  for (let n = 0; n < frames; n++) {
    if (!ff.stdin.write(patternFrame(n))) await new Promise((r) => ff.stdin.once("drain", r));
  }
  ff.stdin.end();
  const code = await new Promise((r) => ff.on("exit", r));
  if (code !== 0) throw new Error(`ffmpeg exited with ${code}`);
  console.log(`wrote ${out}`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
