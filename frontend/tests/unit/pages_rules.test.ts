import { webcrypto } from "node:crypto";
import { afterEach, describe, expect, it, vi } from "vitest";
import { identityCopyText, readInviteLink, readPairingText } from "../../src/shell/deeplinks";
import { accountErrorText } from "../../src/features/book/client";
import { normaliseMac, passwordStrength, scheduleText } from "../../src/features/unattended/model";
import { MAX_REPORTS, ScriptErrorReporter, type ScriptReport } from "../../src/features/release/crash";
import { readUpdateCheck } from "../../src/features/release/model";
import { recordingProblemText } from "../../src/features/recordings/problems";
import {
  AiClient,
  errorFor,
  readChunk,
  REQUEST_LABEL,
  signedHeaders,
  SseReader,
  type FetchFn,
  type KvStore,
} from "../../src/features/ai/client";

const subtle = webcrypto.subtle as unknown as SubtleCrypto;

describe("pairing text", () => {
  it.each([
    ["123 456 789|ABC-123", { deviceId: "123456789", code: "ABC-123" }],
    ["123-456-789, abc123", { deviceId: "123456789", code: "ABC-123" }],
    ["123456789\nabc_123", { deviceId: "123456789", code: "ABC-123" }],
    ["tovak:connect?id=123456789&code=ABC-123", { deviceId: "123456789", code: "ABC-123" }],
    ['{"deviceId":"123 456 789","code":"XYZ 987"}', { deviceId: "123456789", code: "XYZ-987" }],
    ['{"device_id":"123456789","code":"XYZ987"}', { deviceId: "123456789", code: "XYZ-987" }],
    // A relay or server named by a link is never applied: it is only reported.
    [
      "tovak:connect?id=123456789&code=ABC-123&relay=evil.example:3478&server=https://evil.example",
      { deviceId: "123456789", code: "ABC-123", ignored: ["evil.example:3478", "https://evil.example"] },
    ],
    ['{"deviceId":"123456789","code":"ABC-123","server":"x.example"}', { deviceId: "123456789", code: "ABC-123", ignored: ["x.example"] }],
    // The "pairing:" scheme is not read as a link; its text counts only if it matches the free-text rule.
    ["pairing://open?id=123456789&code=ABC-123", null],
    // "Copy ID and code" as it lands on another computer's clipboard: with
    // Windows line ends, retyped on one line, or without its first line.
    ["Tovak Remote\nID: 123 456 789\nCode: ABC-123", { deviceId: "123456789", code: "ABC-123" }],
    ["Tovak Remote\r\nID: 123 456 789\r\nCode: ABC-123\r\n", { deviceId: "123456789", code: "ABC-123" }],
    ["tovak remote id: 123456789 code: abc123", { deviceId: "123456789", code: "ABC-123" }],
    ["ID: 123 456 789\nCode: ABC-123", { deviceId: "123456789", code: "ABC-123" }],
    ["Tovak Remote\nID: 123 456 78\nCode: ABC-123", null],
    ["Tovak Remote\nID: 123 456 789\nCode: AB-123", null],
    ["Tovak Remote\nID: 123 456 789", null],
    ["12345678 ABC-123", null],
    ["123 456 789", null],
    ["123456789|AB-123", null],
    ["tovak:connect?id=12345&code=ABC-123", null],
    ["{not json", null],
    ["", null],
  ])("%j", (text, want) => {
    expect(readPairingText(text)).toEqual(want);
  });

  it("reads back what Copy ID and code writes: three lines, the ID in threes", () => {
    const copied = identityCopyText("123456789", "XK4-9QZ");
    expect(copied).toBe("Tovak Remote\nID: 123 456 789\nCode: XK4-9QZ");
    expect(readPairingText(copied)).toEqual({ deviceId: "123456789", code: "XK4-9QZ" });
  });

  it.each([
    ["tovak://join?id=123456789&invite=ab12.cd34&mode=view", { deviceId: "123456789", invite: "ab12.cd34", mode: "view" }],
    ["tovak:join?id=123 456 789&invite=0.f&mode=collaborate", { deviceId: "123456789", invite: "0.f", mode: "collaborate" }],
    ["tovak://join?id=123456789&invite=ab12.cd34&mode=control", "mode"],
    ["tovak://join?id=123456789&invite=ab12.cd34", "mode"],
    ["tovak://join?id=123456789&invite=zz.cd34&mode=view", "token"],
    [`tovak://join?id=123456789&invite=${"a".repeat(2040)}.${"b".repeat(8)}&mode=view`, "token"],
    ["tovak://join?id=12&invite=ab.cd&mode=view", "device ID"],
    ["tovak:connect?id=123456789&code=ABC-123", null],
    ["123 456 789|ABC-123", null],
  ])("invite %j", (text, want) => {
    const got = readInviteLink(text);
    if (typeof want === "string") expect((got as Error).message).toContain(want);
    else expect(got).toEqual(want);
  });
});

