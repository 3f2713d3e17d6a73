// The video channel's messages and the decisions made on them before any
// decoder sees them: header parsing, the codec string from the stream's
// sequence parameter set, keyframe gating, clock alignment and the latency
// figures. Everything here is plain data so it can be tested without a browser.

// 0x54524155: the bytes "UART" in message order.
export const VIDEO_MAGIC = 0x54524155;
export const VIDEO_HEADER_BYTES = 32;
// More frames than this waiting inside the decoder means it is not keeping up:
// drop to the next keyframe rather than show the picture late.
export const MAX_DECODE_QUEUE = 3;
// A frame that took longer than this from the program to the page is too old
// to be worth decoding: the page drops to the next keyframe rather than show
// the picture late.
export const STALE_MS = 1000;
// The picture on the canvas is behind when it is older than this while newer
// frames exist.
export const BEHIND_MS = 1000;
export const MAX_PENDING_META = 32;
export const REPORT_EVERY = 120;
// The session's figures under the picture follow the last REPORT_EVERY frames
// at most this often: a window of 120 frames alone would hold one reading
// for seconds while the rest of the line moves.
export const VIEW_REPORT_MS = 500;
export const CLOCK_PROBES = 5;

export interface VideoMessage {
  keyframe: boolean;
  frameNumber: number;
  ack: number;
  captureUs: number;
  sendUs: number;
  data: Uint8Array;
}

// Null for anything that is not one of the channel's frames.
export function parseVideoMessage(bytes: unknown): VideoMessage | null {
  if (!(bytes instanceof Uint8Array) || bytes.byteLength <= VIDEO_HEADER_BYTES) return null;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (v.getUint32(0, true) !== VIDEO_MAGIC) return null;
  return {
    keyframe: (v.getUint32(4, true) & 1) === 1,
    frameNumber: v.getUint32(8, true),
    ack: v.getUint32(12, true),
    captureUs: Number(v.getBigUint64(16, true)),
    sendUs: Number(v.getBigUint64(24, true)),
    data: bytes.subarray(VIDEO_HEADER_BYTES),
  };
}

// Builds one channel message (the stand-in and the tests use it).
export function buildVideoMessage(m: Omit<VideoMessage, "data">, payload: Uint8Array): Uint8Array {
  const out = new Uint8Array(VIDEO_HEADER_BYTES + payload.byteLength);
  const v = new DataView(out.buffer);
  v.setUint32(0, VIDEO_MAGIC, true);
  v.setUint32(4, m.keyframe ? 1 : 0, true);
  v.setUint32(8, m.frameNumber >>> 0, true);
  v.setUint32(12, m.ack >>> 0, true);
  v.setBigUint64(16, BigInt(Math.max(0, Math.floor(m.captureUs))), true);
  v.setBigUint64(24, BigInt(Math.max(0, Math.floor(m.sendUs))), true);
  out.set(payload, VIDEO_HEADER_BYTES);
  return out;
}

const hex2 = (b: number) => b.toString(16).padStart(2, "0");

// "avc1.PPCCLL" from the first H.264 sequence parameter set (a NAL unit of
// type 7 after a three-byte start code); null when the access unit has none
// (an HEVC stream never has one).
export function avcCodecString(au: Uint8Array): string | null {
  for (let i = 0; i + 6 < au.length; i++) {
    if (au[i] !== 0 || au[i + 1] !== 0 || au[i + 2] !== 1) continue;
    if ((au[i + 3]! & 0x1f) === 7) return `avc1.${hex2(au[i + 4]!)}${hex2(au[i + 5]!)}${hex2(au[i + 6]!)}`;
    i += 2;
  }
  return null;
}

// askAfterMs: the wait this drop starts holds its request back that long
// (the reader then asks through `askFor` even when no further frame comes).
export type GateDrop = { action: "drop"; requestKeyframe: boolean; askAfterMs?: number; wait?: number };
export type GateDecision = GateDrop | { action: "configure"; codec: string } | { action: "decode" };

// A decoder slower than the stream falls behind again right after each
// keyframe: without a pause between requests the page would cycle keyframe →
// backlog → drop → request as fast as the program answers, and every extra
// keyframe costs more bytes and more decoding. A wait that starts within
// CALM_MS of the previous one's end asks only once it has lasted the back-off,
// which doubles from BACKOFF_MIN_MS up to BACKOFF_MAX_MS (so the picture
// still moves about once a second); meanwhile the program's own periodic
// keyframes end waits without being asked. CALM_MS without a wait starts over
// with an immediate request.
export const BACKOFF_MIN_MS = 250;
export const BACKOFF_MAX_MS = 1000;
export const CALM_MS = 5000;

