// A session page slowed through the browser's CPU throttle (the DevTools
// protocol), and what a test or a benchmark reads meanwhile: every video
// message's age on arrival, the connection pill, and the program's memory.
import { readFileSync } from "node:fs";

// Records, in the page, each video message as its message event reaches the
// page: the page's clock minus the program's send time (the two clocks'
// offset plus the time on the way), its frame number and whether it is a
// keyframe. Call before the page loads; read with `arrivals`.
export async function recordArrivals(page) {
  await page.addInitScript(() => {
    const log = /** @type {Array<{ at: number, lag: number, frame: number, key: boolean }>} */ (
      /** @type {any} */ (window).__trArrivals = []
    );
    const OrigWs = window.WebSocket;
    // @ts-ignore a subclass in place of the page's WebSocket
    window.WebSocket = class extends OrigWs {
      constructor(/** @type {any[]} */ ...a) {
        // @ts-ignore
        super(...a);
        this.addEventListener("message", (m) => {
          if (!(m.data instanceof ArrayBuffer) || m.data.byteLength < 40) return;
          const v = new DataView(m.data, 4);
          // "UART", the flags, the frame number, the ack, capture and send times.
          if (v.getUint32(0, true) !== 0x54524155) return;
          const nowUs = (performance.timeOrigin + performance.now()) * 1000;
          log.push({
            at: performance.now(),
            lag: nowUs - Number(v.getBigUint64(24, true)),
            frame: v.getUint32(8, true),
            key: (v.getUint32(4, true) & 1) === 1,
          });
        });
      }
    };
  });
}

// The messages that arrived since index `from`, each with its age on arrival
// in ms: its lag less the smallest lag seen (a message of the unhurried page
// before the throttle, which took a millisecond or so), which is the clocks'
// offset.
/** @returns {Promise<{ all: number, list: Array<{ at: number, ageMs: number, frame: number, key: boolean }> }>} */
export async function arrivals(page, from = 0) {
  const { all, min, list } = await page.evaluate((from) => {
    const log = /** @type {any[]} */ (/** @type {any} */ (window).__trArrivals ?? []);
    let min = Infinity;
    for (const e of log) min = Math.min(min, e.lag);
    return { all: log.length, min, list: log.slice(from) };
  }, from);
  return { all, list: list.map((e) => ({ at: e.at, ageMs: (e.lag - min) / 1000, frame: e.frame, key: e.key })) };
}

// Slows the page's CPU `rate` times (1: full speed again).
export async function throttle(page, rate) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate });
  return cdp;
}

// The resident memory of process `pid`, in bytes.
export function residentBytes(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  if (!m) throw new Error(`no VmRSS for process ${pid}`);
  return Number(m[1]) * 1024;
}

// Records, in the page, each change of what the connection pill over the
// picture says ("" when it is not shown), as the page makes it: a word shown
// for a moment between two samples is still seen. Call before the page
// loads; read with `pillsSaid`.
export async function recordPills(page) {
  await page.addInitScript(() => {
    const log = /** @type {Array<{ at: number, text: string }>} */ (/** @type {any} */ (window).__trPills = []);
    let last = "";
    const look = () => {
      const pill = document.querySelector("[data-testid=mesh-chip]");
      const text = pill ? (pill.textContent ?? "").trim() : "";
      if (text === last) return;
      last = text;
      log.push({ at: performance.now(), text });
    };
    new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

// The texts the pill showed between the page's times `fromMs` and `toMs`
// (performance.now()), the one showing at `fromMs` included.
/** @returns {Promise<string[]>} */
export async function pillsSaid(page, fromMs, toMs) {
  const log = await page.evaluate(() => /** @type {Array<{ at: number, text: string }>} */ (/** @type {any} */ (window).__trPills ?? []));
  let showing = "";
  const said = new Set();
  for (const e of log) {
    if (e.at <= fromMs) showing = e.text;
    else if (e.at <= toMs) said.add(e.text);
  }
  said.add(showing);
  return [...said];
}

// What the connection pill over the picture says ("" when it is not shown).
export async function pillText(page) {
  const pill = page.getByTestId("mesh-chip");
  return (await pill.count()) > 0 ? (await pill.first().innerText()).trim() : "";
}

// The value at floor(q × n) of the sorted values (0 for none).
export function quantile(values, q) {
  if (values.length === 0) return 0;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(Math.floor(q * s.length), s.length - 1)];
}

// Frames the program never sent the page: the gaps in the frame numbers of
// the messages that arrived (numbers go up by one per frame).
export function framesSkipped(list) {
  let skipped = 0;
  for (let i = 1; i < list.length; i++) {
    const gap = (list[i].frame - list[i - 1].frame) >>> 0;
    if (gap > 1 && gap < 1_000_000) skipped += gap - 1;
  }
  return skipped;
}

// The program's memory allocator keeps freed blocks aside for a while when it
// is built with AddressSanitizer (its quarantine, 256 MB by default): with
// the stream's frames passing through, that alone would read as growth.
export function smallQuarantine(env = process.env.ASAN_OPTIONS) {
  return [env, "quarantine_size_mb=4", "thread_local_quarantine_size_kb=256"].filter(Boolean).join(":");
}
