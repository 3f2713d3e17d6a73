// The page's side of the program's loopback bridge: commands over POST /invoke,
// events and byte channels over one WebSocket at /bridge. The invoke key lives
// in memory only (never in local or session storage).
import { shownText, type Text } from "../i18n/i18n";

export interface BridgeInfo {
  key: string;
  label: string;
  // The program's own window put the key in the page (not an address).
  window?: true;
}

// "restarted": the program refused this page's key, which is not the key of
// its run (the page outlived the program that opened it); "missing-key": the
// page sent none.
export type KeyRefusal = "restarted" | "missing-key";

export type BridgeErrorKind = "unreachable" | "refused" | "command" | KeyRefusal;

const BRIDGE_TEXTS = {
  unreachable: { en: "The program did not answer: {why}", zh: "程序没有回应：{why}" },
  notJson: { en: "The program sent an answer that is not JSON.", zh: "程序发来的回答不是 JSON。" },
  failed: { en: "The command failed.", zh: "命令失败。" },
  unknownShape: { en: "The program sent an answer of an unknown shape.", zh: "程序发来的回答格式未知。" },
  tooLarge: {
    en: "This request is larger than any command takes (64 MiB at most), so the program refused it.",
    zh: "此请求超过任何命令可接受的大小（最多 64 MiB），程序已拒绝。",
  },
} satisfies Record<string, Text>;

export class BridgeError extends Error {
  constructor(
    readonly kind: BridgeErrorKind,
    message: string,
    readonly status?: number,
  ) {
    super(message);
    this.name = "BridgeError";
  }
}

export interface Channel {
  readonly id: number;
  close(): void;
}

export interface Bridge {
  readonly label: string;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // A command sent as the page goes away: it reaches the program after the
  // page is gone, and nobody reads its answer.
  invokeOnLeave?(cmd: string, args?: Record<string, unknown>): void;
  // An event name ending in "*" listens to every event that starts with the
  // text before it; the listener then also gets the event's name.
  listen(event: string, cb: (payload: unknown, event: string) => void): () => void;
  // A handler that returns a promise has taken the message once it settles
  // (the program holds back what a page cannot take in time).
  openChannel(onMessage: (bytes: Uint8Array) => void | Promise<unknown>): Channel;
  // Resolves once the event socket has been accepted (or after `timeoutMs`, false).
  whenListening(timeoutMs: number): Promise<boolean>;
  close(): void;
}

declare global {
  interface Window {
    __TR_BRIDGE__?: { key?: unknown; label?: unknown };
  }
}

const KEY_LEN = 20; // Z85 of 16 bytes

// The key is Z85 text, whose alphabet holds "&", "=", "%", "<" and ">". The
// browser's URL parser percent-encodes "<" and ">" in a fragment and the program
// may have percent-encoded the whole key; accept all three forms. The label
// ("main", "viewer-…") holds none of those characters.
export function parseBridgeFragment(hash: string): BridgeInfo | null {
  const raw = hash.startsWith("#") ? hash.slice(1) : hash;
  if (!raw.startsWith("k=")) return null;
  const at = raw.lastIndexOf("&w=");
  if (at < 2) return null;
  const keyPart = raw.slice(2, at);
  let label = raw.slice(at + 3);
  try {
    label = decodeURIComponent(label);
  } catch {
    /* keep as given */
  }
  if (label === "" || keyPart === "") return null;
  const candidates: string[] = [keyPart, keyPart.replace(/%3C/gi, "<").replace(/%3E/gi, ">")];
  try {
    candidates.push(decodeURIComponent(keyPart));
  } catch {
    /* not percent-encoded */
  }
  const key = candidates.find((c) => c.length === KEY_LEN) ?? keyPart;
  return { key, label };
}

const HISTORY_KEY = "trBridge";

function asRecord(v: unknown): Record<string, unknown> {
  return typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {};
}

function fromHistory(state: unknown): BridgeInfo | null {
  const kept = asRecord(asRecord(state)[HISTORY_KEY]);
  return typeof kept.key === "string" && typeof kept.label === "string" && kept.key !== "" && kept.label !== ""
    ? { key: kept.key, label: kept.label }
    : null;
}

