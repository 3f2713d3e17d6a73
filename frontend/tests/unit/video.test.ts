import { afterEach, describe, expect, it, vi } from "vitest";
import {
  avcCodecString,
  buildVideoMessage,
  clockOffset,
  KeyframeGate,
  LatencySampler,
  parseVideoMessage,
  PendingMeta,
  PictureLag,
  quantile,
  REPORT_EVERY,
  VIDEO_HEADER_BYTES,
  type LatencyReport,
} from "../../src/session/videoframe";
import { VideoStreamReader, type DecoderApi, type DecoderLike, type PictureLagReport } from "../../src/session/videoreader";

const b = (...xs: number[]) => new Uint8Array(xs);
const SPS_HIGH = [0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac];
const IDR = [0, 0, 1, 0x65, 0x88, 0x84];
const SLICE = [0, 0, 1, 0x41, 0x9a];

describe("video message header", () => {
  it("reads the fields of a 1000-byte keyframe message and refuses what is not one", () => {
    const payload = new Uint8Array(1000).fill(7);
    const msg = buildVideoMessage({ keyframe: true, frameNumber: 9, ack: 42, captureUs: 2 ** 40 + 5, sendUs: 2 ** 40 + 900 }, payload);
    expect(msg.length).toBe(1032);
    expect([...msg.subarray(0, 4)]).toEqual([0x55, 0x41, 0x52, 0x54]);
    expect([...msg.subarray(4, 8)]).toEqual([1, 0, 0, 0]);
    const m = parseVideoMessage(msg)!;
    expect(m).toMatchObject({ keyframe: true, frameNumber: 9, ack: 42, captureUs: 2 ** 40 + 5, sendUs: 2 ** 40 + 900 });
    expect(m.data.length).toBe(1000);

    const flagsOtherBits = msg.slice();
    flagsOtherBits[4] = 0xfe;
    expect(parseVideoMessage(flagsOtherBits)!.keyframe).toBe(false);
    const badMagic = msg.slice();
    badMagic[0] = 0;
    expect(parseVideoMessage(badMagic)).toBeNull();
    expect(parseVideoMessage(msg.subarray(0, VIDEO_HEADER_BYTES))).toBeNull();
    expect(parseVideoMessage(msg.buffer)).toBeNull();
    expect(parseVideoMessage("frame")).toBeNull();
  });
});

describe("codec string from the sequence parameter set", () => {
  const cases: { name: string; au: Uint8Array; want: string | null }[] = [
    { name: "High 4.0 after a four-byte start code", au: b(...SPS_HIGH, ...IDR), want: "avc1.640028" },
    {
      name: "Baseline constrained 3.1 after AUD and three-byte start code",
      au: b(0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0x11),
      want: "avc1.42c01f",
    },
    { name: "NAL ref bits set on the SPS header", au: b(0, 0, 1, 0x27, 0x4d, 0x40, 0x33, 0), want: "avc1.4d4033" },
    { name: "a frame without parameter sets", au: b(...IDR), want: null },
    {
      name: "an HEVC keyframe (VPS/SPS of type 32/33)",
      au: b(0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01),
      want: null,
    },
    { name: "an SPS cut short", au: b(0, 0, 1, 0x67, 0x64, 0x00), want: null },
  ];
  for (const c of cases) it(c.name, () => expect(avcCodecString(c.au)).toBe(c.want));
});

