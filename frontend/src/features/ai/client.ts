// The AI feature's two ways out. The AI client: requests to the service
// signed with a device key of this web view. The key pair is made by the web
// view's crypto, never exportable, and kept in the indexed database
// "tovak-ai" (store "kv": "keys" and "device"). And the audit client: its
// commands in the program.

import type { Bridge } from "../../bridge/bridge";
import { T, TextError } from "../../i18n/i18n";
import type { AuditReport } from "./audit";

export const AI_CLIENT_TEXTS = {
  signatureRefused: T("signature refused", "签名被拒绝"),
  rateLimited: T("rate limited", "请求过于频繁"),
  unavailable: T("Tovak model unavailable ({kind})", "Tovak 模型不可用（{kind}）"),
  noDevice: T("The AI service sent no device id.", "AI 服务没有发来设备 ID。"),
  unreachable: T("The AI service at {base} could not be reached.", "无法连接位于 {base} 的 AI 服务。"),
  noAnswerIn: T("The AI service at {base} did not answer within {s} s.", "位于 {base} 的 AI 服务在 {s} 秒内没有回答。"),
  refusedByPage: T(
    "This page's content security policy refused the request to the AI service at {base}.",
    "本页面的内容安全策略拒绝了发往 {base} 的 AI 服务请求。",
  ),
  refusedByBrowser: T(
    "The AI service at {base} answered, but the browser kept its answer from this page: the service sends no cross-origin headers (Access-Control-Allow-Origin).",
    "位于 {base} 的 AI 服务有回应，但浏览器没有把回答交给本页面：该服务没有发送跨源标头（Access-Control-Allow-Origin）。",
  ),
};

// The same domain label as the program's signed service requests.
export const REQUEST_LABEL = "tovak-remote/rdv-request/v1";
export const CLOCK_SLACK_MS = 1500;
// How long one question waits on the service: for its answer (the clock,
// the registration, the request and a whole plain answer together), and
// between the pieces of a streamed one.
export const AI_QUESTION_LIMIT_MS = 60_000;

export interface KvStore {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
}

export type FetchFn = (
  url: string,
  init: { method: string; headers: Record<string, string>; body?: Uint8Array<ArrayBuffer>; signal?: AbortSignal },
) => Promise<Response>;

// One question on its way: what gives its requests up, and what tells that
// the service was heard from (a streamed answer's next piece).
interface Question {
  signal: AbortSignal;
  heard: () => void;
}

const enc = new TextEncoder();