export function readBridgeInfo(win: Window): BridgeInfo | null {
  const injected = win.__TR_BRIDGE__;
  let info: BridgeInfo | null = null;
  if (injected && typeof injected.key === "string" && typeof injected.label === "string" && injected.key !== "") {
    info = { key: injected.key, label: injected.label, window: true };
    // Nothing else on the page needs it; keep it out of reach of later scripts.
    try {
      delete win.__TR_BRIDGE__;
    } catch {
      /* non-configurable */
    }
  }
  const fromHash = parseBridgeFragment(win.location.hash);
  if (fromHash || win.location.hash.startsWith("#k=")) {
    // The key leaves the address bar but stays with this tab's history
    // entry (never web storage), so that a reload finds it again.
    const state = fromHash ? { ...asRecord(win.history.state), [HISTORY_KEY]: fromHash } : win.history.state;
    win.history.replaceState(state, "", win.location.pathname + win.location.search);
  }
  return info ?? fromHash ?? fromHistory(win.history.state);
}

type Listener = (payload: unknown, event: string) => void;

export class HttpBridge implements Bridge {
  private listeners = new Map<string, Set<Listener>>();
  private channels = new Map<number, (b: Uint8Array) => void | Promise<unknown>>();
  private nextChannel = 1;
  private ws: WebSocket | null = null;
  private closed = false;
  private retryMs = 250;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private readyWaiters: ((ok: boolean) => void)[] = [];
  private isReady = false;
  private keyRefused: KeyRefusal | null = null;
  // Told once when the program refuses this page's key: nothing the page
  // sends will be taken again.
  onKeyRefused: ((why: KeyRefusal, message: string) => void) | null = null;

  constructor(
    private readonly info: BridgeInfo,
    private readonly origin: string,
  ) {}

  get label(): string {
    return this.info.label;
  }

  // One command to the program, with this window's key; `keepalive` lets it
  // outlive the page.
  private post(cmd: string, args: Record<string, unknown>, keepalive = false): Promise<Response> {
    return fetch(`${this.origin}/invoke`, {
      method: "POST",
      headers: { "X-TR-Key": this.info.key, "X-TR-Window": this.info.label, "Content-Type": "application/json" },
      body: JSON.stringify({ cmd, args }),
      cache: "no-store",
      credentials: "omit",
      keepalive,
    });
  }

