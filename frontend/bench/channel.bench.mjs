// Video frames through the program's binary channel into a page in headless
// chromium (the loopback session's 1080p frames: the bridge's queue, the GLib
// main loop, libsoup's WebSocket framing, chromium's socket and the page's
// message task), beside the same sizes over a bare WebSocket on 127.0.0.1
// (node's `ws`, no bridge) into the same page, measured in the same run.
// One-way times: each side's clock is aligned to the page's by its fastest
// probe round trip, as the session window aligns the engine clock.
//
//   TR_APP_BIN=<program> node bench/channel.bench.mjs   (after `npm run build`)
import { once } from "node:events";
import { chromium } from "playwright-core";
import { WebSocketServer } from "ws";
import { CHROMIUM_FLAGS, chromiumPath, startTarget } from "../tests/browser/harness.mjs";

const FRAMES = 300;
const PROBES = 40;
const nowUs = () => (performance.timeOrigin + performance.now()) * 1000;

// The reference server: answers probes with its clock and, when asked, sends
// one message per size (the send time in bytes 24..31, as in the frame header)
// at the program's frame pace.
async function startReference() {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await once(wss, "listening");
  wss.on("connection", (ws) => {
    ws.on("message", async (m, binary) => {
      if (binary) return;
      const msg = JSON.parse(m.toString());
      if (msg.probe !== undefined) ws.send(JSON.stringify({ probe: msg.probe, us: nowUs() }));
      if (Array.isArray(msg.sizes)) {
        for (const size of msg.sizes) {
          const buf = Buffer.alloc(Math.max(size, 32), 0x5a);
          buf.writeBigUInt64LE(BigInt(Math.floor(nowUs())), 24);
          ws.send(buf);
          await new Promise((r) => setTimeout(r, 16));
        }
      }
    });
  });
  const address = /** @type {import("node:net").AddressInfo} */ (wss.address());
  return { port: address.port, close: () => new Promise((r) => wss.close(() => r(undefined))) };
}

// In the page: connects to this computer, attaches a channel of its own and
// records (arrival − send) of FRAMES frames on the engine clock, then the same
// sizes from the reference server on its clock.
async function measure(page, key, label, refPort) {
  return page.evaluate(
    async ({ key, label, refPort, frames, probes }) => {
      const now = () => (performance.timeOrigin + performance.now()) * 1000;
      const invoke = async (cmd, args = {}) => {
        const r = await fetch("/invoke", {
          method: "POST",
          headers: { "X-TR-Key": key, "X-TR-Window": label, "Content-Type": "application/json" },
          body: JSON.stringify({ cmd, args }),
        });
        const b = await r.json();
        if (!b.ok) throw new Error(`${cmd}: ${b.error}`);
        return b.value;
      };
      const offsetOf = (samples) => {
        samples.sort((a, b) => a.back - a.sent - (b.back - b.sent));
        const best = samples[0];
        return best.other - (best.sent + best.back) / 2;
      };
      const median = (v) => {
        const s = [...v].sort((a, b) => a - b);
        return s[Math.floor(s.length / 2)];
      };

      const engine = [];
      for (let i = 0; i < probes; i++) {
        const sent = now();
        const other = Number(await invoke("engine_clock_us"));
        engine.push({ sent, back: now(), other });
      }
      const engineOffset = offsetOf(engine);

      const ws = new WebSocket(`ws://${location.host}/bridge`);
      ws.binaryType = "arraybuffer";
      await new Promise((resolve, reject) => {
        ws.onopen = () => ws.send(JSON.stringify({ key, window: label }));
        ws.onmessage = (m) => {
          if (typeof m.data === "string" && JSON.parse(m.data).ready) resolve(undefined);
        };
        ws.onerror = () => reject(new Error("the bridge socket failed"));
      });
      const id = await invoke("get_identity");
      const session = await invoke("connect", { req: { deviceId: id.deviceId, secret: id.oneTimeCode, secretKind: "oneTimeCode" } });
      const channelId = 7;
      const bridge = [];
      const done = new Promise((resolve) => {
        ws.onmessage = (m) => {
          if (!(m.data instanceof ArrayBuffer) || m.data.byteLength < 36) return;
          const arrival = now() + engineOffset;
          const v = new DataView(m.data);
          if (v.getUint32(0, true) !== channelId) return;
          const send = Number(v.getBigUint64(4 + 24, true));
          bridge.push({ us: arrival - send, size: m.data.byteLength - 4 });
          if (bridge.length === frames) resolve(undefined);
        };
      });
      await invoke("attach_video", { sessionId: session.sessionId, onAu: channelId });
      await done;
      await invoke("end_session", { sessionId: session.sessionId });
      ws.close();
      // The first frames carry the start-up; the keyframe forced on attach is kept.
      const measured = bridge.slice(10);

      const ref = new WebSocket(`ws://127.0.0.1:${refPort}/`);
      ref.binaryType = "arraybuffer";
      await new Promise((r) => {
        ref.onopen = r;
      });
      const refProbes = [];
      for (let i = 0; i < probes; i++) {
        const sent = now();
        const other = await new Promise((r) => {
          ref.onmessage = (m) => r(JSON.parse(m.data).us);
          ref.send(JSON.stringify({ probe: i }));
        });
        refProbes.push({ sent, back: now(), other });
      }
      const refOffset = offsetOf(refProbes);
      const reference = [];
      await new Promise((resolve) => {
        ref.onmessage = (m) => {
          if (!(m.data instanceof ArrayBuffer)) return;
          const arrival = now() + refOffset;
          reference.push(arrival - Number(new DataView(m.data).getBigUint64(24, true)));
          if (reference.length === measured.length) resolve(undefined);
        };
        ref.send(JSON.stringify({ sizes: measured.map((f) => f.size) }));
      });
      ref.close();
      return {
        frames: measured.length,
        medianBytes: median(measured.map((f) => f.size)),
        bridgeUs: median(measured.map((f) => f.us)),
        referenceUs: median(reference),
      };
    },
    { key, label, refPort, frames: FRAMES, probes: PROBES },
  );
}

async function main() {
  if (!process.env.TR_APP_BIN) {
    console.log("frontend/channel  skipped: TR_APP_BIN does not name the program");
    return;
  }
  const target = await startTarget();
  const reference = await startReference();
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: CHROMIUM_FLAGS });
  try {
    // The program's origin (a secure context) without the key in the
    // fragment, so that the front end opens no bridge socket of its own; the
    // page's policy would refuse the reference server's address.
    const context = await browser.newContext({ bypassCSP: true });
    const page = await context.newPage();
    await page.goto(`${target.base}/index.html?window=main`);
    await page.waitForLoadState("load");
    const r = await measure(page, target.key, target.label, reference.port);
    console.log(
      `frontend/channel  1080p loopback frames into a chromium page, ${r.frames} frames, median ${(r.medianBytes / 1024).toFixed(1)} KiB`,
    );
    console.log(`  bare WebSocket on 127.0.0.1 (reference)  ${(r.referenceUs / 1000).toFixed(3)} ms/frame`);
    console.log(
      `  program's binary channel                 ${(r.bridgeUs / 1000).toFixed(3)} ms/frame, added ${((r.bridgeUs - r.referenceUs) / 1000).toFixed(3)} ms`,
    );
  } finally {
    await browser.close();
    await reference.close();
    await target.close();
  }
}

await main();