function concat(parts: Uint8Array[]): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function base64(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

export function hex(bytes: Uint8Array): string {
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The signed text follows the service's verification order: label, method,
// path, device id, timestamp, each followed by a zero byte, then the body's
// SHA-256.
export async function signingText(
  subtle: SubtleCrypto,
  method: string,
  path: string,
  deviceId: string,
  ts: number,
  body: Uint8Array<ArrayBuffer>,
): Promise<Uint8Array<ArrayBuffer>> {
  const digest = new Uint8Array(await subtle.digest("SHA-256", body));
  const z = new Uint8Array([0]);
  return concat([
    enc.encode(REQUEST_LABEL),
    z,
    enc.encode(method),
    z,
    enc.encode(path),
    z,
    enc.encode(deviceId),
    z,
    enc.encode(String(ts)),
    z,
    digest,
  ]);
}

export async function signedHeaders(
  subtle: SubtleCrypto,
  key: CryptoKey,
  method: string,
  path: string,
  deviceId: string,
  ts: number,
  body: Uint8Array<ArrayBuffer>,
): Promise<Record<string, string>> {
  const text = await signingText(subtle, method, path, deviceId, ts, body);
  const sig = new Uint8Array(await subtle.sign({ name: "Ed25519" }, key, text));
  return { "x-tr-device": deviceId, "x-tr-ts": String(ts), "x-tr-sig": base64(sig) };
}

// Server-sent events: "data:" lines, an event ends at a blank line.
export class SseReader {
  private buf = "";
  private data: string[] = [];
  done = false;

  feed(chunk: string): string[] {
    this.buf += chunk;
    const out: string[] = [];
    let nl: number;
    while ((nl = this.buf.indexOf("\n")) >= 0) {
      const line = this.buf.slice(0, nl).replace(/\r$/, "");
      this.buf = this.buf.slice(nl + 1);
      if (line === "") {
        if (this.data.length) {
          const ev = this.data.join("\n");
          this.data = [];
          if (ev === "[DONE]") this.done = true;
          else if (!this.done) out.push(ev);
        }
      } else if (line.startsWith("data:")) {
        this.data.push(line.slice(5).replace(/^ /, ""));
      }
    }
    return out;
  }
}

export interface AiChunk {
  content?: string;
  usage?: unknown;
  quota?: unknown;
}

export function readChunk(event: string): AiChunk {
  const v = JSON.parse(event) as {
    choices?: { delta?: { content?: string } }[];
    usage?: unknown;
    tovak_meta?: { quota?: unknown };
  };
  const out: AiChunk = {};
  const content = v.choices?.map((c) => c.delta?.content ?? "").join("");
  if (content) out.content = content;
  if (v.usage !== undefined && v.usage !== null) out.usage = v.usage;
  if (v.tovak_meta) out.quota = v.tovak_meta.quota;
  return out;
}

// `base`: the address asked, for the answer that says no AI service is there.
export async function errorFor(res: Response, base: string): Promise<Error> {
  let body: { error?: unknown; kind?: unknown; message?: unknown } = {};
  let text = "";
  try {
    text = await res.text();
    body = JSON.parse(text) as typeof body;
  } catch {
    /* plain text or empty */
  }
  const server = typeof body.error === "string" ? body.error : typeof body.message === "string" ? body.message : "";
  if (res.status === 429) return server ? new Error(server) : new TextError(AI_CLIENT_TEXTS.rateLimited);
  if (res.status === 502)
    return new TextError(AI_CLIENT_TEXTS.unavailable, { kind: typeof body.kind === "string" ? body.kind : "unknown" });
  // A service there, but not the AI one (no such path).
  if (res.status === 404) return new TextError(AI_CLIENT_TEXTS.unreachable, { base });
  return new Error(server || `HTTP ${res.status}`);
}

export interface AiClientOptions {
  base: string;
  store: KvStore;
  fetch: FetchFn;
  subtle: SubtleCrypto;
  now: () => number;
  platform: string;
  // The question's bound; AI_QUESTION_LIMIT_MS when not given.
  limitMs?: number;
  // Whether the page's own policy refused a request to `url` (the browser
  // then fails it as it fails an unreachable address).
  refusedByPage?: (url: string) => Promise<boolean>;
  // Whether something at `base` answers a request whose answer the page does
  // not read: then a failed request was answered, and the browser kept the
  // answer from the page for want of the service's cross-origin headers.
  answersUnread?: (base: string) => Promise<boolean>;
}

// Requests may overlap (a summary while a panel streams, two sessions ending
// together): the key pair and the device id are each made once, and no two
// requests carry the same timestamp, which the service would refuse as a replay.
export class AiClient {
  private offset: number | null = null;
  private lastTs = 0;
  private keyPair: Promise<CryptoKeyPair> | null = null;
  private device: Promise<string> | null = null;

  constructor(private readonly o: AiClientOptions) {}

  private keys(): Promise<CryptoKeyPair> {
    this.keyPair ??= this.loadKeys().catch((e: unknown) => {
      this.keyPair = null;
      throw e;
    });
    return this.keyPair;
  }

  private async loadKeys(): Promise<CryptoKeyPair> {
    const kept = await this.o.store.get("keys");
    if (kept) return kept as CryptoKeyPair;
    const pair = (await this.o.subtle.generateKey({ name: "Ed25519" }, false, ["sign", "verify"])) as CryptoKeyPair;
    await this.o.store.set("keys", pair);
    return pair;
  }

  // The service's clock, strictly increasing from one request to the next.
  private nextTs(): number {
    this.lastTs = Math.max(Math.round(this.o.now() + (this.offset ?? 0)), this.lastTs + 1);
    return this.lastTs;
  }

  // No answer at all (nothing listens there) is said as such, naming the
  // address, instead of the browser's own words; a request this page's own
  // policy stopped, or whose answer the browser kept from the page, says so.
  private async fetch(path: string, init: Parameters<FetchFn>[1], q: Question): Promise<Response> {
    const url = `${this.o.base}${path}`;
    try {
      return await this.o.fetch(url, { ...init, signal: q.signal });
    } catch (e) {
      if (q.signal.aborted) throw q.signal.reason;
      const said = (await this.o.refusedByPage?.(url).catch(() => false))
        ? AI_CLIENT_TEXTS.refusedByPage
        : (await this.o.answersUnread?.(this.o.base).catch(() => false))
          ? AI_CLIENT_TEXTS.refusedByBrowser
          : AI_CLIENT_TEXTS.unreachable;
      throw new TextError(said, { base: this.o.base }, { cause: e });
    }
  }

  // Every question ends within its bound: past it, what is under way is
  // given up and the question fails with why, whatever it waited on.
  private question<T>(work: (q: Question) => Promise<T>): Promise<T> {
    const limit = this.o.limitMs ?? AI_QUESTION_LIMIT_MS;
    const stop = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    let late: (e: Error) => void = () => undefined;
    const over = new Promise<never>((_, reject) => (late = reject));
    const heard = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        const e = new TextError(AI_CLIENT_TEXTS.noAnswerIn, { base: this.o.base, s: Math.round(limit / 100) / 10 });
        stop.abort(e);
        late(e);
      }, limit);
    };
    heard();
    return Promise.race([work({ signal: stop.signal, heard }), over]).finally(() => clearTimeout(timer));
  }

  // Reads the service's clock; true when the offset was replaced.
  private async syncClock(q: Question): Promise<boolean> {
    const res = await this.fetch("/healthz", { method: "GET", headers: {} }, q);
    const date = Date.parse(res.headers.get("date") ?? "");
    if (Number.isNaN(date)) return false;
    const next = date + 500 - this.o.now();
    if (this.offset === null || Math.abs(next - this.offset) > CLOCK_SLACK_MS) {
      const moved = this.offset !== null;
      this.offset = next;
      return moved;
    }
    return false;
  }

  private async post(path: string, deviceId: string, json: unknown, q: Question): Promise<Response> {
    const { privateKey } = await this.keys();
    const body = enc.encode(JSON.stringify(json));
    const ts = this.nextTs();
    const headers = await signedHeaders(this.o.subtle, privateKey, "POST", path, deviceId, ts, body);
    return this.fetch(
      path,
      {
        method: "POST",
        headers: { ...headers, "content-type": "application/json" },
        body,
      },
      q,
    );
  }

  // One retry after a 401, and only when the clock was found to have moved.
  private async signedPost(path: string, deviceId: string, json: unknown, q: Question): Promise<Response> {
    if (this.offset === null) await this.syncClock(q);
    let res = await this.post(path, deviceId, json, q);
    if (res.status === 401) {
      if (!(await this.syncClock(q))) throw new TextError(AI_CLIENT_TEXTS.signatureRefused);
      res = await this.post(path, deviceId, json, q);
      if (res.status === 401) throw new TextError(AI_CLIENT_TEXTS.signatureRefused);
    }
    if (!res.ok) throw await errorFor(res, this.o.base);
    return res;
  }

  // Registered once, by the first question that needs it, within its bound.
  private deviceId(q: Question): Promise<string> {
    this.device ??= this.loadDevice(q).catch((e: unknown) => {
      this.device = null;
      throw e;
    });
    return this.device;
  }

  private async loadDevice(q: Question): Promise<string> {
    const kept = await this.o.store.get("device");
    if (typeof kept === "string" && kept) return kept;
    const { publicKey } = await this.keys();
    const pubkey = hex(new Uint8Array(await this.o.subtle.exportKey("raw", publicKey)));
    const res = await this.signedPost("/v1/register", "0", { pubkey, name: "Tovak Remote client", platform: this.o.platform }, q);
    const v = (await res.json()) as { deviceId?: unknown; device_id?: unknown };
    const id = String(v.deviceId ?? v.device_id ?? "");
    if (!/^\d+$/.test(id)) throw new TextError(AI_CLIENT_TEXTS.noDevice);
    await this.o.store.set("device", id);
    return id;
  }

  ask(task: "summary" | "assist" | "agent" | "fast", body: Record<string, unknown>): Promise<unknown> {
    return this.question(async (q) => {
      const id = await this.deviceId(q);
      const res = await this.signedPost(`/v1/ai/${task}`, id, { ...body, stream: false }, q);
      return res.json();
    });
  }

  // A streamed answer: each chunk as it comes, until "[DONE]".
  stream(task: "summary" | "assist" | "agent" | "fast", body: Record<string, unknown>, onChunk: (c: AiChunk) => void): Promise<void> {
    return this.question(async (q) => {
      const id = await this.deviceId(q);
      const res = await this.signedPost(`/v1/ai/${task}`, id, { ...body, stream: true }, q);
      const reader = res.body?.getReader();
      if (!reader) return;
      const sse = new SseReader();
      const dec = new TextDecoder();
      while (!sse.done) {
        const { value, done } = await reader.read();
        if (done) break;
        q.heard();
        for (const ev of sse.feed(dec.decode(value, { stream: true }))) onChunk(readChunk(ev));
      }
    });
  }
}