describe("device password", () => {
  it.each([
    ["aaaaaaaaaaaa", "simple"],
    ["abcdefghijkl", "simple"],
    ["1234567890123", "simple"],
    ["ab12ab12ab12", "ok"],
    ["a1a1a1a1a1a1", "simple"], // two kinds but only two different characters
    ["correct-horse", "ok"],
    ["Ab1-", "short"],
    ["abcdefgh1", "short"],
    ["abcdefgh12", "ok"],
    ["ab12".repeat(64), "ok"],
    ["ab12".repeat(64) + "y", "long"],
    ["密码密码密码密码12", "ok"],
    ["letters and blanks", "ok"], // a blank is a symbol
    ["abcdefgh²²", "simple"], // a superscript digit is in no class
    ["abcdefgh١٢", "simple"], // nor is a digit of another script
  ])("%j is %s", (pw, want) => {
    expect(passwordStrength(pw)).toBe(want);
  });
});

describe("Wake-on-LAN address", () => {
  it.each([
    ["00:11:22:33:44:55", "00:11:22:33:44:55"],
    ["00-11-22-AA-BB-CC", "00:11:22:aa:bb:cc"],
    ["0011.22aa.bbcc", "00:11:22:aa:bb:cc"],
    [" 001122aabbcc ", "00:11:22:aa:bb:cc"],
    ["01:11:22:33:44:55", null], // group address: lowest bit of the first byte set
    ["ff:ff:ff:ff:ff:ff", null],
    ["00:00:00:00:00:00", null],
    ["00:11:22:33:44", null],
    ["00:11:22:33:44:5g", null],
    ["00 11 22 33 44 55", null],
  ])("%j", (mac, want) => {
    expect(normaliseMac(mac)).toBe(want);
  });
});

describe("schedule text", () => {
  const M = 1,
    T = 2,
    W = 4,
    Th = 8,
    F = 16,
    Sa = 32,
    Su = 64;
  it.each([
    [{ days: M | T | W | Th | F, startMin: 540, endMin: 1020 }, "Mon–Fri 09:00–17:00"],
    [{ days: M | T, startMin: 0, endMin: 60 }, "Mon, Tue 00:00–01:00"],
    [{ days: M | T | W, startMin: 480, endMin: 480 }, "Mon–Wed"],
    [{ days: M | W | F, startMin: 600, endMin: 630 }, "Mon, Wed, Fri 10:00–10:30"],
    [{ days: M | T | Th | F | Sa | Su, startMin: 1320, endMin: 360 }, "Mon, Tue, Thu–Sun 22:00–06:00"],
    [{ days: 127, startMin: 0, endMin: 1439 }, "Mon–Sun 00:00–23:59"],
  ])("%j", (s, want) => {
    expect(scheduleText(s)).toBe(want);
  });
  it.each([
    [{ days: M | T | W | Th | F, startMin: 540, endMin: 1020 }, "周一–周五 09:00–17:00"],
    [{ days: M | W | Sa | Su, startMin: 480, endMin: 480 }, "周一、周三、周六、周日"],
    [{ days: M | T | Th | F | Sa | Su, startMin: 1320, endMin: 360 }, "周一、周二、周四–周日 22:00–06:00"],
  ])("in Chinese %j", (s, want) => {
    expect(scheduleText(s, "zh")).toBe(want);
  });
});

