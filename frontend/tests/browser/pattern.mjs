// What the program's synthetic test pattern looks like at a pixel, to tell a
// decoded picture of it from anything else.

const W = 1920;
const CAPTION_LEN = "TOVAK-REMOTE  FRAME 000000  T=0000000000".length;
// Every frame number repeats its picture (left of the caption text) after this many frames.
export const PATTERN_PERIOD = 320;

export function patternYCbCr(x, y, n, w = W) {
  let Y = Math.floor((((x + y + 4 * n) % 256) * 219) / 255) + 16;
  const e = (12 * n) % w;
  if (x >= e && x < Math.min(e + Math.max(Math.floor(w / 24), 4), w)) Y = 235;
  if (y >= 32 && y < 72 && x >= 32 && x < 32 + Math.min(w - 32, 32 * CAPTION_LEN + 8)) Y = 16;
  const Cb = 96 + (((x >> 1) + 4 * n) % 64);
  const Cr = 96 + (((y >> 1) + 2 * n) % 64);
  return { Y, Cb, Cr };
}

// Near an edge of the pattern (the ramp's wrap, the bar, the caption box) a
// compressed picture blurs: such pixels say nothing.
export function nearEdge(x, y, n, w = W) {
  const d = (x + y + 4 * n) % 256;
  const e = (12 * n) % w;
  const bw = Math.max(Math.floor(w / 24), 4);
  return (
    d < 5 ||
    d > 250 ||
    Math.abs(x - e) < 5 ||
    Math.abs(x - (e + bw)) < 5 ||
    (y >= 27 && y < 77 && Math.abs(x - 32) < 5) ||
    (x >= 27 && (Math.abs(y - 32) < 5 || Math.abs(y - 72) < 5))
  );
}

const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
const MATRICES = {
  bt601: { rv: 1.596, gu: 0.392, gv: 0.813, bu: 2.017 },
  bt709: { rv: 1.793, gu: 0.213, gv: 0.533, bu: 2.112 },
};

export function toRgb({ Y, Cb, Cr }, m) {
  const k = MATRICES[m];
  const l = 1.164 * (Y - 16);
  return [clamp(l + k.rv * (Cr - 128)), clamp(l - k.gu * (Cb - 128) - k.gv * (Cr - 128)), clamp(l + k.bu * (Cb - 128))];
}

// The frame number (mod PATTERN_PERIOD) whose pattern all samples match
// within `tol` per channel, or null. samples: [{x, y, rgb: [r, g, b]}], in
// the pattern's own pixel coordinates. Samples near an edge are left out;
// at least half must remain (with LEFT_COLUMN_POINTS, frames 161 and 162 of
// each period leave exactly half, as the bar crosses the left columns).
export function matchPattern(samples, tol = 40) {
  for (const m of Object.keys(MATRICES)) {
    for (let n = 0; n < PATTERN_PERIOD; n++) {
      let used = 0;
      let ok = true;
      for (const s of samples) {
        if (nearEdge(s.x, s.y, n)) continue;
        const want = toRgb(patternYCbCr(s.x, s.y, n), m);
        if (want.some((v, i) => Math.abs(v - s.rgb[i]) > tol)) {
          ok = false;
          break;
        }
        used++;
      }
      if (ok && used >= Math.ceil(samples.length / 2)) return { n, matrix: m, used };
    }
  }
  return null;
}

// Sample points in the left columns, below and inside the caption box.
export const LEFT_COLUMN_POINTS = [
  [4, 120],
  [18, 200],
  [30, 333],
  [9, 470],
  [24, 610],
  [14, 750],
  [34, 52],
  [6, 880],
  [27, 1010],
  [2, 1070],
];
