import { errorText } from "../base/errors";
import type { Bridge, Channel } from "../bridge/bridge";
import { shownText, T } from "../i18n/i18n";
import { SessionClient } from "./client";
import {
  BEHIND_MS,
  CLOCK_PROBES,
  clockOffset,
  KeyframeGate,
  LatencySampler,
  VIEW_REPORT_MS,
  parseVideoMessage,
  PendingMeta,
  PictureLag,
  STALE_MS,
  type ClockProbe,
  type GateDrop,
  type LatencyReport,
  type VideoMessage,
} from "./videoframe";

const READER_TEXTS = {
  noDecoder: T(
    "This webview has no WebCodecs VideoDecoder, so the stream cannot be shown.",
    "此网页视图没有 WebCodecs VideoDecoder，因此无法显示视频流。",
  ),
  noContext: T("Could not create a 2D canvas context for the stream.", "无法为视频流创建 2D 画布上下文。"),
  decoderError: T("Video decoder error: {message}", "视频解码器错误：{message}"),
};

// How far behind the picture is (ms) and whether that is too far.
export interface PictureLagReport {
  ms: number;
  behind: boolean;
}

export type FrameObserver = (canvas: HTMLCanvasElement, width: number, height: number, ack: number) => void;
// What was drawn: the decoded frame itself (before it is released) or, when
// the reader converted it on the CPU, its RGBA pixels.
export type DrawnPicture = { frame: VideoFrame; pixels: null } | { frame: null; pixels: ImageData };
// Sees each picture right after it is drawn.
export type FrameTap = (picture: DrawnPicture, width: number, height: number) => void;
type Context2D = Pick<CanvasRenderingContext2D, "drawImage"> & Partial<Pick<CanvasRenderingContext2D, "putImageData">>;

// The parts of WebCodecs the reader uses; tests hand in a fake.
export interface DecoderLike {
  readonly state: string;
  readonly decodeQueueSize: number;
  configure(config: VideoDecoderConfig): void;
  decode(chunk: EncodedVideoChunk): void;
  close(): void;
}
export interface DecoderApi {
  create(init: { output: (frame: VideoFrame) => void; error: (e: DOMException) => void }): DecoderLike;
  isConfigSupported(config: VideoDecoderConfig): Promise<{ supported?: boolean }>;
  chunk(init: EncodedVideoChunkInit): EncodedVideoChunk;
}

export function browserDecoderApi(): DecoderApi | null {
  if (typeof VideoDecoder === "undefined" || typeof EncodedVideoChunk === "undefined") return null;
  return {
    create: (init) => new VideoDecoder(init),
    isConfigSupported: (c) => VideoDecoder.isConfigSupported(c),
    chunk: (init) => new EncodedVideoChunk(init),
  };
}

// Whether this web view decodes HEVC (Main profile, level 4.0).
export async function hevcDecodable(): Promise<boolean> {
  if (typeof VideoDecoder === "undefined") return false;
  try {
    return (await VideoDecoder.isConfigSupported({ codec: "hvc1.1.6.L120.90" })).supported === true;
  } catch {
    return false;
  }
}

export interface ReaderOptions {
  bridge: Pick<Bridge, "invoke" | "openChannel">;
  sessionId: string;
  canvas: HTMLCanvasElement;
  // The reader's one line of text over the picture (null clears it).
  onStatus: (text: string | null) => void;
  onFirstFrame?: () => void;
  // The figures of the last 120 displayed frames, at most every half second
  // while frames are displayed.
  onReport?: (r: LatencyReport) => void;
  // When the picture falls behind or catches up, and otherwise at most every
  // LAG_EVERY_MS as frames come (each report re-renders the session's
  // figures, which a page that cannot keep up can least afford; a word that
  // is not renewed goes stale).
  onLag?: (lag: PictureLagReport) => void;
  decoders?: DecoderApi | null;
  // Local clock in microseconds.
  nowUs?: () => number;
  nextRefresh?: (cb: () => void) => void;
  // Runs `cb` after `ms` (the keyframe request a back-off holds back).
  after?: (ms: number, cb: () => void) => void;
  context?: (canvas: HTMLCanvasElement) => Context2D | null;
}