describe("account error texts", () => {
  it.each([
    [null, "Can't reach the server. Check your connection and try again."],
    [401, "Email or password is wrong."],
    [429, "Too many attempts. Wait a few minutes and try again."],
    [409, "That account already exists, or the device belongs to another account."],
    [404, "No such account or device."],
    [503, "Code sign-in is unavailable right now. Use your password."],
    [500, "Something went wrong: boom"],
  ])("%s", (status, want) => {
    expect(accountErrorText(status, "boom")).toBe(want);
  });
});

// "Up to date" only on the feed's word: no key, no feed and a broken answer
// each say what held.
// What keeps a recording from being read, as the program says it, in the page's words.
describe("recording problems", () => {
  const cases: [made: string, en: string, zh: string][] = [
    [
      "i/o: the recording's file cannot be read: Permission denied",
      "This recording's file cannot be read (Permission denied).",
      "无法读取此录制的文件（没有权限）。",
    ],
    [
      "i/o: the recording's file is empty",
      "This recording's file is empty: nothing of it was kept.",
      "此录制的文件是空的：其中什么也没有保存下来。",
    ],
    [
      "i/o: the recording's file is a folder",
      "In place of this recording's file there is a folder; deleting the recording deletes that folder with what it holds.",
      "此录制文件的位置上是一个文件夹；删除此录制会连同其中的内容一起删除该文件夹。",
    ],
    [
      "i/o: the recordings folder cannot be read: Permission denied",
      "The recordings folder cannot be read (Permission denied).",
      "无法读取录制文件夹（没有权限）。",
    ],
    [
      "record 3 failed authentication (tampered or wrong key)",
      "This recording's file is damaged: its record 3 does not pass its check.",
      "此录制的文件已损坏：其第 3 条记录未通过校验。",
    ],
    ["recording 0123456789abcdef0123456789abcdef not found", "This recording is no longer there.", "此录制已不存在。"],
    // Writing an export is not reading the recording: the program's own words.
    ["i/o: No space left on device", "i/o: No space left on device", "读写出错：磁盘空间已满"],
    ["no keyframe with parameter sets seen yet", "no keyframe with parameter sets seen yet", "no keyframe with parameter sets seen yet"],
  ];
  it.each(cases)("%s", (made, en, zh) => {
    expect(recordingProblemText(made, "en")).toBe(en);
    expect(recordingProblemText(made, "zh")).toBe(zh);
  });
});

describe("update check", () => {
  const base = { available: false, current: "0.1.1", version: null, notes: null, date: null };
  it.each([
    [{ ...base, status: "upToDate", error: null }, { kind: "upToDate" }],
    [
      { ...base, available: true, version: "0.2.0", status: "available", error: null },
      { kind: "available", version: "0.2.0" },
    ],
    [
      { ...base, status: "off", error: "no update verification key is configured" },
      { kind: "off", error: "no update verification key is configured" },
    ],
    [
      { ...base, status: "unreachable", error: "the update feed could not be reached: refused" },
      { kind: "unreachable", error: "the update feed could not be reached: refused" },
    ],
    [
      { ...base, status: "failed", error: "the update feed is not valid JSON" },
      { kind: "failed", error: "the update feed is not valid JSON" },
    ],
    // Answers that do not say what the feed said are never "up to date".
    [
      { ...base, available: true, status: "available", error: null },
      { kind: "failed", error: "the program named no version" },
    ],
    [{ ...base }, { kind: "failed", error: "the program did not say what the check found" }],
    [null, { kind: "failed", error: "the program did not say what the check found" }],
  ])("%j", (answer, want) => {
    expect(readUpdateCheck(answer)).toEqual(want);
  });
});