  async invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    let res: Response;
    try {
      res = await this.post(cmd, args);
    } catch (e) {
      throw new BridgeError("unreachable", shownText(BRIDGE_TEXTS.unreachable, { why: e instanceof Error ? e.message : String(e) }));
    }
    if (res.status !== 200) {
      const text = (await res.text().catch(() => "")).trim();
      const refusal = res.status === 401 ? readKeyRefusal(text) : null;
      if (refusal) {
        this.refuseKey(refusal.kind, refusal.message);
        throw new BridgeError(refusal.kind, refusal.message, res.status);
      }
      if (res.status === 413) throw new BridgeError("refused", shownText(BRIDGE_TEXTS.tooLarge), res.status);
      throw new BridgeError("refused", text || `HTTP ${res.status}`, res.status);
    }
    let body: unknown;
    try {
      body = await res.json();
    } catch {
      throw new BridgeError("refused", shownText(BRIDGE_TEXTS.notJson), res.status);
    }
    if (typeof body === "object" && body !== null && "ok" in body) {
      const b = body as { ok: unknown; value?: unknown; error?: unknown };
      if (b.ok === true) return (b.value ?? null) as T;
      throw new BridgeError("command", typeof b.error === "string" ? b.error : shownText(BRIDGE_TEXTS.failed));
    }
    throw new BridgeError("refused", shownText(BRIDGE_TEXTS.unknownShape), res.status);
  }

  invokeOnLeave(cmd: string, args: Record<string, unknown> = {}): void {
    this.post(cmd, args, true).catch(() => undefined);
  }

  listen(event: string, cb: Listener): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(cb);
    this.ensureSocket();
    return () => {
      set.delete(cb);
    };
  }

  private listenersOf(event: string): Listener[] {
    const out = [...(this.listeners.get(event) ?? [])];
    for (const [name, set] of this.listeners) {
      if (name.endsWith("*") && event.startsWith(name.slice(0, -1))) out.push(...set);
    }
    return out;
  }

  openChannel(onMessage: (bytes: Uint8Array) => void | Promise<unknown>): Channel {
    const id = this.nextChannel++;
    this.channels.set(id, onMessage);
    this.ensureSocket();
    return { id, close: () => this.channels.delete(id) };
  }

  whenListening(timeoutMs: number): Promise<boolean> {
    this.ensureSocket();
    if (this.isReady) return Promise.resolve(true);
    if (this.closed) return Promise.resolve(false);
    return new Promise((resolve) => {
      const t = setTimeout(() => resolve(false), timeoutMs);
      this.readyWaiters.push((ok) => {
        clearTimeout(t);
        resolve(ok);
      });
    });
  }

  close(): void {
    this.closed = true;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.ws?.close();
    this.ws = null;
  }

  private refuseKey(why: KeyRefusal, message: string) {
    if (this.keyRefused) return;
    this.keyRefused = why;
    this.onKeyRefused?.(why, message);
  }

  private ensureSocket() {
    if (this.ws || this.closed) return;
    const url = this.origin.replace(/^http/, "ws") + "/bridge";
    let ws: WebSocket;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      // Refused before it started (a content policy without the socket's
      // origin): commands still work, events cannot arrive; retrying is futile.
      console.warn(`[bridge] the event socket ${url} was refused; no events will arrive`, e);
      this.closed = true;
      for (const w of this.readyWaiters.splice(0)) w(false);
      return;
    }
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    let ready = false;
    ws.onopen = () => ws.send(JSON.stringify({ key: this.info.key, window: this.info.label }));
    ws.onmessage = (m: MessageEvent) => {
      if (typeof m.data === "string") {
        let msg: unknown;
        try {
          msg = JSON.parse(m.data);
        } catch {
          return;
        }
        if (!ready) {
          if (typeof msg === "object" && msg !== null && (msg as { ready?: unknown }).ready === true) {
            ready = true;
            this.isReady = true;
            this.retryMs = 250;
            for (const w of this.readyWaiters.splice(0)) w(true);
          }
          return;
        }
        if (typeof msg === "object" && msg !== null && typeof (msg as { event?: unknown }).event === "string") {
          const { event, payload } = msg as { event: string; payload: unknown };
          for (const cb of this.listenersOf(event)) {
            try {
              cb(payload, event);
            } catch (e) {
              console.warn(`[bridge] listener of ${event} failed`, e);
            }
          }
        }
        return;
      }
      if (m.data instanceof ArrayBuffer && m.data.byteLength >= 4) {
        const id = new DataView(m.data).getUint32(0, true);
        const onMessage = this.channels.get(id);
        if (!onMessage) return;
        // The program holds back what this page cannot take in time, by what
        // the page says it took: the channel and the message's length.
        const length = m.data.byteLength;
        const took = () => {
          if (this.ws !== ws || ws.readyState !== WebSocket.OPEN) return;
          const said = new DataView(new ArrayBuffer(8));
          said.setUint32(0, id, true);
          said.setUint32(4, length, true);
          ws.send(said.buffer);
        };
        let taking: void | Promise<unknown>;
        try {
          taking = onMessage(new Uint8Array(m.data, 4));
        } catch (e) {
          took();
          throw e;
        }
        if (taking instanceof Promise) taking.then(took, took);
        else took();
      }
    };
    ws.onclose = (ev: CloseEvent) => {
      this.ws = null;
      this.isReady = false;
      // 4401: the key was refused; a retry cannot succeed.
      if (ev.code === 4401) {
        for (const w of this.readyWaiters.splice(0)) w(false);
        this.refuseKey(ev.reason === "missing-key" ? "missing-key" : "restarted", ev.reason);
        return;
      }
      if (this.closed) return;
      this.retryTimer = setTimeout(() => {
        this.retryTimer = null;
        this.ensureSocket();
      }, this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 5000);
    };
  }
}

// The program's refusal of a key: {"error": "restarted" | "missing-key",
// "message": words to show}; null for any other 401.
export function readKeyRefusal(body: string): { kind: KeyRefusal; message: string } | null {
  let o: unknown;
  try {
    o = JSON.parse(body);
  } catch {
    return null;
  }
  const r = asRecord(o);
  if (r.error !== "restarted" && r.error !== "missing-key") return null;
  return { kind: r.error, message: typeof r.message === "string" ? r.message : "" };
}

// Whether the page's own origin runs the program's bridge: its event socket
// accepts a connection (it closes again on the missing key). Used to tell a
// page that lost its key (a reload in a plain browser) from one opened
// without the program.
export function probeBridge(origin: string, timeoutMs = 1500): Promise<boolean> {
  return new Promise((resolve) => {
    let ws: WebSocket;
    try {
      ws = new WebSocket(origin.replace(/^http/, "ws") + "/bridge");
    } catch {
      resolve(false);
      return;
    }
    const done = (v: boolean) => {
      clearTimeout(timer);
      ws.onopen = ws.onerror = null;
      try {
        ws.close();
      } catch {
        /* closing anyway */
      }
      resolve(v);
    };
    const timer = setTimeout(() => done(false), timeoutMs);
    ws.onopen = () => done(true);
    ws.onerror = () => done(false);
  });
}
