// Input to picture between two computers on one machine: two real program
// instances through the rendezvous stand-in, the host streaming its own Xvfb
// screen. The viewer's page presses a key on the session's picture; one
// sample is the time from the key's dispatch in the viewer's page to the
// first picture on its canvas that shows the host's square flipped between
// black and white. Two host windows answer the key in turn: a bare X window
// that fills the square in its key handler (flip_window.py: the host
// program's own path) and a chromium page that flips it at its next frame (a
// real application's drawing on top).
//
// Each sample is split at every stage the pages, the host's screen and the
// two programs can see (cumulative from the key's dispatch, and each step
// on its own): its session_input call leaves the page; the viewer program
// has it; the host program's sender takes it off the link; the host window
// gets the key (injection, X); the host's screen shows the change (an
// XDamage watcher on the host's display, damage_watch.py); the host captured
// it, encoded it and sent its last packet (the programs' TR_DEBUG_TIMING
// lines); the viewer program hands the frame to the page; the page reads it
// off the bridge's socket; its decoder gets it and hands the picture out; it
// is on the canvas. The pages, the X window and the watcher read the same
// wall clock; the programs stamp the uptime clock, which both share on one
// machine and which the page aligns with clock probes.
// The reference, measured in the same run: capture → canvas of the program's
// own loopback session, from its page's latency report.
//
//   TR_APP_BIN=<program> node bench/input_picture.bench.mjs
//   INPUT_SAMPLES (default 60) sets the number of key presses per window.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { pictureBox, startComputers } from "../tests/browser/computers.mjs";
import { startTarget, watchedPage } from "../tests/browser/harness.mjs";
import { recordInvokes } from "../tests/browser/picture.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const SAMPLES = Number(process.env.INPUT_SAMPLES ?? 60);
const WIDTH = 1280;
const HEIGHT = 720;
const SQUARE = { x: 400, y: 200, w: 480, h: 320 };
const PROBE = [SQUARE.x + SQUARE.w / 2, SQUARE.y + SQUARE.h / 2];

// The host's screen: still, apart from the square that flips on each key.
const FLIP_PAGE = `<!doctype html><html><head><style>
html,body{margin:0;width:100%;height:100%;overflow:hidden;background:#506070;cursor:none}
#sq{position:absolute;left:${SQUARE.x}px;top:${SQUARE.y}px;width:${SQUARE.w}px;height:${SQUARE.h}px;background:#000}
</style></head><body><div id="sq"></div><script>
const sq = document.getElementById("sq");
let white = false;
window.__keys = [];
addEventListener("keydown", (e) => {
  e.preventDefault();
  if (e.repeat) return;
  white = !white;
  sq.style.background = white ? "#fff" : "#000";
  window.__keys.push({ at: performance.timeOrigin + e.timeStamp, white });
});
</script></body></html>`;