describe("keyframe gating", () => {
  const key = { keyframe: true, data: b(...SPS_HIGH, ...IDR) };
  const keyNoSps = { keyframe: true, data: b(...IDR) };
  const delta = { keyframe: false, data: b(...SLICE) };
  // t: arrival time in ms; stale: it took too long from the program.
  type Step = { m: { keyframe: boolean; data: Uint8Array }; q?: number; t?: number; stale?: boolean; want: string };
  const show = (d: ReturnType<KeyframeGate["decide"]>) =>
    d.action === "drop" ? (d.requestKeyframe ? "drop+ask" : "drop") : d.action === "configure" ? `configure ${d.codec}` : "decode";
  const cases: { name: string; steps: Step[]; dropped: number }[] = [
    {
      name: "a stream that starts with deltas shows nothing until a keyframe with an SPS",
      steps: [
        { m: delta, want: "drop" },
        { m: keyNoSps, want: "drop" },
        { m: delta, want: "drop" },
        { m: key, want: "configure avc1.640028" },
        { m: delta, want: "decode" },
      ],
      dropped: 0,
    },
    {
      name: "an HEVC stream is never configured",
      steps: [
        { m: { keyframe: true, data: b(0, 0, 1, 0x40, 1, 0x0c, 0) }, want: "drop" },
        { m: delta, want: "drop" },
      ],
      dropped: 0,
    },
    {
      name: "a burst beyond 3 queued frames drops to the next keyframe and asks once",
      steps: [
        { m: key, want: "configure avc1.640028" },
        { m: delta, q: 3, want: "decode" },
        { m: delta, q: 4, want: "drop+ask" },
        { m: delta, q: 0, want: "drop" },
        { m: delta, q: 9, want: "drop" },
        { m: key, q: 5, want: "decode" },
        { m: delta, q: 1, t: 6000, want: "decode" },
        { m: delta, q: 4, t: 6000, want: "drop+ask" },
      ],
      dropped: 4,
    },
    {
      name: "waits that follow each other closely hold their request back, doubling up to 1 s",
      steps: [
        { m: key, t: 0, want: "configure avc1.640028" },
        { m: delta, q: 4, t: 100, want: "drop+ask" },
        { m: key, q: 4, t: 200, want: "decode" },
        // 250 ms back-off: asks once the wait has lasted it, and only once.
        { m: delta, q: 4, t: 300, want: "drop" },
        { m: delta, t: 549, want: "drop" },
        { m: delta, t: 550, want: "drop+ask" },
        { m: delta, t: 900, want: "drop" },
        { m: key, t: 1000, want: "decode" },
        // 500 ms; then 1 s, ended unasked by a keyframe of the program's own.
        { m: delta, q: 4, t: 1100, want: "drop" },
        { m: delta, t: 1600, want: "drop+ask" },
        { m: key, t: 1700, want: "decode" },
        { m: delta, q: 4, t: 1800, want: "drop" },
        { m: key, t: 2500, want: "decode" },
        // Capped at 1 s.
        { m: delta, q: 4, t: 2600, want: "drop" },
        { m: delta, t: 3599, want: "drop" },
        { m: delta, t: 3600, want: "drop+ask" },
        { m: key, t: 3700, want: "decode" },
        { m: delta, q: 4, t: 3800, want: "drop" },
        { m: delta, t: 4799, want: "drop" },
        { m: delta, t: 4800, want: "drop+ask" },
        { m: key, t: 6900, want: "decode" },
        // Five seconds without a wait: the next one asks at once again.
        { m: delta, q: 1, t: 11_900, want: "decode" },
        { m: delta, q: 4, t: 11_900, want: "drop+ask" },
      ],
      dropped: 15,
    },
    {
      name: "a stale delta drops to the next keyframe and asks once; a stale keyframe is still the way back",
      steps: [
        { m: key, want: "configure avc1.640028" },
        { m: delta, stale: true, want: "drop+ask" },
        { m: delta, want: "drop" },
        { m: delta, stale: true, want: "drop" },
        { m: key, stale: true, want: "decode" },
        { m: delta, want: "decode" },
      ],
      dropped: 3,
    },
    {
      name: "a keyframe with a new profile configures again",
      steps: [
        { m: key, want: "configure avc1.640028" },
        { m: { keyframe: true, data: b(0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0) }, want: "configure avc1.42c01f" },
      ],
      dropped: 0,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const g = new KeyframeGate();
      expect(c.steps.map((s) => show(g.decide(s.m, s.q ?? 0, s.t ?? 0, s.stale)))).toEqual(c.steps.map((s) => s.want));
      expect(g.dropped).toBe(c.dropped);
    });
  }

  it("after a decoder error waits for a keyframe with an SPS again", () => {
    const g = new KeyframeGate();
    g.decide(key, 0);
    g.reset();
    expect(show(g.decide(delta, 0))).toBe("drop");
    expect(show(g.decide(key, 0))).toBe("configure avc1.640028");
  });
});

describe("clock alignment and latency figures", () => {
  it("takes the probe with the shortest round trip", () => {
    expect(
      clockOffset([
        { sentUs: 0, returnedUs: 900, engineUs: 10_000 },
        { sentUs: 1000, returnedUs: 1100, engineUs: 11_100 },
        { sentUs: 2000, returnedUs: 2500, engineUs: 12_000 },
      ]),
    ).toBe(11_100 - 1050);
    expect(clockOffset([])).toBe(0);
  });

  it("quantiles at floor(q × n), clamped to the last sample", () => {
    expect(quantile([5, 1, 4, 2, 3], 0.5)).toBe(3);
    expect(quantile([1, 2, 3, 4], 0.5)).toBe(3);
    expect(quantile([1, 2, 3], 0.95)).toBe(3);
    expect(quantile([], 0.5)).toBe(0);
  });

  it("reports every 120 displayed frames and starts new samples", () => {
    const s = new LatencySampler();
    let report = null;
    for (let i = 0; i < REPORT_EVERY; i++) {
      s.frame(i % 10, 1, 2);
      report = s.displayed(i, 3, false);
      if (i < REPORT_EVERY - 1) expect(report).toBeNull();
    }
    expect(report).toEqual({
      engineMs: 5,
      ipcMs: 1,
      decodeMs: 2,
      displayMs: 60,
      displayP95Ms: 114,
      frames: 120,
      dropped: 3,
      decoderHw: false,
    });
    for (let i = 0; i < REPORT_EVERY - 1; i++) expect(s.displayed(1, 5, false)).toBeNull();
    expect(s.displayed(1, 5, false)).toMatchObject({ displayMs: 1, dropped: 2 });
  });

  it("the picture's lag: its age when drawn, or the time since its capture once newer frames wait or were dropped", () => {
    const lag = new PictureLag();
    const steps: { what: string; arrived?: number; shown?: number; at: number; want: number | null }[] = [
      { what: "nothing drawn yet", arrived: 1_000_000, at: 1_050_000, want: null },
      { what: "drawn 30 ms after capture", shown: 1_000_000, at: 1_030_000, want: 30 },
      { what: "a still screen sends nothing: still current", at: 9_000_000, want: 30 },
      { what: "a newer frame arrives: since the capture on the canvas", arrived: 9_000_000, at: 9_010_000, want: 8010 },
      { what: "an older frame changes nothing", arrived: 8_000_000, at: 9_020_000, want: 8020 },
      { what: "the newest drawn: its own age", shown: 9_000_000, at: 9_040_000, want: 40 },
    ];
    for (const s of steps) {
      if (s.arrived !== undefined) lag.arrived(s.arrived);
      if (s.shown !== undefined) lag.shown(s.shown, s.at);
      expect(lag.lagMs(s.at), s.what).toBe(s.want);
    }
  });

  it("keeps at most 32 frame entries, the oldest leaving first", () => {
    const m = new PendingMeta<number>();
    for (let i = 0; i < 40; i++) m.put(i, i);
    expect(m.size).toBe(32);
    expect(m.take(7)).toBeUndefined();
    expect(m.take(8)).toBe(8);
  });
});