interface Meta {
  sendUs: number;
  arrivalUs: number;
  ack: number;
  // Tells the program the page is done with the frame's message.
  took: () => void;
}

// A frame the page kept is done with once painted, skipped or dropped; one
// lost inside a decoder that was replaced counts as done after this long.
const TOOK_AT_LATEST_MS = 10_000;

// Keyframes are decoded as soon as the decoder is ready; while a configuration
// is being settled, at most this many messages wait for it.
const MAX_HELD = 8;

const LAG_EVERY_MS = 1000;

const defaultNow = () => (performance.timeOrigin + performance.now()) * 1000;

// Reads one session's video channel into a canvas: WebCodecs decoding, latency
// optimised, frames dropped rather than delayed, drawn as they are decoded.
export class VideoStreamReader {
  private readonly gate = new KeyframeGate();
  private readonly sampler = new LatencySampler();
  private readonly meta = new PendingMeta<Meta>(undefined, (m) => m.took());
  private readonly lag = new PictureLag();
  private behind = false;
  private lagToldUs = -Infinity;
  private lagTold = false;
  private readonly observers = new Set<FrameObserver>();
  private readonly taps = new Set<FrameTap>();
  private decoder: DecoderLike | null = null;
  private channel: Channel | null = null;
  private ctx: Context2D | null = null;
  // Software-decoded frames are converted to RGBA on the CPU and put on the
  // canvas: in Chromium without a GPU that is many times cheaper than
  // drawImage of the YUV frame. Off with a hardware decoder (its frames live
  // on the GPU) and once a conversion is refused.
  private cpuConvert = true;
  private converting = false;
  private nextToConvert: VideoFrame | null = null;
  private rgba: ImageData | null = null;
  private offsetUs = 0;
  private closed = false;
  private configuring: Promise<void> | null = null;
  private held: VideoMessage[] = [];
  // A message found no room among the held ones: the deltas after it cannot
  // be decoded, so none is held until a keyframe comes.
  private heldGap = false;
  private framesShown = 0;
  private hw = false;
  private statusShown = false;
  // Frames handed to the decoder whose picture has not come out yet. The
  // decoder's own queue count leaves out frames it has decoded but not yet
  // delivered; when drawing is slow those pile up just the same.
  private inFlight = 0;
  // "{codec} (prefer-hardware ok)" or "{codec} (software)" once configured.
  decoderLabel: string | null = null;
  lastReport: LatencyReport | null = null;
  // When the view was last given the figures (engine clock, µs).
  private viewReportUs = -Infinity;

  private readonly now: () => number;
  private readonly nextRefresh: (cb: () => void) => void;
  private readonly after: (ms: number, cb: () => void) => void;
  private readonly client: SessionClient;

  constructor(private readonly o: ReaderOptions) {
    this.client = new SessionClient(o.bridge, o.sessionId);
    this.now = o.nowUs ?? defaultNow;
    this.nextRefresh = o.nextRefresh ?? ((cb) => requestAnimationFrame(() => cb()));
    this.after =
      o.after ??
      ((ms, cb) => {
        setTimeout(cb, ms);
      });
  }

  get dropped(): number {
    return this.gate.dropped;
  }
  get frames(): number {
    return this.framesShown;
  }

  observe(cb: FrameObserver): () => void {
    this.observers.add(cb);
    return () => this.observers.delete(cb);
  }

  tap(cb: FrameTap): () => void {
    this.taps.add(cb);
    return () => this.taps.delete(cb);
  }

  async start(): Promise<void> {
    const api = this.o.decoders === undefined ? browserDecoderApi() : this.o.decoders;
    if (!api) return this.o.onStatus(shownText(READER_TEXTS.noDecoder));
    const ctx = (this.o.context ?? ((c) => c.getContext("2d", { alpha: false, desynchronized: true })))(this.o.canvas);
    if (!ctx) return this.o.onStatus(shownText(READER_TEXTS.noContext));
    this.ctx = ctx;
    await this.alignClock();
    if (this.closed) return;
    const channel = this.client.videoChannel((bytes) => this.onMessage(api, bytes));
    this.channel = channel;
    try {
      await this.client.attachVideo(channel);
    } catch (e) {
      // Closed meanwhile (the page left the session): nothing more to say.
      if (this.closed) return;
      this.o.onStatus(errorText(e));
      channel.close();
      this.channel = null;
    }
  }