// In the viewer's page, before the session starts: when each key is dispatched, when
// each session_input call leaves, and each picture put on the session's
// canvas whose probe point changed from dark to bright or back, with the
// capture time of the frame it came from.
function watchViewer({ probe, width, height }) {
  const w = /** @type {any} */ (window);
  const wall = () => performance.timeOrigin + performance.now();
  w.__keys = [];
  w.__sends = [];
  w.__flips = [];
  w.__decoded = new Map();
  addEventListener(
    "keydown",
    () => {
      w.__keys.push(wall());
    },
    { capture: true },
  );
  const fetch0 = window.fetch;
  window.fetch = function (input, init) {
    if (typeof init?.body === "string" && init.body.includes('"session_input"')) w.__sends.push(wall());
    return fetch0.call(this, input, init);
  };
  // Each video message as the page reads it off the bridge's socket: when,
  // and the viewer program's send time (its engine clock) from its header.
  w.__arrived = new Map();
  const data0 = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data").get;
  Object.defineProperty(MessageEvent.prototype, "data", {
    configurable: true,
    get() {
      const d = data0.call(this);
      if (d instanceof ArrayBuffer && d.byteLength > 36) {
        const v = new DataView(d);
        if (v.getUint32(4, true) === 0x54524155) {
          const ts = Number(v.getBigUint64(20, true));
          if (!w.__arrived.has(ts)) w.__arrived.set(ts, { at: wall(), sendUs: Number(v.getBigUint64(28, true)) });
          if (w.__arrived.size > 600) w.__arrived.delete(w.__arrived.keys().next().value);
        }
      }
      return d;
    },
  });
  w.__submitted = new Map();
  const decode0 = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    w.__submitted.set(chunk.timestamp, wall());
    if (w.__submitted.size > 600) w.__submitted.delete(w.__submitted.keys().next().value);
    return decode0.call(this, chunk);
  };
  let frameTs = -1;
  let bright = null;
  const copyTo0 = VideoFrame.prototype.copyTo;
  VideoFrame.prototype.copyTo = function (...args) {
    frameTs = this.timestamp;
    w.__decoded.set(frameTs, wall());
    if (w.__decoded.size > 600) w.__decoded.delete(w.__decoded.keys().next().value);
    return copyTo0.apply(this, args);
  };
  const seen = (ctx, level) => {
    const now = wall();
    const b = level > 128;
    if (b === bright) return;
    bright = b;
    const arrived = w.__arrived.get(frameTs);
    w.__flips.push({
      at: now,
      bright: b,
      captureUs: frameTs,
      arrivedAt: arrived?.at ?? null,
      sendUs: arrived?.sendUs ?? null,
      submittedAt: w.__submitted.get(frameTs) ?? null,
      decodedAt: w.__decoded.get(frameTs) ?? null,
    });
  };
  const isPicture = (ctx) => ctx.canvas instanceof HTMLCanvasElement && ctx.canvas.dataset.testid === "picture";
  const put0 = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (img, dx, dy, ...rest) {
    const r = put0.call(this, img, dx, dy, ...rest);
    if (isPicture(this) && rest.length === 0) {
      const x = Math.floor((probe[0] * img.width) / width);
      const y = Math.floor((probe[1] * img.height) / height);
      seen(this, img.data[(y * img.width + x) * 4 + 1]);
    }
    return r;
  };
  const draw0 = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const r = draw0.apply(this, args);
    if (isPicture(this)) {
      if (args[0] instanceof VideoFrame) {
        frameTs = args[0].timestamp;
        w.__decoded.set(frameTs, wall());
      }
      const c = this.canvas;
      seen(this, this.getImageData(Math.floor((probe[0] * c.width) / width), Math.floor((probe[1] * c.height) / height), 1, 1).data[1]);
    }
    return r;
  };
}

// Engine uptime (ms) minus the page's wall clock (ms), from the probe with
// the shortest round trip.
async function engineOffsetMs(page, target) {
  return page.evaluate(
    async ({ key, label }) => {
      let best = null;
      for (let i = 0; i < 16; i++) {
        const t0 = performance.timeOrigin + performance.now();
        const res = await fetch("/invoke", {
          method: "POST",
          headers: { "X-TR-Key": key, "X-TR-Window": label, "Content-Type": "application/json" },
          body: JSON.stringify({ cmd: "engine_clock_us", args: {} }),
        });
        const engineUs = Number((await res.json()).value);
        const t1 = performance.timeOrigin + performance.now();
        if (!best || t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: engineUs / 1000 - (t0 + t1) / 2 };
      }
      return best.offset;
    },
    { key: target.key, label: target.label },
  );
}