// A decoder that holds what it is given until the test lets it output.
class FakeDecoder implements DecoderLike {
  state = "unconfigured";
  queue: EncodedVideoChunk[] = [];
  config: VideoDecoderConfig | null = null;
  constructor(readonly init: { output: (f: VideoFrame) => void; error: (e: DOMException) => void }) {}
  get decodeQueueSize() {
    return this.queue.length;
  }
  configure(c: VideoDecoderConfig) {
    this.config = c;
    this.state = "configured";
  }
  decode(c: EncodedVideoChunk) {
    this.queue.push(c);
  }
  close() {
    this.state = "closed";
  }
  outputAll() {
    for (const c of this.queue.splice(0)) {
      this.init.output({ timestamp: c.timestamp, displayWidth: 1920, displayHeight: 1080, close() {} } as unknown as VideoFrame);
    }
  }
}

// configured: settles the decoder's configuration when it resolves (at once
// when left out).
// probeLateUs: each clock probe's answer reaches the page this much later
// than it left the program (its way back is slower than its way there).
function readerRig(hw = false, configured?: Promise<void>, probeLateUs = 0, lags?: PictureLagReport[], reports?: LatencyReport[]) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let onMessage: (b: Uint8Array) => unknown = () => {};
  let clock = 1_000_000;
  const decoders: FakeDecoder[] = [];
  const statuses: (string | null)[] = [];
  const drawn: number[] = [];
  const timers: { ms: number; cb: () => void }[] = [];
  const api: DecoderApi = {
    create: (init) => {
      const d = new FakeDecoder(init);
      decoders.push(d);
      return d;
    },
    isConfigSupported: async () => {
      await configured;
      return { supported: hw };
    },
    chunk: (init) => ({ type: init.type, timestamp: init.timestamp, byteLength: 0 }) as unknown as EncodedVideoChunk,
  };
  const bridge = {
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args });
      if (cmd === "engine_clock_us") {
        const engine = clock + 500_000;
        clock += probeLateUs;
        return engine as T;
      }
      return null as T;
    },
    openChannel(cb: (b: Uint8Array) => unknown) {
      onMessage = cb;
      return { id: 7, close() {} };
    },
  };
  const canvas = { width: 1920, height: 1080 } as HTMLCanvasElement;
  const reader = new VideoStreamReader({
    bridge,
    sessionId: "s-1",
    canvas,
    decoders: api,
    onStatus: (t) => statuses.push(t),
    nowUs: () => clock,
    ...(lags ? { onLag: (l: PictureLagReport) => lags.push(l) } : {}),
    ...(reports ? { onReport: (r: LatencyReport) => reports.push(r) } : {}),
    nextRefresh: (cb) => cb(),
    after: (ms, cb) => {
      timers.push({ ms, cb });
    },
    context: () => ({
      drawImage: () => {
        drawn.push(1);
      },
    }),
  });
  let n = 0;
  // lateUs: the message spent that much longer on its way from the program.
  const send = (keyframe: boolean, data: number[], lateUs = 0) => {
    clock += 16_667;
    const sendUs = clock + 499_000 - lateUs;
    const taking = onMessage(buildVideoMessage({ keyframe, frameNumber: n, ack: n, captureUs: sendUs - 99_000, sendUs }, b(...data)));
    n++;
    // Whether the page is done with the message: at once, or once it is drawn.
    let done = false;
    if (taking instanceof Promise) void taking.then(() => (done = true));
    else done = true;
    return () => done;
  };
  const advance = (us: number) => {
    clock += us;
  };
  return { reader, calls, decoders, statuses, drawn, send, advance, canvas, timers };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("video stream reader", () => {
  it("aligns the clock, attaches, decodes from the first keyframe and asks once for a keyframe after a burst", async () => {
    const rig = readerRig(false);
    await rig.reader.start();
    expect(rig.calls.map((c) => c.cmd)).toEqual([...Array(5).fill("engine_clock_us"), "attach_video"]);
    expect(rig.calls[5]!.args).toEqual({ sessionId: "s-1", onAu: 7, channel: 7 });
    expect(rig.reader.engineNowUs() - 1_000_000).toBe(500_000);

    rig.send(false, SLICE);
    expect(rig.decoders).toHaveLength(0);
    rig.send(true, [...SPS_HIGH, ...IDR]);
    await tick();
    expect(rig.decoders).toHaveLength(1);
    const d = rig.decoders[0]!;
    expect(d.config).toEqual({ codec: "avc1.640028", optimizeForLatency: true });
    expect(rig.reader.decoderLabel).toBe("avc1.640028 (software)");
    expect(d.queue.map((c) => c.type)).toEqual(["key"]);
    for (let i = 0; i < 6; i++) rig.send(false, SLICE);
    // key + 3 deltas fit; the fifth frame finds 4 waiting and starts the wait.
    expect(d.queue.length).toBe(4);
    expect(rig.calls.filter((c) => c.cmd === "request_keyframe")).toEqual([{ cmd: "request_keyframe", args: { sessionId: "s-1" } }]);
    expect(rig.reader.dropped).toBe(3);
    d.outputAll();
    expect(rig.drawn).toHaveLength(4);
    rig.send(false, SLICE);
    expect(d.queue.length).toBe(0);
    rig.send(true, [...SPS_HIGH, ...IDR]);
    rig.send(false, SLICE);
    expect(d.queue.map((c) => c.type)).toEqual(["key", "delta"]);
    expect(rig.calls.filter((c) => c.cmd === "request_keyframe")).toHaveLength(1);
  });

  it("asks for the keyframe a back-off holds back even when the stream pauses, and not after the wait has ended", async () => {
    const rig = readerRig();
    await rig.reader.start();
    rig.send(true, [...SPS_HIGH, ...IDR]);
    await tick();
    const d = rig.decoders[0]!;
    const asked = () => rig.calls.filter((c) => c.cmd === "request_keyframe").length;
    const burst = () => {
      for (let i = 0; i < 5; i++) rig.send(false, SLICE);
      d.outputAll();
    };
    burst();
    expect(asked()).toBe(1);
    expect(rig.timers).toHaveLength(0);
    rig.send(true, [...SPS_HIGH, ...IDR]);
    // A second burst soon after: the request waits 250 ms, and then nothing more arrives.
    burst();
    expect(asked()).toBe(1);
    expect(rig.timers.map((t) => t.ms)).toEqual([250]);
    rig.timers.shift()!.cb();
    expect(asked()).toBe(2);
    // A third: held back 500 ms, but the program's keyframe ends the wait first.
    rig.send(true, [...SPS_HIGH, ...IDR]);
    burst();
    rig.send(true, [...SPS_HIGH, ...IDR]);
    expect(rig.timers.map((t) => t.ms)).toEqual([500]);
    rig.timers.shift()!.cb();
    expect(asked()).toBe(2);
  });

  // The first keyframe's configuration can take longer than a few frames;
  // what comes meanwhile waits for it, eight messages at most.
  const heldCases = [
    {
      name: "a delta lost after the held ones leaves the next frames undecodable: they wait for a keyframe, which is asked for",
      whileConfiguring: "dddddddkdd",
      queued: ["key", "delta", "delta", "delta", "key"],
      nextDeltaDecoded: false,
    },
    {
      name: "a keyframe that finds no room takes the place of the held deltas, and the picture goes on from it",
      whileConfiguring: "ddddddddkdd",
      queued: ["key", "key", "delta", "delta"],
      nextDeltaDecoded: true,
    },
  ];
  for (const c of heldCases) {
    it(c.name, async () => {
      let settle = () => {};
      const rig = readerRig(
        false,
        new Promise<void>((r) => {
          settle = r;
        }),
      );
      await rig.reader.start();
      rig.send(true, [...SPS_HIGH, ...IDR]);
      for (const k of c.whileConfiguring) rig.send(k === "k", k === "k" ? [...SPS_HIGH, ...IDR] : SLICE);
      settle();
      await tick();
      const d = rig.decoders[0]!;
      expect(d.queue.map((q) => q.type)).toEqual(c.queued);
      d.outputAll();
      rig.send(false, SLICE);
      expect(d.queue.length).toBe(c.nextDeltaDecoded ? 1 : 0);
      for (const t of rig.timers.splice(0)) t.cb();
      const asked = rig.calls.filter((x) => x.cmd === "request_keyframe").length;
      if (c.nextDeltaDecoded) {
        expect(asked).toBe(0);
      } else {
        expect(asked).toBeGreaterThan(0);
        rig.send(true, [...SPS_HIGH, ...IDR]);
        rig.send(false, SLICE);
        expect(d.queue.map((q) => q.type)).toEqual(["key", "delta"]);
      }
    });
  }

  it("shows a decoder error, configures again at the next keyframe, and reports latency every 120 frames", async () => {
    const rig = readerRig(true);
    await rig.reader.start();
    rig.send(true, [...SPS_HIGH, ...IDR]);
    await tick();
    expect(rig.decoders[0]!.config?.hardwareAcceleration).toBe("prefer-hardware");
    expect(rig.reader.decoderLabel).toBe("avc1.640028 (prefer-hardware ok)");
    rig.decoders[0]!.init.error(new DOMException("corrupt slice", "EncodingError"));
    expect(rig.statuses.at(-1)).toBe("Video decoder error: corrupt slice");
    rig.send(false, SLICE);
    rig.send(true, [...SPS_HIGH, ...IDR]);
    await tick();
    expect(rig.decoders).toHaveLength(2);
    const d = rig.decoders[1]!;
    d.outputAll();
    expect(rig.statuses.at(-1)).toBeNull();
    for (let i = 0; i < 119; i++) {
      rig.send(false, SLICE);
      d.outputAll();
    }
    const logs = rig.calls.filter((c) => c.cmd === "log_video_latency");
    expect(logs).toHaveLength(1);
    const lat = logs[0]!.args.latency as Record<string, number>;
    // engine = send − capture = 99 ms; IPC = arrival − send = 1 ms (the offset is 0.5 s).
    expect(lat).toMatchObject({ engineMs: 99, ipcMs: 1, frames: 120, decoderHw: true });
  });

  it("gives the view the last 120 frames' figures every half second, so a change shows within a second", async () => {
    const reports: LatencyReport[] = [];
    const rig = readerRig(false, undefined, 0, undefined, reports);
    await rig.reader.start();
    rig.send(true, [...SPS_HIGH, ...IDR]);
    await tick();
    const d = rig.decoders[0]!;
    d.outputAll();
    // A frame every 16.7 ms: 60 frames are a second.
    for (let i = 1; i < 60; i++) {
      rig.send(false, SLICE);
      d.outputAll();
    }
    expect(reports.length).toBeGreaterThanOrEqual(2);
    expect(reports.at(-1)).toMatchObject({ engineMs: 99, ipcMs: 1 });
    // The frames now spend 200 ms more on their way from the program.
    for (let i = 0; i < 70; i++) {
      rig.send(false, SLICE, 200_000);
      d.outputAll();
    }
    expect(reports.at(-1)!.ipcMs).toBeCloseTo(201, 0);
    expect(reports.at(-1)!.frames).toBe(120);
    // What the program is told keeps its windows of 120 frames.
    expect(rig.calls.filter((c) => c.cmd === "log_video_latency")).toHaveLength(1);
  });

  it("drops frames that reach it too old, asks for a keyframe, and says when the picture falls behind and catches up", async () => {
    const lags: PictureLagReport[] = [];
    const rig = readerRig(false, undefined, 0, lags);
    await rig.reader.start();
    const first = rig.send(true, [...SPS_HIGH, ...IDR]);
    await tick();
    const d = rig.decoders[0]!;
    await tick();
    expect(first()).toBe(false);
    d.outputAll();
    await tick();
    expect(first(), "done with a frame once it is drawn").toBe(true);
    expect(lags).toEqual([{ ms: 100, behind: false }]);
    // The page was held up for two seconds: what comes now left the program
    // 1.5 s ago. It is dropped, and the keyframe asked for.
    rig.advance(2_000_000);
    const stale = rig.send(false, SLICE, 1_500_000);
    rig.send(false, SLICE);
    await tick();
    expect(stale(), "done with a dropped frame at once").toBe(true);
    expect(d.queue).toHaveLength(0);
    expect(rig.reader.dropped).toBe(2);
    expect(rig.calls.filter((c) => c.cmd === "request_keyframe")).toHaveLength(1);
    expect(lags.at(-1)?.behind).toBe(true);
    expect(lags.at(-1)!.ms).toBeGreaterThan(2000);
    // A keyframe is decoded however old; the picture is current once a fresh one is drawn.
    // (A newer frame came meanwhile, so the stale keyframe's picture is behind.)
    rig.send(true, [...SPS_HIGH, ...IDR], 1_500_000);
    d.outputAll();
    expect(lags.at(-1)?.behind).toBe(true);
    rig.send(true, [...SPS_HIGH, ...IDR]);
    d.outputAll();
    expect(lags.at(-1)).toEqual({ ms: 100, behind: false });
    expect(rig.drawn).toHaveLength(3);
  });

  it("says how far behind the picture is at most once a second while it draws, and again after one, behind or not", async () => {
    const lags: PictureLagReport[] = [];
    const rig = readerRig(false, undefined, 0, lags);
    await rig.reader.start();
    rig.send(true, [...SPS_HIGH, ...IDR]);
    await tick();
    const d = rig.decoders[0]!;
    await tick();
    d.outputAll();
    await tick();
    expect(lags).toEqual([{ ms: 100, behind: false }]);
    rig.advance(500_000);
    rig.send(false, SLICE);
    d.outputAll();
    expect(lags, "not again within a second").toHaveLength(1);
    rig.advance(600_000);
    rig.send(false, SLICE);
    d.outputAll();
    // Told as the frame arrives: the picture on the canvas until it is drawn.
    expect(lags, "a current picture's word renewed").toHaveLength(2);
    expect(lags[1]!.behind).toBe(false);
    expect(lags[1]!.ms).toBeCloseTo(716.667, 3);
  });

  it("never has a frame arrive before it was sent: a clock probe answered late is corrected by the frames", async () => {
    // Every probe's way back takes 40 ms: the midpoint puts the program's
    // clock 20 ms early, which alone would make each frame arrive 19 ms
    // before it was sent.
    const rig = readerRig(true, undefined, 40_000);
    await rig.reader.start();
    rig.send(true, [...SPS_HIGH, ...IDR]);
    await tick();
    const d = rig.decoders[0]!;
    for (let i = 0; i < 120; i++) {
      d.outputAll();
      rig.send(false, SLICE);
    }
    const lat = rig.calls.find((c) => c.cmd === "log_video_latency")!.args.latency as Record<string, number>;
    expect(lat.ipcMs).toBe(0);
    expect(lat.engineMs).toBe(99);
    expect(lat.decodeMs).toBeGreaterThanOrEqual(0);
  });

  it("says so when the web view has no decoder, and shows attach errors", async () => {
    const statuses: (string | null)[] = [];
    const none = new VideoStreamReader({
      bridge: { invoke: async () => null as never, openChannel: () => ({ id: 1, close() {} }) },
      sessionId: "s",
      canvas: {} as HTMLCanvasElement,
      decoders: null,
      onStatus: (t) => statuses.push(t),
    });
    await none.start();
    expect(statuses).toEqual(["This webview has no WebCodecs VideoDecoder, so the stream cannot be shown."]);

    const rig = readerRig();
    const noCtx = new VideoStreamReader({
      bridge: { invoke: async () => null as never, openChannel: () => ({ id: 1, close() {} }) },
      sessionId: "s",
      canvas: {} as HTMLCanvasElement,
      decoders: { create: () => rig.decoders[0]!, isConfigSupported: async () => ({}), chunk: () => ({}) as EncodedVideoChunk },
      onStatus: (t) => statuses.push(t),
      context: () => null,
    });
    await noCtx.start();
    expect(statuses.at(-1)).toBe("Could not create a 2D canvas context for the stream.");

    // A reader whose attach is answered by `attach`.
    const attachingReader = (attach: () => Promise<never>) =>
      new VideoStreamReader({
        bridge: {
          invoke: (cmd: string) => (cmd === "attach_video" ? attach() : Promise.resolve(0 as never)),
          openChannel: () => ({ id: 1, close() {} }),
        },
        sessionId: "s",
        canvas: {} as HTMLCanvasElement,
        decoders: { create: () => ({}) as DecoderLike, isConfigSupported: async () => ({}), chunk: () => ({}) as EncodedVideoChunk },
        onStatus: (t) => statuses.push(t),
        context: () => ({ drawImage() {} }),
        nowUs: () => 0,
      });
    await attachingReader(() => Promise.reject(new Error("That session has already ended."))).start();
    expect(statuses.at(-1)).toBe("That session has already ended.");

    // Closed while it attaches (the page left the session), then the attach fails: nothing is thrown or said.
    let refuse: ((e: Error) => void) | null = null;
    const left = attachingReader(() => new Promise<never>((_, no) => (refuse = no)));
    const said = statuses.length;
    const starting = left.start();
    await vi.waitFor(() => expect(refuse).not.toBeNull());
    left.close();
    refuse!(new Error("The channel closed."));
    await expect(starting).resolves.toBeUndefined();
    expect(statuses.length).toBe(said);
  });
});