// Which frames reach the decoder. Nothing before a keyframe that carries a
// sequence parameter set; once configured, a frame the decoder cannot take in
// time, or one that arrived stale, starts a wait for the next keyframe (at
// most one keyframe request per wait, delayed by the back-off when waits keep
// coming). A keyframe is decoded however old: it is the way back to a
// current picture.
export class KeyframeGate {
  codec: string | null = null;
  waiting = false;
  dropped = 0;
  // How long the current wait holds its request back (0: asks at once).
  backoffMs = 0;
  private asked = false;
  private waitStartMs = 0;
  private lastWaitEndMs = -Infinity;
  private waitId = 0;

  decide(m: { keyframe: boolean; data: Uint8Array }, decodeQueueSize: number, nowMs = 0, stale = false): GateDecision {
    if (this.codec === null) {
      if (!m.keyframe) return { action: "drop", requestKeyframe: false };
      const codec = avcCodecString(m.data);
      if (codec === null) return { action: "drop", requestKeyframe: false };
      this.codec = codec;
      this.endWait(nowMs);
      return { action: "configure", codec };
    }
    if (m.keyframe) {
      this.endWait(nowMs);
      const codec = avcCodecString(m.data);
      if (codec !== null && codec !== this.codec) {
        this.codec = codec;
        return { action: "configure", codec };
      }
      return { action: "decode" };
    }
    if (this.waiting || stale || decodeQueueSize > MAX_DECODE_QUEUE) {
      this.dropped++;
      return this.waitForKeyframe(nowMs);
    }
    return { action: "decode" };
  }

  // A frame was lost before it reached `decide` (the reader had no room to
  // hold it, and counted it): the frames after it cannot be decoded either,
  // so a wait starts as for a dropped frame.
  lost(nowMs: number): GateDrop {
    return this.waitForKeyframe(nowMs);
  }

  private waitForKeyframe(nowMs: number): GateDrop {
    const starts = !this.waiting;
    if (starts) {
      this.waiting = true;
      this.asked = false;
      this.waitId++;
      this.waitStartMs = nowMs;
      this.backoffMs =
        nowMs - this.lastWaitEndMs < CALM_MS ? Math.min(BACKOFF_MAX_MS, this.backoffMs === 0 ? BACKOFF_MIN_MS : this.backoffMs * 2) : 0;
    }
    const ask = !this.asked && nowMs - this.waitStartMs >= this.backoffMs;
    if (ask) this.asked = true;
    if (starts && !ask) return { action: "drop", requestKeyframe: false, askAfterMs: this.backoffMs, wait: this.waitId };
    return { action: "drop", requestKeyframe: ask };
  }

  // The back-off of wait `wait` has run out: true when that wait still goes
  // on and has not asked yet (it asks now).
  askFor(wait: number): boolean {
    if (!this.waiting || wait !== this.waitId || this.asked) return false;
    this.asked = true;
    return true;
  }

  // After a decoder error: configure again at the next keyframe.
  reset(): void {
    this.codec = null;
    this.waiting = false;
  }

  private endWait(nowMs: number) {
    if (this.waiting) this.lastWaitEndMs = nowMs;
    this.waiting = false;
  }
}

// How far behind the picture on the canvas is, on the engine clock: the age
// it had when it was drawn, or, once a newer frame has arrived that is not on
// the canvas yet (waiting in the decoder, or dropped), the time since it was
// captured. A still screen sends nothing new, so its picture stays current.
export class PictureLag {
  private newestUs = -Infinity;
  private shownUs: number | null = null;
  private shownAgeMs = 0;

  arrived(captureUs: number): void {
    if (captureUs > this.newestUs) this.newestUs = captureUs;
  }

  shown(captureUs: number, nowUs: number): void {
    this.shownUs = captureUs;
    this.shownAgeMs = Math.max(0, (nowUs - captureUs) / 1000);
    this.arrived(captureUs);
  }

  // Null before the first picture.
  lagMs(nowUs: number): number | null {
    if (this.shownUs === null) return null;
    return this.newestUs > this.shownUs ? Math.max(this.shownAgeMs, (nowUs - this.shownUs) / 1000) : this.shownAgeMs;
  }
}

export interface ClockProbe {
  sentUs: number;
  returnedUs: number;
  engineUs: number;
}

// Offset from the local clock to the engine's, from the probe with the
// shortest round trip: engine − (sent + returned) / 2.
export function clockOffset(probes: readonly ClockProbe[]): number {
  let best: ClockProbe | null = null;
  for (const p of probes) {
    if (!Number.isFinite(p.engineUs)) continue;
    if (best === null || p.returnedUs - p.sentUs < best.returnedUs - best.sentUs) best = p;
  }
  if (best === null) return 0;
  return best.engineUs - (best.sentUs + best.returnedUs) / 2;
}