// The reference: capture → canvas of the program's own loopback session
// (host and viewer in one program, the synthetic pattern at 60 frames per
// second), from the page's latency report over 120 shown frames.
async function loopbackReference(browser) {
  const target = await startTarget();
  const s = await watchedPage(browser.context);
  const calls = recordInvokes(s.page);
  try {
    await s.page.goto(target.url("?window=main&screen=session"));
    await s.page.getByTestId("capture-display").waitFor({ timeout: 120_000 });
    return calls.filter((c) => c.cmd === "log_video_latency").at(-1)?.args.latency ?? null;
  } finally {
    await s.page.close();
    await target.close();
  }
}

function cpuName() {
  const info = readFileSync("/proc/cpuinfo", "utf8");
  const field = (k) => new RegExp(`^${k}\\s*:\\s*(.*)$`, "m").exec(info)?.[1] ?? "?";
  const n = (info.match(/^processor\s*:/gm) ?? []).length;
  return `${field("model name")} (family ${field("cpu family")} model ${field("model")}), ${n} vCPUs`;
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN;
};
const fmt = (xs) => `median ${quantile(xs, 0.5).toFixed(1)}  p95 ${quantile(xs, 0.95).toFixed(1)}`;

const col = (rows, k) => rows.map((r) => r[k]).filter((x) => Number.isFinite(x));

// A python helper on the host's display that prints `ready` (its own word
// for it) once it runs, then a line for each thing it saw; `onLine` reads
// those lines.
async function startDisplayHelper(display, script, args, what, ready, onLine) {
  const child = spawn("python3", [join(here, script), ...args.map(String)], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start within 10 s`)), 10_000);
    let out = "";
    child.stdout.on("data", (d) => {
      out += d.toString();
      let nl;
      while ((nl = out.indexOf("\n")) >= 0) {
        const line = out.slice(0, nl);
        out = out.slice(nl + 1);
        if (line === ready) {
          clearTimeout(timer);
          resolve(undefined);
        }
        onLine(line);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}`));
    });
  });
  return () => {
    child.kill("SIGTERM");
  };
}

// The bare X window on the host's display; its key times as it printed them.
async function startFlipWindow(display) {
  const keys = [];
  const close = await startDisplayHelper(
    display,
    "flip_window.py",
    [SQUARE.x, SQUARE.y, SQUARE.w, SQUARE.h],
    "the X window",
    "shown",
    (line) => {
      const m = /^key (\S+) (\d)$/.exec(line);
      if (m) keys.push({ at: Number(m[1]) * 1000, white: m[2] === "1" });
    },
  );
  return { keys, close };
}

// The damage watcher on the host's display: when something was drawn over
// the probe point.
async function startDamageWatch(display) {
  const drawn = [];
  const close = await startDisplayHelper(display, "damage_watch.py", PROBE, "the damage watcher", "ready", (line) => {
    const m = /^damage (\S+)$/.exec(line);
    if (m) drawn.push(Number(m[1]) * 1000);
  });
  return { drawn, close };
}

// The host program's timing lines (TR_DEBUG_TIMING), engine clock in µs:
// when its sender took input off the link, and for each frame by its capture
// time, when it was encoded and when its last packet left.
function hostTimes(stderr) {
  const inputs = [];
  const frames = new Map();
  for (const line of stderr.split("\n")) {
    let m = /^host-input at=(\d+)/.exec(line);
    if (m) {
      inputs.push(Number(m[1]));
      continue;
    }
    m = /^host-frame .*capture=(\d+) encoded=(\d+) pushed=(\d+) bytes=(\d+)/.exec(line);
    if (m) {
      frames.set(Number(m[1]), { ...frames.get(Number(m[1])), encoded: Number(m[2]), bytes: Number(m[4]) });
      continue;
    }
    m = /^host-sent capture=(\d+) at=(\d+)/.exec(line);
    if (m) frames.set(Number(m[1]), { ...frames.get(Number(m[1])), sent: Number(m[2]) });
  }
  return { inputs, frames };
}