// A decoder that takes `deltaMs` per frame (a keyframe twice that), one
// frame at a time, on a clock the test moves.
class TimedDecoder implements DecoderLike {
  state = "unconfigured";
  private queue: { chunk: EncodedVideoChunk; doneMs: number }[] = [];
  constructor(
    readonly init: { output: (f: VideoFrame) => void; error: (e: DOMException) => void },
    private readonly deltaMs: number,
    private readonly nowMs: () => number,
  ) {}
  get decodeQueueSize() {
    return this.queue.length;
  }
  configure() {
    this.state = "configured";
  }
  decode(chunk: EncodedVideoChunk) {
    const start = Math.max(this.nowMs(), this.queue.at(-1)?.doneMs ?? 0);
    this.queue.push({ chunk, doneMs: start + this.deltaMs * (chunk.type === "key" ? 2 : 1) });
  }
  close() {
    this.state = "closed";
  }
  advance(toMs: number) {
    while (this.queue.length > 0 && this.queue[0]!.doneMs <= toMs) {
      const { chunk } = this.queue.shift()!;
      this.init.output({ timestamp: chunk.timestamp, displayWidth: 1920, displayHeight: 1080, close() {} } as unknown as VideoFrame);
    }
  }
}

// A 60 fps stream into a decoder of the given speed for `seconds`; the program
// answers a keyframe request with a keyframe in its next frame and, when
// `gop` is set, sends one of its own every `gop` frames.
async function slowDecoderRun(deltaMs: number, gop: number | null, seconds: number) {
  let clockUs = 0;
  const made: TimedDecoder[] = [];
  let askedAt: number[] = [];
  let keyPending = false;
  const drawnAt: number[] = [];
  const timers: { atMs: number; cb: () => void }[] = [];
  const api: DecoderApi = {
    create: (init) => {
      const d = new TimedDecoder(init, deltaMs, () => clockUs / 1000);
      made.push(d);
      return d;
    },
    isConfigSupported: async () => ({ supported: false }),
    chunk: (init) => ({ type: init.type, timestamp: init.timestamp }) as unknown as EncodedVideoChunk,
  };
  let onMessage: (b: Uint8Array) => void = () => {};
  const reader = new VideoStreamReader({
    bridge: {
      async invoke<T>(cmd: string): Promise<T> {
        if (cmd === "request_keyframe") {
          askedAt.push(clockUs / 1000);
          keyPending = true;
        }
        return 0 as T;
      },
      openChannel(cb: (b: Uint8Array) => void) {
        onMessage = cb;
        return { id: 1, close() {} };
      },
    },
    sessionId: "s",
    canvas: { width: 1920, height: 1080 } as HTMLCanvasElement,
    decoders: api,
    onStatus: () => {},
    nowUs: () => clockUs,
    nextRefresh: (cb) => cb(),
    context: () => ({
      drawImage: () => {
        drawnAt.push(clockUs / 1000);
      },
    }),
    after: (ms, cb) => {
      timers.push({ atMs: clockUs / 1000 + ms, cb });
    },
  });
  await reader.start();
  askedAt = [];
  const frames = Math.round(seconds * 60);
  for (let n = 0; n < frames; n++) {
    clockUs = Math.round((n * 1_000_000) / 60);
    made.at(-1)?.advance(clockUs / 1000);
    for (const t of timers.filter((t) => t.atMs <= clockUs / 1000)) {
      timers.splice(timers.indexOf(t), 1);
      t.cb();
    }
    const key = n === 0 || keyPending || (gop !== null && n % gop === 0);
    keyPending = false;
    onMessage(
      buildVideoMessage(
        { keyframe: key, frameNumber: n, ack: n, captureUs: clockUs, sendUs: clockUs },
        b(...(key ? [...SPS_HIGH, ...IDR] : SLICE)),
      ),
    );
    if (n === 0) await tick();
  }
  const perWindow = (ms: number) =>
    Array.from({ length: Math.ceil((seconds * 1000) / ms) }, (_, i) => askedAt.filter((t) => t >= i * ms && t < (i + 1) * ms).length);
  const longestStillMs = Math.max(...drawnAt.slice(1).map((t, i) => t - drawnAt[i]!));
  return { askedAt, perTenSeconds: perWindow(10_000), longestStillMs, drawn: drawnAt.length, dropped: reader.dropped };
}