  close(): void {
    this.closed = true;
    this.channel?.close();
    this.channel = null;
    this.meta.clear();
    this.held = [];
    this.heldGap = false;
    if (this.decoder && this.decoder.state !== "closed") {
      try {
        this.decoder.close();
      } catch {
        /* already closing */
      }
    }
    this.decoder = null;
    this.observers.clear();
    this.taps.clear();
    if (this.nextToConvert) this.nextToConvert.close();
    this.nextToConvert = null;
  }

  // Local engine time: the local clock moved by the measured offset.
  engineNowUs(): number {
    return this.now() + this.offsetUs;
  }

  private async alignClock() {
    const probes: ClockProbe[] = [];
    for (let i = 0; i < CLOCK_PROBES && !this.closed; i++) {
      const sentUs = this.now();
      try {
        const engineUs = await this.client.engineClockUs();
        probes.push({ sentUs, returnedUs: this.now(), engineUs });
      } catch {
        /* an unanswered probe is left out */
      }
    }
    this.offsetUs = clockOffset(probes);
  }

  // Resolves once the page is done with the message (the bridge then tells
  // the program, which sends a page that takes long to draw no more than it
  // can draw in time); at once for one that is dropped.
  private onMessage(api: DecoderApi, bytes: Uint8Array): Promise<void> | undefined {
    if (this.closed) return;
    const m = parseVideoMessage(bytes);
    if (!m) return;
    let took!: () => void;
    const done = new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, TOOK_AT_LATEST_MS);
      took = () => {
        clearTimeout(timer);
        resolve();
      };
    });
    this.receive(api, m, took);
    return done;
  }

  private receive(api: DecoderApi, m: VideoMessage, took: () => void) {
    // No frame arrives before the program sent it: a frame that would is a
    // bound on the clock offset, which the probes' midpoint may have set too
    // low (an answer slower on its way back than its request on its way there).
    this.offsetUs = Math.max(this.offsetUs, m.sendUs - this.now());
    const arrivalUs = this.engineNowUs();
    this.lag.arrived(m.captureUs);
    this.tellLag();
    if (this.configuring) return this.hold(m, arrivalUs, took);
    this.handle(api, m, arrivalUs, took);
  }

  // The picture's lag to whoever listens: at once when it crosses BEHIND_MS.
  private tellLag() {
    if (!this.o.onLag) return;
    const nowUs = this.engineNowUs();
    const ms = this.lag.lagMs(nowUs);
    if (ms === null) return;
    const behind = ms > BEHIND_MS;
    if (this.lagTold && behind === this.behind && nowUs - this.lagToldUs < LAG_EVERY_MS * 1000) return;
    this.lagTold = true;
    this.behind = behind;
    this.lagToldUs = nowUs;
    this.o.onLag({ ms, behind });
  }

  // While the decoder is being configured. A keyframe that finds no room, or
  // comes after a lost message, takes the place of everything held: the
  // frames after it need nothing before it.
  private hold(m: VideoMessage, arrivalUs: number, took: () => void) {
    if (this.heldGap || this.held.length >= MAX_HELD) {
      if (!m.keyframe) {
        this.gate.dropped++;
        this.heldGap = true;
        took();
        return;
      }
      for (const h of this.held) this.meta.take(h.captureUs)?.took();
      this.gate.dropped += this.held.length;
      this.held = [];
      this.heldGap = false;
    }
    this.held.push(m);
    this.meta.put(m.captureUs, { sendUs: m.sendUs, arrivalUs, ack: m.ack, took });
  }

  private handle(api: DecoderApi, m: VideoMessage, arrivalUs: number, took: () => void) {
    const stale = arrivalUs - m.sendUs > STALE_MS * 1000;
    const d = this.gate.decide(m, Math.max(this.decoder?.decodeQueueSize ?? 0, this.inFlight), arrivalUs / 1000, stale);
    if (d.action === "drop") {
      took();
      return this.onDrop(d);
    }
    this.meta.put(m.captureUs, { sendUs: m.sendUs, arrivalUs, ack: m.ack, took });
    if (d.action === "configure") {
      this.configuring = this.configure(api, d.codec).then(() => {
        this.configuring = null;
        this.submit(api, m);
        const held = this.held.splice(0);
        const gap = this.heldGap;
        this.heldGap = false;
        for (const [i, h] of held.entries()) {
          if (this.configuring) {
            // A held keyframe changed the codec: the rest waits for that.
            this.held.push(...held.slice(i));
            break;
          }
          const meta = this.meta.take(h.captureUs);
          this.handle(api, h, meta?.arrivalUs ?? this.engineNowUs(), meta?.took ?? (() => {}));
        }
        if (!gap) return;
        if (this.configuring) this.heldGap = true;
        else this.onDrop(this.gate.lost(this.engineNowUs() / 1000));
      });
      return;
    }
    this.submit(api, m);
  }

  private onDrop(d: GateDrop) {
    if (d.requestKeyframe) this.requestKeyframe();
    const wait = d.wait;
    if (d.askAfterMs !== undefined && wait !== undefined) {
      // The stream may pause (a still screen sends nothing): the held-back
      // request must not depend on another frame arriving.
      this.after(d.askAfterMs, () => {
        if (!this.closed && this.gate.askFor(wait)) this.requestKeyframe();
      });
    }
  }

  private requestKeyframe() {
    this.client.requestKeyframe().catch(() => {});
  }

  private async configure(api: DecoderApi, codec: string) {
    const config: VideoDecoderConfig = { codec, optimizeForLatency: true, hardwareAcceleration: "prefer-hardware" };
    let hw = false;
    try {
      hw = (await api.isConfigSupported(config)).supported === true;
    } catch {
      hw = false;
    }
    if (this.closed) return;
    this.hw = hw;
    this.decoderLabel = `${codec} ${hw ? "(prefer-hardware ok)" : "(software)"}`;
    if (this.decoder && this.decoder.state !== "closed") {
      try {
        this.decoder.close();
      } catch {
        /* replaced below */
      }
    }
    const decoder = api.create({
      output: (frame) => this.onFrame(decoder, frame),
      error: (e) => this.onDecoderError(decoder, e),
    });
    this.decoder = decoder;
    this.inFlight = 0;
    // Without hardware the same decoder runs in software rather than not at all.
    decoder.configure(hw ? config : { codec, optimizeForLatency: true });
  }

  private submit(api: DecoderApi, m: VideoMessage) {
    const dec = this.decoder;
    if (!dec || dec.state !== "configured") {
      this.meta.take(m.captureUs)?.took();
      return;
    }
    try {
      dec.decode(api.chunk({ type: m.keyframe ? "key" : "delta", timestamp: m.captureUs, data: m.data }));
      this.inFlight++;
    } catch (e) {
      this.onDecoderError(dec, e);
    }
  }

  private onDecoderError(decoder: DecoderLike, e: unknown) {
    if (this.closed || decoder !== this.decoder) return;
    this.statusShown = true;
    this.o.onStatus(shownText(READER_TEXTS.decoderError, { message: errorText(e) }));
    this.gate.reset();
    // Nothing in the decoder will come out.
    this.meta.clear();
    if (decoder.state !== "closed") {
      try {
        decoder.close();
      } catch {
        /* already closed by the error */
      }
    }
    this.decoder = null;
  }

  private onFrame(decoder: DecoderLike, frame: VideoFrame) {
    if (this.closed || decoder !== this.decoder || !this.ctx) {
      frame.close();
      return;
    }
    this.inFlight = Math.max(0, this.inFlight - 1);
    if (this.cpuConvert && !this.hw && typeof frame.copyTo === "function" && this.ctx.putImageData && typeof ImageData !== "undefined") {
      if (this.converting) {
        // Only the newest frame waits for the conversion under way.
        if (this.nextToConvert) this.skip(this.nextToConvert);
        this.nextToConvert = frame;
        return;
      }
      void this.convertFrom(frame);
      return;
    }
    try {
      this.drawFrame(frame);
    } finally {
      frame.close();
    }
  }

  private skip(frame: VideoFrame) {
    this.meta.take(frame.timestamp)?.took();
    frame.close();
  }

  private drawFrame(frame: VideoFrame) {
    const w = frame.displayWidth;
    const h = frame.displayHeight;
    this.fitCanvas(w, h);
    this.ctx!.drawImage(frame, 0, 0);
    this.shown(frame.timestamp, w, h, { frame, pixels: null });
  }

  private fitCanvas(w: number, h: number) {
    const canvas = this.o.canvas;
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
  }

  private async convertFrom(first: VideoFrame) {
    this.converting = true;
    let frame: VideoFrame | null = first;
    while (frame) {
      const f: VideoFrame = frame;
      try {
        if (this.closed || !this.ctx) continue;
        const w = f.displayWidth;
        const h = f.displayHeight;
        const rect = f.visibleRect;
        if (!this.cpuConvert || !rect || rect.width !== w || rect.height !== h) {
          // Scaled to a display size, or conversion refused: the canvas draws it.
          this.drawFrame(f);
          continue;
        }
        if (!this.rgba || this.rgba.width !== w || this.rgba.height !== h) this.rgba = new ImageData(w, h);
        const pixels = this.rgba;
        let layout: PlaneLayout[] | null = null;
        try {
          layout = await f.copyTo(pixels.data, { format: "RGBA" } as VideoFrameCopyToOptions);
        } catch {
          layout = null;
        }
        if (this.closed) continue;
        // A web view that ignores the format copies the YUV planes as they
        // are (more than one plane): never show those bytes.
        if (!layout || layout.length !== 1) {
          this.cpuConvert = false;
          this.drawFrame(f);
          continue;
        }
        this.fitCanvas(w, h);
        this.ctx.putImageData!(pixels, 0, 0);
        this.shown(f.timestamp, w, h, { frame: null, pixels });
      } catch (e) {
        if (!this.closed) console.warn("[video] drawing a frame failed", e);
      } finally {
        f.close();
        frame = this.nextToConvert;
        this.nextToConvert = null;
      }
    }
    this.converting = false;
  }

  // After a picture reached the canvas: observers, taps and latency samples.
  private shown(ts: number, w: number, h: number, picture: DrawnPicture) {
    const canvas = this.o.canvas;
    for (const cb of [...this.taps]) {
      try {
        cb(picture, w, h);
      } catch (e) {
        console.warn("[video] frame tap failed", e);
      }
    }
    const meta = this.meta.take(ts);
    this.framesShown++;
    if (this.framesShown === 1 || this.statusShown) {
      this.statusShown = false;
      this.o.onStatus(null);
      if (this.framesShown === 1) this.o.onFirstFrame?.();
    }
    for (const cb of [...this.observers]) {
      try {
        cb(canvas, w, h, meta?.ack ?? 0);
      } catch (e) {
        console.warn("[video] frame observer failed", e);
      }
    }
    const nowUs = this.engineNowUs();
    this.lag.shown(ts, nowUs);
    this.tellLag();
    if (!meta) return;
    this.sampler.frame((meta.sendUs - ts) / 1000, (meta.arrivalUs - meta.sendUs) / 1000, (nowUs - meta.arrivalUs) / 1000);
    this.nextRefresh(() => {
      // Done with the frame once its picture is painted (right after this
      // refresh): a page slow to paint gets its next frame no sooner.
      setTimeout(meta.took, 0);
      if (this.closed) return;
      const nowUs = this.engineNowUs();
      const report = this.sampler.displayed((nowUs - ts) / 1000, this.gate.dropped, this.hw);
      if (report) {
        this.lastReport = report;
        this.client.logLatency(report).catch(() => {});
      }
      if (!this.o.onReport || (!report && nowUs - this.viewReportUs < VIEW_REPORT_MS * 1000)) return;
      this.viewReportUs = nowUs;
      const current = this.sampler.current(this.gate.dropped, this.hw);
      if (current) this.o.onReport(current);
    });
  }
}