// Presses a key SAMPLES times in the viewer's page, each time waiting for the
// picture to flip; `hostKey` gives the host window's last key time.
async function samples(page, offset, hostKey, drawn, hostStderr, viewerStderr) {
  const rows = [];
  let misses = 0;
  for (let i = 0; i < SAMPLES; i++) {
    const before = await page.evaluate(() => ({ k: window.__keys.length, f: window.__flips.length, s: window.__sends.length }));
    await page.keyboard.down("KeyA");
    const t0 = Date.now();
    let flip = null;
    while (!flip && Date.now() - t0 < 3000) {
      await page.waitForTimeout(20);
      flip = await page.evaluate((n) => window.__flips[n] ?? null, before.f);
    }
    // Released once the picture has changed (or given up on), as a person's
    // key is held for a while: a release right behind the press would race
    // the press's picture through both programs and the page.
    await page.keyboard.up("KeyA");
    const v = await page.evaluate((b) => ({ key: window.__keys[b.k], send: window.__sends[b.s] ?? null }), before);
    const host = await hostKey();
    if (!flip || v.key === undefined || !host) {
      misses++;
      continue;
    }
    // Engine µs → page wall ms, from the key.
    const fromKey = (us) => (us === null || us === undefined ? NaN : us / 1000 - offset - v.key);
    const times = hostTimes(hostStderr());
    const got = times.inputs.find((us) => fromKey(us) > -1);
    let frame = null;
    for (const [capture, f] of times.frames) {
      if (
        Math.abs(capture - flip.captureUs) < 8000 &&
        (!frame || Math.abs(capture - flip.captureUs) < Math.abs(frame.capture - flip.captureUs))
      ) {
        frame = { capture, ...f };
      }
    }
    const viewIn = [...viewerStderr().matchAll(/^view-input at=(\d+)/gm)].map((m) => Number(m[1])).find((us) => fromKey(us) > -1);
    rows.push({
      total: flip.at - v.key,
      send: v.send !== null ? v.send - v.key : NaN,
      viewIn: fromKey(viewIn),
      hostGot: fromKey(got),
      host: host.at - v.key,
      drawn: (drawn.find((t) => t > v.key) ?? NaN) - v.key,
      capture: fromKey(frame?.capture ?? flip.captureUs),
      encoded: fromKey(frame?.encoded),
      sent: fromKey(frame?.sent),
      delivered: fromKey(flip.sendUs),
      arrived: flip.arrivedAt !== null ? flip.arrivedAt - v.key : NaN,
      submitted: flip.submittedAt !== null ? flip.submittedAt - v.key : NaN,
      decoded: flip.decodedAt !== null ? flip.decodedAt - v.key : NaN,
      bytes: frame?.bytes ?? NaN,
    });
    // Off the 60 Hz beat, so that samples fall anywhere in the capture's period.
    await page.waitForTimeout(150 + Math.random() * 150);
  }
  return { rows, misses };
}

// Cumulative stages from the key, each with the median and p95 of its own
// step (the time since the stage before it).
const STAGES = [
  ["send", "session_input sent by the page"],
  ["viewIn", "viewer program has it"],
  ["hostGot", "host program took the input"],
  ["host", "host window has the key"],
  ["drawn", "host screen shows the change"],
  ["capture", "host captured it"],
  ["encoded", "host encoded it"],
  ["sent", "host sent its last packet"],
  ["delivered", "viewer program handed it on"],
  ["arrived", "viewer page got it"],
  ["submitted", "page's decoder has it"],
  ["decoded", "decoder gave the picture out"],
  ["total", "changed picture on the canvas"],
];

function report(label, { rows, misses }) {
  console.log(`  host window: ${label}, ${rows.length} seen, ${misses} unseen; frame ${fmt(col(rows, "bytes"))} bytes`);
  console.log(`    key → changed picture on the canvas   ${fmt(col(rows, "total"))} ms`);
  console.log("      stage (from the key: median p95 | its step: median p95, ms)");
  let prev = null;
  for (const [k, text] of STAGES) {
    const step = rows.map((r) => r[k] - (prev ? r[prev] : 0)).filter((x) => Number.isFinite(x));
    console.log(
      `      ${text.padEnd(34)} ${quantile(col(rows, k), 0.5).toFixed(1).padStart(6)} ${quantile(col(rows, k), 0.95).toFixed(1).padStart(6)} |` +
        ` ${quantile(step, 0.5).toFixed(1).padStart(6)} ${quantile(step, 0.95).toFixed(1).padStart(6)}`,
    );
    prev = k;
  }
}