describe("a decoder slower than the stream", () => {
  // steadyPerTen: the most keyframe requests in any ten seconds after the
  // first (without the back-off a slow decoder asks at every other frame,
  // 300 times in ten seconds).
  const cases = [
    { name: "keeps up: never drops or asks", deltaMs: 12, gop: null, steadyPerTen: 0 },
    { name: "at two thirds of the frame rate, without keyframes of the program's own", deltaMs: 25, gop: null, steadyPerTen: 10 },
    { name: "at a third of the frame rate", deltaMs: 50, gop: null, steadyPerTen: 10 },
    { name: "at two thirds of the frame rate, with the program's keyframe every 120 frames", deltaMs: 25, gop: 120, steadyPerTen: 5 },
  ];
  for (const c of cases) {
    it(`${c.name}: keyframe requests settle instead of cycling, and the picture goes on`, async () => {
      const r = await slowDecoderRun(c.deltaMs, c.gop, 60);
      const seen = `requests per 10 s: ${r.perTenSeconds}`;
      // Once backed off, the count per ten seconds stays under its ceiling.
      expect(Math.max(...r.perTenSeconds.slice(1)), seen).toBeLessThanOrEqual(c.steadyPerTen);
      // Requests in a row are at least the full back-off apart.
      for (let i = 5; i < r.askedAt.length; i++) expect(r.askedAt[i]! - r.askedAt[i - 1]!).toBeGreaterThanOrEqual(1000);
      if (c.steadyPerTen === 0) expect(r.dropped).toBe(0);
      // The picture never stands still much longer than the back-off.
      expect(r.longestStillMs).toBeLessThan(1500);
    });
  }
});