export interface LatencyReport {
  engineMs: number;
  ipcMs: number;
  decodeMs: number;
  displayMs: number;
  displayP95Ms: number;
  frames: number;
  dropped: number;
  decoderHw: boolean;
}

// The stages of a report that could be measured, in their order: a stage
// whose median is below zero was timed across two clocks that did not agree
// and is left out rather than shown as a time running backwards.
export type LatencyStage = "engine" | "ipc" | "decode";
export function latencyStages(r: Pick<LatencyReport, "engineMs" | "ipcMs" | "decodeMs">): { stage: LatencyStage; ms: number }[] {
  const all: { stage: LatencyStage; ms: number }[] = [
    { stage: "engine", ms: r.engineMs },
    { stage: "ipc", ms: r.ipcMs },
    { stage: "decode", ms: r.decodeMs },
  ];
  return all.filter((s) => Number.isFinite(s.ms) && s.ms >= 0);
}

// The value at floor(q × n) of the sorted samples, clamped to the last one.
export function quantile(samples: readonly number[], q: number): number {
  if (samples.length === 0) return 0;
  const s = [...samples].sort((a, b) => a - b);
  return s[Math.min(Math.floor(q * s.length), s.length - 1)]!;
}

const keepLast = (samples: number[], v: number) => {
  samples.push(v);
  if (samples.length > REPORT_EVERY) samples.shift();
};

// Samples of one reporting window; a report every REPORT_EVERY display
// samples. Beside it, the last REPORT_EVERY samples whatever the window.
export class LatencySampler {
  private engine: number[] = [];
  private ipc: number[] = [];
  private decode: number[] = [];
  private display: number[] = [];
  private droppedAtStart = 0;
  private last = { engine: [] as number[], ipc: [] as number[], decode: [] as number[], display: [] as number[] };

  frame(engineMs: number, ipcMs: number, decodeMs: number): void {
    this.engine.push(engineMs);
    this.ipc.push(ipcMs);
    this.decode.push(decodeMs);
    keepLast(this.last.engine, engineMs);
    keepLast(this.last.ipc, ipcMs);
    keepLast(this.last.decode, decodeMs);
  }

  // The figures of the last REPORT_EVERY frames (fewer at the start); null
  // before the first frame was displayed.
  current(droppedTotal: number, decoderHw: boolean): LatencyReport | null {
    const l = this.last;
    if (l.display.length === 0) return null;
    return {
      engineMs: quantile(l.engine, 0.5),
      ipcMs: quantile(l.ipc, 0.5),
      decodeMs: quantile(l.decode, 0.5),
      displayMs: quantile(l.display, 0.5),
      displayP95Ms: quantile(l.display, 0.95),
      frames: l.display.length,
      dropped: droppedTotal - this.droppedAtStart,
      decoderHw,
    };
  }

  // Returns the window's report when this sample completes it.
  displayed(displayMs: number, droppedTotal: number, decoderHw: boolean): LatencyReport | null {
    keepLast(this.last.display, displayMs);
    this.display.push(displayMs);
    if (this.display.length < REPORT_EVERY) return null;
    const report: LatencyReport = {
      engineMs: quantile(this.engine, 0.5),
      ipcMs: quantile(this.ipc, 0.5),
      decodeMs: quantile(this.decode, 0.5),
      displayMs: quantile(this.display, 0.5),
      displayP95Ms: quantile(this.display, 0.95),
      frames: this.display.length,
      dropped: droppedTotal - this.droppedAtStart,
      decoderHw,
    };
    this.engine = [];
    this.ipc = [];
    this.decode = [];
    this.display = [];
    this.droppedAtStart = droppedTotal;
    return report;
  }
}

// Keeps {send, arrival, ack} per decoder timestamp, the oldest leaving first;
// `dropped` sees each entry that leaves without being taken.
export class PendingMeta<T> {
  private map = new Map<number, T>();
  constructor(
    private readonly limit = MAX_PENDING_META,
    private readonly dropped: (v: T) => void = () => {},
  ) {}
  put(ts: number, v: T): void {
    const old = this.map.get(ts);
    this.map.delete(ts);
    if (old !== undefined) this.dropped(old);
    this.map.set(ts, v);
    while (this.map.size > this.limit) {
      const first = this.map.keys().next().value as number;
      const v = this.map.get(first)!;
      this.map.delete(first);
      this.dropped(v);
    }
  }
  // Every entry leaves.
  clear(): void {
    const all = [...this.map.values()];
    this.map.clear();
    for (const v of all) this.dropped(v);
  }
  take(ts: number): T | undefined {
    const v = this.map.get(ts);
    this.map.delete(ts);
    return v;
  }
  get size(): number {
    return this.map.size;
  }
}