describe("script error reports", () => {
  it("sends at most twenty per page load and cuts long texts", async () => {
    const sent: ScriptReport[] = [];
    const r = new ScriptErrorReporter(async (rep) => {
      sent.push(rep);
    });
    const big = new Error("m".repeat(5000));
    big.stack = "s".repeat(20000);
    const accepted = Array.from({ length: 21 }, (_, i) => r.report(i % 2 ? "js-rejection" : "js", i === 0 ? big : `e${i}`));
    expect(sent.length).toBe(MAX_REPORTS);
    expect(accepted.filter(Boolean).length).toBe(20);
    expect(accepted[20]).toBe(false);
    expect(sent[0]).toMatchObject({ kind: "js", tag: "webview" });
    expect(sent[0]!.message.length).toBe(2000);
    expect(sent[0]!.stack.length).toBe(12000);
    expect(sent[1]).toEqual({ kind: "js-rejection", message: "e1", stack: "", tag: "webview" });
  });

  it("a report that fails to send is dropped quietly", async () => {
    const r = new ScriptErrorReporter(() => Promise.reject(new Error("offline")));
    expect(r.report("js", new Error("x"))).toBe(true);
    await new Promise((res) => setTimeout(res, 0));
  });
});

class MemoryKv implements KvStore {
  map = new Map<string, unknown>();
  async get(k: string) {
    return this.map.get(k);
  }
  async set(k: string, v: unknown) {
    this.map.set(k, v);
  }
}

async function verify(pub: CryptoKey, h: Record<string, string>, method: string, path: string, body: string) {
  const digest = new Uint8Array(await subtle.digest("SHA-256", new TextEncoder().encode(body)));
  // The service's order: label, method, path, device, ts, digest.
  const head = new TextEncoder().encode(`${REQUEST_LABEL}\0${method}\0${path}\0${h["x-tr-device"]}\0${h["x-tr-ts"]}\0`);
  const text = new Uint8Array(head.length + 32);
  text.set(head);
  text.set(digest, head.length);
  const sig = Uint8Array.from(atob(h["x-tr-sig"]!), (c) => c.charCodeAt(0));
  return subtle.verify({ name: "Ed25519" }, pub, sig, text);
}