describe("drawing software-decoded frames", () => {
  afterEach(() => vi.unstubAllGlobals());

  // planes: what copyTo answers (1: converted to RGBA; 3: the web view ignored
  // the format and copied YUV planes; "reject": refused); null: no copyTo.
  type Copy = { planes: number | "reject" | null; hw?: boolean };
  async function run(c: Copy, outputs: number[][]) {
    vi.stubGlobal(
      "ImageData",
      class {
        data: Uint8ClampedArray;
        constructor(
          readonly width: number,
          readonly height: number,
        ) {
          this.data = new Uint8ClampedArray(width * height * 4);
        }
      },
    );
    const log: string[] = [];
    const closed: number[] = [];
    let decoder: FakeDecoder | null = null;
    let onMessage: (b: Uint8Array) => void = () => {};
    const pending: (() => void)[] = [];
    const taps: string[] = [];
    const reader = new VideoStreamReader({
      bridge: {
        invoke: async () => 0 as never,
        openChannel: (cb) => {
          onMessage = cb;
          return { id: 1, close() {} };
        },
      },
      sessionId: "s",
      canvas: { width: 1920, height: 1080 } as HTMLCanvasElement,
      onStatus: () => {},
      decoders: {
        create: (init) => (decoder = new FakeDecoder(init)),
        isConfigSupported: async () => ({ supported: c.hw === true }),
        chunk: (init) => ({ type: init.type, timestamp: init.timestamp }) as unknown as EncodedVideoChunk,
      },
      nowUs: () => 0,
      nextRefresh: () => {},
      context: () => ({
        drawImage: (f: CanvasImageSource) => {
          log.push(`draw ${(f as VideoFrame).timestamp}`);
        },
        putImageData: () => {
          log.push(`put ${taps.length}`);
        },
      }),
    });
    reader.tap((p) => taps.push(p.pixels ? "pixels" : "frame"));
    await reader.start();
    onMessage(buildVideoMessage({ keyframe: true, frameNumber: 0, ack: 0, captureUs: 0, sendUs: 0 }, b(...SPS_HIGH, ...IDR)));
    await tick();
    const frame = (ts: number) =>
      ({
        timestamp: ts,
        displayWidth: 4,
        displayHeight: 2,
        visibleRect: { width: 4, height: 2 },
        close: () => closed.push(ts),
        ...(c.planes === null
          ? {}
          : {
              copyTo: () =>
                new Promise((resolve, reject) =>
                  pending.push(() =>
                    c.planes === "reject"
                      ? reject(new DOMException("no", "NotSupportedError"))
                      : resolve(Array.from({ length: c.planes as number }, () => ({ offset: 0, stride: 16 }))),
                  ),
                ),
            }),
      }) as unknown as VideoFrame;
    // Each group of frames comes out of the decoder together; then every conversion under way finishes.
    for (const group of outputs) {
      for (const ts of group) decoder!.init.output(frame(ts));
      while (pending.length > 0) {
        pending.shift()!();
        await tick();
      }
    }
    return { log, closed, taps, frames: reader.frames };
  }

  const cases: { name: string; copy: Copy; outputs: number[][]; log: string[]; taps: string[]; frames: number }[] = [
    {
      name: "converted to RGBA and put on the canvas",
      copy: { planes: 1 },
      outputs: [[1], [2]],
      log: ["put 0", "put 1"],
      taps: ["pixels", "pixels"],
      frames: 2,
    },
    {
      name: "frames that come out during a conversion: only the newest is drawn",
      copy: { planes: 1 },
      outputs: [[1, 2, 3, 4], [5]],
      log: ["put 0", "put 1", "put 2"],
      taps: ["pixels", "pixels", "pixels"],
      frames: 3,
    },
    {
      name: "a web view that ignores the format: the frame and all after it are drawn as they are",
      copy: { planes: 3 },
      outputs: [[1], [2]],
      log: ["draw 1", "draw 2"],
      taps: ["frame", "frame"],
      frames: 2,
    },
    {
      name: "a refused conversion: drawn as it is",
      copy: { planes: "reject" },
      outputs: [[1], [2]],
      log: ["draw 1", "draw 2"],
      taps: ["frame", "frame"],
      frames: 2,
    },
    { name: "no copyTo in the web view", copy: { planes: null }, outputs: [[1]], log: ["draw 1"], taps: ["frame"], frames: 1 },
    {
      name: "a hardware decoder's frames are drawn as they are",
      copy: { planes: 1, hw: true },
      outputs: [[1]],
      log: ["draw 1"],
      taps: ["frame"],
      frames: 1,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const r = await run(c.copy, c.outputs);
      expect(r.log).toEqual(c.log);
      expect(r.taps).toEqual(c.taps);
      expect(r.frames).toBe(c.frames);
      // Every frame is released, drawn or not.
      expect([...r.closed].sort()).toEqual(c.outputs.flat().sort());
    });
  }
});