// The web view's database "tovak-ai", store "kv".
export function indexedDbStore(idb: IDBFactory): KvStore {
  const open = () =>
    new Promise<IDBDatabase>((resolve, reject) => {
      const req = idb.open("tovak-ai", 1);
      req.onupgradeneeded = () => req.result.createObjectStore("kv");
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error ?? new Error("indexedDB open failed"));
    });
  const run = async <T>(mode: IDBTransactionMode, op: (s: IDBObjectStore) => IDBRequest): Promise<T> => {
    const db = await open();
    try {
      return await new Promise<T>((resolve, reject) => {
        const req = op(db.transaction("kv", mode).objectStore("kv"));
        req.onsuccess = () => resolve(req.result as T);
        req.onerror = () => reject(req.error ?? new Error("indexedDB request failed"));
      });
    } finally {
      db.close();
    }
  };
  return {
    get: (key) => run("readonly", (s) => s.get(key)),
    set: async (key, value) => {
      await run("readwrite", (s) => s.put(value, key));
    },
  };
}

// The AI feature's commands in the program: the sealed audit report of a
// recording and its PDF, and every session's state, transfers and clipboard
// offers for the timelines.
export class AuditClient {
  constructor(private readonly bridge: Bridge) {}

  report(recordingId: string): Promise<AuditReport | null> {
    return this.bridge.invoke<AuditReport | null>("audit_get", { recordingId });
  }
  seal(report: AuditReport, recordingId: string): Promise<unknown> {
    return this.bridge.invoke("audit_seal", { report, recordingId });
  }
  exportPdf(report: AuditReport, dest: string | null): Promise<string> {
    return this.bridge.invoke<string>("audit_export_pdf", { report, dest });
  }
  onSessionState(cb: (e: { sessionId: string; phase: string; reason?: unknown }) => void): () => void {
    return this.bridge.listen("session://state", (p) => {
      const e = p as { sessionId?: unknown; phase?: unknown; reason?: unknown } | null;
      if (e && typeof e.sessionId === "string" && typeof e.phase === "string")
        cb({ sessionId: e.sessionId, phase: e.phase, reason: e.reason });
    });
  }
  // Every change of a peer's transfer queue {peer, jobs, sessionId}.
  onFilesQueue(cb: (payload: unknown) => void): () => void {
    return this.bridge.listen("files://queue", cb);
  }
  // Files on the other computer's clipboard offered here {sessionId, offer}.
  onClipboardOffer(cb: (payload: unknown) => void): () => void {
    return this.bridge.listen("clipboard://files", cb);
  }
}