describe("AI request signing", () => {
  it("signs label, method, path, device, timestamp and the body's digest", async () => {
    const pair = (await subtle.generateKey({ name: "Ed25519" }, false, ["sign", "verify"])) as CryptoKeyPair;
    const body = '{"messages":[]}';
    const h = await signedHeaders(subtle, pair.privateKey, "POST", "/v1/ai/summary", "42", 1700000000123, new TextEncoder().encode(body));
    expect(h["x-tr-device"]).toBe("42");
    expect(h["x-tr-ts"]).toBe("1700000000123");
    expect(h["x-tr-sig"]).toMatch(/^[A-Za-z0-9+/]{86}==$/);
    expect(await verify(pair.publicKey, h, "POST", "/v1/ai/summary", body)).toBe(true);
    expect(await verify(pair.publicKey, h, "POST", "/v1/ai/summary", body + " ")).toBe(false);
    expect(await verify(pair.publicKey, { ...h, "x-tr-ts": "1700000000124" }, "POST", "/v1/ai/summary", body)).toBe(false);
  });

  type Reply = { status: number; body?: unknown; date?: string };
  function fakeService(replies: Record<string, Reply[]>) {
    const calls: { url: string; headers: Record<string, string>; body: string }[] = [];
    const fetch: FetchFn = async (url, init) => {
      const path = new URL(url).pathname;
      calls.push({ url: path, headers: init.headers, body: init.body ? new TextDecoder().decode(init.body) : "" });
      const list = replies[path] ?? [];
      const r = list.length > 1 ? list.shift()! : (list[0] ?? { status: 404 });
      const headers = new Headers(r.date ? { date: r.date } : {});
      return new Response(r.body === undefined ? null : JSON.stringify(r.body), { status: r.status, headers });
    };
    return { fetch, calls };
  }
  const opts = (fetch: FetchFn, store = new MemoryKv(), now = () => Date.parse("2026-01-01T00:00:00Z")) => ({
    base: "https://svc.example",
    store,
    fetch,
    subtle,
    now,
    platform: "linux",
  });

  it("registers once with device 0, then signs with the service's clock", async () => {
    const { fetch, calls } = fakeService({
      "/healthz": [{ status: 200, date: "Thu, 01 Jan 2026 00:00:10 GMT" }],
      "/v1/register": [{ status: 200, body: { deviceId: "77" } }],
      "/v1/ai/summary": [{ status: 200, body: { response: { choices: [{ message: { content: "hi" } }] } } }],
    });
    const store = new MemoryKv();
    const ai = new AiClient(opts(fetch, store));
    await ai.ask("summary", { messages: [] });
    await ai.ask("summary", { messages: [] });
    expect(calls.map((c) => c.url)).toEqual(["/healthz", "/v1/register", "/v1/ai/summary", "/v1/ai/summary"]);
    expect(calls[1]!.headers["x-tr-device"]).toBe("0");
    expect(JSON.parse(calls[1]!.body)).toMatchObject({ name: "Tovak Remote client", platform: "linux" });
    expect(JSON.parse(calls[1]!.body).pubkey).toMatch(/^[0-9a-f]{64}$/);
    expect(calls[2]!.headers["x-tr-device"]).toBe("77");
    // Ten seconds ahead plus the half second of slack; the clock here stands
    // still, so the next request is a millisecond later.
    expect(calls[1]!.headers["x-tr-ts"]).toBe(String(Date.parse("2026-01-01T00:00:10.5Z")));
    expect(calls[2]!.headers["x-tr-ts"]).toBe(String(Date.parse("2026-01-01T00:00:10.501Z")));
    const pair = store.map.get("keys") as CryptoKeyPair;
    expect(pair.privateKey.extractable).toBe(false);
    expect(await verify(pair.publicKey, calls[2]!.headers, "POST", "/v1/ai/summary", calls[2]!.body)).toBe(true);
  });

  it("overlapping requests share one key pair and registration, and never repeat a timestamp", async () => {
    const { fetch, calls } = fakeService({
      "/healthz": [{ status: 200, date: "Thu, 01 Jan 2026 00:00:10 GMT" }],
      "/v1/register": [{ status: 200, body: { deviceId: "77" } }],
      "/v1/ai/summary": [{ status: 200, body: { ok: 1 } }],
    });
    const store = new MemoryKv();
    // A clock that stands still: every request is signed in the same millisecond.
    const ai = new AiClient(opts(fetch, store));
    await Promise.all([1, 2, 3].map(() => ai.ask("summary", { messages: [] })));
    expect(calls.filter((c) => c.url === "/v1/register")).toHaveLength(1);
    const asks = calls.filter((c) => c.url === "/v1/ai/summary");
    expect(asks).toHaveLength(3);
    expect(new Set(asks.map((c) => c.headers["x-tr-ts"])).size).toBe(3);
    const pair = store.map.get("keys") as CryptoKeyPair;
    for (const c of asks) {
      expect(c.headers["x-tr-device"]).toBe("77");
      expect(await verify(pair.publicKey, c.headers, "POST", "/v1/ai/summary", c.body)).toBe(true);
    }
  });

  it.each([
    ["a 401 with the clock unchanged fails at once", ["Thu, 01 Jan 2026 00:00:00 GMT"], [401], 1, "signature refused"],
    [
      "a 401 after the clock moved is retried once and can succeed",
      ["Thu, 01 Jan 2026 00:00:00 GMT", "Thu, 01 Jan 2026 00:01:00 GMT"],
      [401, 200],
      2,
      null,
    ],
    [
      "a second 401 is signature refused",
      ["Thu, 01 Jan 2026 00:00:00 GMT", "Thu, 01 Jan 2026 00:01:00 GMT"],
      [401, 401],
      2,
      "signature refused",
    ],
    [
      "a move within the slack does not retry",
      ["Thu, 01 Jan 2026 00:00:00 GMT", "Thu, 01 Jan 2026 00:00:01 GMT"],
      [401, 200],
      1,
      "signature refused",
    ],
  ] as const)("%s", async (_name, dates, statuses, posts, error) => {
    const store = new MemoryKv();
    store.map.set("device", "5");
    const { fetch, calls } = fakeService({
      "/healthz": dates.map((date) => ({ status: 200, date })),
      "/v1/ai/fast": statuses.map((status) => ({ status, body: status === 200 ? { ok: 1 } : { error: "bad sig" } })),
    });
    const ai = new AiClient(opts(fetch, store));
    const p = ai.ask("fast", { messages: [] });
    if (error) await expect(p).rejects.toThrow(error);
    else await expect(p).resolves.toEqual({ ok: 1 });
    expect(calls.filter((c) => c.url === "/v1/ai/fast").length).toBe(posts);
  });

  it.each([
    [429, { error: "slow down" }, "slow down"],
    [429, undefined, "rate limited"],
    [502, { kind: "overloaded" }, "Tovak model unavailable (overloaded)"],
    [500, { error: "quota exhausted" }, "quota exhausted"],
    [500, undefined, "HTTP 500"],
    [404, undefined, "The AI service at https://svc.example could not be reached."],
  ])("status %i %j reads as %j", async (status, body, want) => {
    const res = new Response(body === undefined ? null : JSON.stringify(body), { status });
    expect((await errorFor(res, "https://svc.example")).message).toBe(want);
  });

  // The browser fails a request alike whether nothing answered, the page's
  // policy stopped it, or the answer lacked the service's cross-origin
  // headers: each is said for what it was.
  it.each([
    ["nothing answers", false, false, "The AI service at https://svc.example could not be reached."],
    [
      "the page's policy stopped it",
      true,
      false,
      "This page's content security policy refused the request to the AI service at https://svc.example.",
    ],
    [
      "the browser kept the answer from the page",
      false,
      true,
      "The AI service at https://svc.example answered, but the browser kept its answer from this page: the service sends no cross-origin headers (Access-Control-Allow-Origin).",
    ],
  ])("a failed request where %s says so, not the browser's words", async (_name, byPolicy, answered, said) => {
    const store = new MemoryKv();
    store.map.set("device", "5");
    const refused: FetchFn = () => Promise.reject(new TypeError("Failed to fetch"));
    const client = new AiClient({
      ...opts(refused, store),
      refusedByPage: () => Promise.resolve(byPolicy),
      answersUnread: (base) => Promise.resolve(answered && base === "https://svc.example"),
    });
    await expect(client.ask("summary", { messages: [] })).rejects.toThrow(said);
  });

  // A service that takes a question and says nothing (frozen, or a way that
  // drops everything) does not hold it: whatever step it stops at, the
  // question ends within its bound with why, and what was under way is
  // given up. A streamed answer that keeps coming is not cut.
  describe("a question's bound", () => {
    const LIMIT_MS = 1000;
    const silent = "The AI service at https://svc.example did not answer within 1 s.";
    const ok = (body: unknown, date?: string) => new Response(JSON.stringify(body), { status: 200, headers: date ? { date } : {} });
    // A body that sends `pieces` (each after `everyMs`) and then nothing more.
    const dripping = (pieces: string[], everyMs: number, end: boolean) =>
      new Response(
        new ReadableStream<Uint8Array>({
          async start(c) {
            for (const p of pieces) {
              await new Promise((r) => setTimeout(r, everyMs));
              c.enqueue(new TextEncoder().encode(p));
            }
            if (end) c.close();
          },
        }),
        { status: 200 },
      );
    const chunk = (text: string) => `data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`;
    // The service answers every path but `stuck`, which it takes and never answers.
    // `reached`: once the service took the question itself (the key pair and
    // the signatures, made by real crypto, come first).
    function stalling(stuck: string, answer: () => Response = () => ok({ response: { choices: [{ message: { content: "ok" } }] } })) {
      const signals: AbortSignal[] = [];
      let took: () => void = () => undefined;
      const reached = new Promise<void>((r) => (took = r));
      const fetch: FetchFn = (url, init) => {
        if (init.signal) signals.push(init.signal);
        const path = new URL(url).pathname;
        if (path === stuck || path === "/v1/ai/fast") took();
        if (path === stuck) return new Promise<Response>(() => undefined);
        if (path === "/healthz") return Promise.resolve(ok("ok", "Thu, 01 Jan 2026 00:00:00 GMT"));
        if (path === "/v1/register") return Promise.resolve(ok({ deviceId: "77" }));
        return Promise.resolve(answer());
      };
      return { fetch, signals, reached };
    }
    // Time goes by in steps, each followed by what it set off.
    const pass = async (ms: number) => {
      for (let t = 0; t < ms; t += 50) await vi.advanceTimersByTimeAsync(50);
    };
    afterEach(() => vi.useRealTimers());

    it.each([
      ["at the clock", "/healthz", "ask"],
      ["at the registration", "/v1/register", "ask"],
      ["at the question", "/v1/ai/fast", "ask"],
      ["at the question, streamed", "/v1/ai/fast", "stream"],
    ] as const)("a service silent %s: No answer within the bound", async (_n, stuck, how) => {
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      const { fetch, signals, reached } = stalling(stuck);
      const ai = new AiClient({ ...opts(fetch), limitMs: LIMIT_MS });
      const asked = how === "ask" ? ai.ask("fast", { messages: [] }) : ai.stream("fast", { messages: [] }, () => undefined);
      const said = expect(asked).rejects.toThrow(silent);
      await reached;
      await pass(LIMIT_MS);
      await said;
      expect(signals.length).toBeGreaterThan(0);
      expect(signals.every((s) => s.aborted)).toBe(true);
    });

    it.each([
      ["a plain answer whose body never ends", "ask", () => dripping(['{"response":'], 10, false)],
      ["a streamed answer that falls silent", "stream", () => dripping([chunk("Lower ")], 10, false)],
    ] as const)("%s: No answer within the bound", async (_n, how, answer) => {
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      const { fetch, reached } = stalling("", answer);
      const ai = new AiClient({ ...opts(fetch), limitMs: LIMIT_MS });
      const asked = how === "ask" ? ai.ask("fast", { messages: [] }) : ai.stream("fast", { messages: [] }, () => undefined);
      const said = expect(asked).rejects.toThrow(silent);
      await reached;
      await pass(LIMIT_MS + 50);
      await said;
    });

    it("a streamed answer whose pieces keep coming runs past the bound and is whole", async () => {
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      const words = ["Lower ", "the ", "frame ", "rate."];
      const { fetch, reached } = stalling("", () => dripping([...words.map(chunk), "data: [DONE]\n\n"], LIMIT_MS * 0.6, true));
      const ai = new AiClient({ ...opts(fetch), limitMs: LIMIT_MS });
      let text = "";
      const asked = ai.stream("fast", { messages: [] }, (c) => (text += c.content ?? ""));
      await reached;
      await pass(LIMIT_MS * 0.6 * 6);
      await asked;
      expect(text).toBe("Lower the frame rate.");
    });
  });

  it("reads server-sent events across chunk borders and stops at [DONE]", () => {
    const r = new SseReader();
    const events = [
      ...r.feed('data: {"choices":[{"delta":{"content":"Hel"}}]}\n\nda'),
      ...r.feed('ta: {"choices":[{"delta":{"content":"lo"}}]}\r\n\r\n'),
      ...r.feed('data: {"tovak_meta":{"quota":{"left":3}},"usage":{"total":9}}\n\ndata: [DONE]\n\ndata: {"late":1}\n\n'),
    ];
    expect(events.map(readChunk)).toEqual([{ content: "Hel" }, { content: "lo" }, { usage: { total: 9 }, quota: { left: 3 } }]);
    expect(r.done).toBe(true);
  });
});