describe("input → photon", () => {
  it("times each stamped event to the first drawn frame that acknowledges it", async () => {
    const { PhotonEstimator } = await import("../../src/session/photon");
    let t = 1000;
    const p = new PhotonEstimator(() => t);
    const evs = [0, 1, 2].map(
      () => ({ kind: "scroll" as const, dx: 0, dy: 1 }) as { kind: "scroll"; dx: number; dy: number; seq?: number },
    );
    evs.forEach((e) => {
      p.stamp(e);
      t += 10;
    });
    expect(evs.map((e) => e.seq)).toEqual([1, 2, 3]);
    p.frame(0);
    expect(p.figures()).toBeNull();
    t = 1100;
    p.frame(2);
    t = 1200;
    p.frame(2);
    p.frame(3);
    expect(p.figures()).toEqual({ p50: 100, p95: 180, n: 3, latestAt: 1200 });
  });
});

describe("malformed channel messages", () => {
  // A seeded stream of random and mutated messages: the parser and the gate
  // never throw, and what they accept is well formed.
  it("survive 20000 random and mutated inputs", () => {
    let x = 0x9e3779b9;
    const rnd = () => {
      x ^= x << 13;
      x >>>= 0;
      x ^= x >>> 17;
      x ^= x << 5;
      x >>>= 0;
      return x;
    };
    const good = buildVideoMessage({ keyframe: true, frameNumber: 1, ack: 0, captureUs: 5, sendUs: 6 }, b(...SPS_HIGH, ...IDR));
    const gate = new KeyframeGate();
    for (let i = 0; i < 20000; i++) {
      let m: Uint8Array;
      if (i % 2 === 0) {
        m = good.slice();
        for (let k = rnd() % 4; k >= 0; k--) m[rnd() % m.length] = rnd() & 0xff;
        m = m.subarray(0, rnd() % (m.length + 1));
      } else {
        m = new Uint8Array(rnd() % 64);
        for (let k = 0; k < m.length; k++) m[k] = rnd() & 3 ? rnd() & 0xff : 0;
      }
      const p = parseVideoMessage(m);
      if (p) {
        expect(p.data.length).toBe(m.length - 32);
        const codec = avcCodecString(p.data);
        if (codec !== null) expect(codec).toMatch(/^avc1\.[0-9a-f]{6}$/);
        gate.decide(p, rnd() % 6);
      }
    }
  });
});