async function main() {
  if (!process.env.TR_APP_BIN) throw new Error("set TR_APP_BIN to the program");
  // Both programs print their timing lines (the viewer's environment is the
  // bench's own).
  process.env.TR_DEBUG_TIMING = "1";
  const pc = await startComputers({ hostEnv: { TR_DEBUG_TIMING: "1" } });
  delete process.env.TR_DEBUG_TIMING;
  /** @type {Awaited<ReturnType<typeof startDamageWatch>> | null} */
  let damage = null;
  try {
    const page = pc.viewer.w.page;
    // Before the session starts, so the key listener runs ahead of the session's.
    await page.evaluate(watchViewer, { probe: PROBE, width: WIDTH, height: HEIGHT });
    await pc.screen.page.setContent(FLIP_PAGE);
    try {
      await pc.connect();
    } catch (e) {
      await page.screenshot({ path: pc.shot("input-picture-connect.png") });
      console.error(`host's stderr:\n${pc.host.target.stderr().slice(-3000)}\nviewer's stderr:\n${pc.viewer.target.stderr().slice(-3000)}`);
      throw e;
    }
    const offset = await engineOffsetMs(page, pc.viewer.target);
    damage = await startDamageWatch(pc.xvfb.display);
    const drawn = damage.drawn;
    const hostStderr = () => pc.host.target.stderr();
    const viewerStderr = () => pc.viewer.target.stderr();

    // A click on the picture takes the keyboard (and lands on the host's page).
    const box = pictureBox(await page.getByTestId("stage").boundingBox());
    await page.mouse.click(box.x + 40, box.y + box.h - 40);
    await page.waitForTimeout(1000);

    // First the bare X window, then the chromium page under it.
    const xwin = await startFlipWindow(pc.xvfb.display);
    let byX;
    try {
      await page.waitForTimeout(1000);
      byX = await samples(page, offset, () => xwin.keys.at(-1), drawn, hostStderr, viewerStderr);
    } finally {
      xwin.close();
    }
    await page.waitForTimeout(1000);
    const byPage = await samples(page, offset, () => pc.screen.page.evaluate(() => window.__keys.at(-1)), drawn, hostStderr, viewerStderr);
    await page.screenshot({ path: pc.shot("input-picture-viewer.png") });

    const reference = await loopbackReference(pc.browser);

    console.log(`frontend/input-picture  ${SAMPLES} key presses on each host window, ${cpuName()}, load ${loadavg()[0].toFixed(1)}`);
    report("a bare X window (drawn in its key handler)", byX);
    report("a chromium page (drawn at its next frame)", byPage);
    if (reference) {
      console.log(
        `  reference, capture → canvas of the loopback session (page's report over ${reference.frames} frames): ` +
          `median ${reference.displayMs.toFixed(1)}  p95 ${reference.displayP95Ms.toFixed(1)} ms ` +
          `(engine ${reference.engineMs.toFixed(1)} · ipc ${reference.ipcMs.toFixed(1)} · decode ${reference.decodeMs.toFixed(1)}), hardware ${reference.decoderHw}`,
      );
      console.log(
        `  key → picture (bare X window) / reference: ${(quantile(col(byX.rows, "total"), 0.5) / reference.displayMs).toFixed(2)}×`,
      );
    } else {
      console.log("  reference: the loopback session's page sent no latency report");
    }
  } finally {
    damage?.close();
    await pc.close();
  }
}

await main();
