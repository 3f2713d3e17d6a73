// The page's bridge client against the bridge stand-in over real loopback HTTP
// and WebSocket.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { WebSocket as NodeWebSocket } from "ws";
import { BridgeError, HttpBridge, probeBridge } from "../../src/bridge/bridge";
// @ts-expect-error plain JavaScript test support
import { startStandin } from "../support/bridge-standin.mjs";

interface Standin {
  key: string;
  origin: string;
  calls: { cmd: string; args: unknown; window: string }[];
  emit(event: string, payload: unknown): void;
  sendChannel(channel: number, bytes: Uint8Array): void;
  listeners(): number;
  refusedSockets(): number;
  took(): [number, number][];
  close(): Promise<void>;
}

let s: Standin;
const g = globalThis as { WebSocket?: unknown };
const hadWebSocket = g.WebSocket;

beforeAll(async () => {
  // Node 20 has no WebSocket of its own; the browser's and ws's speak the same API here.
  g.WebSocket = NodeWebSocket;
  s = (await startStandin({ dist: "/nonexistent" })) as Standin;
});
afterAll(async () => {
  await s.close();
  g.WebSocket = hadWebSocket;
});

const waitFor = async (cond: () => boolean, ms = 3000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 10));
  }
};

describe("bridge client over loopback", () => {
  it("invokes a command with the key and window headers and reads the value", async () => {
    const b = new HttpBridge({ key: s.key, label: "main" }, s.origin);
    const id = await b.invoke<{ deviceId: string }>("get_identity");
    expect(id.deviceId).toBe("482913657");
    expect(s.calls[s.calls.length - 1]).toEqual({ cmd: "get_identity", args: {}, window: "main" });
  });

  const failures: { name: string; key: string; cmd: string; kind: string; message: string }[] = [
    {
      name: "a command's own error",
      key: "",
      cmd: "set_unattended_password",
      kind: "command",
      message: "Unattended access is not available yet: this build streams a local loopback session only.",
    },
    { name: "an unknown command", key: "", cmd: "no_such_command", kind: "command", message: "unknown command no_such_command" },
    {
      name: "a key of an earlier run",
      key: "wrong-key-wrong-key!",
      cmd: "get_identity",
      kind: "restarted",
      message: "Tovak Remote was restarted, so this page no longer has its key.",
    },
  ];
  for (const f of failures) {
    it(`reports ${f.name}`, async () => {
      const b = new HttpBridge({ key: f.key || s.key, label: "main" }, s.origin);
      const err = await b.invoke(f.cmd).catch((e: unknown) => e);
      expect(err).toBeInstanceOf(BridgeError);
      expect((err as BridgeError).kind).toBe(f.kind);
      expect((err as BridgeError).message).toBe(f.message);
    });
  }

  it("says in the page's words that a call too large for any command was refused", async () => {
    const fetch = vi.fn(async () => new Response("The request is larger than any command takes.\n", { status: 413 }));
    vi.stubGlobal("fetch", fetch);
    try {
      const b = new HttpBridge({ key: s.key, label: "main" }, s.origin);
      const err = await b.invoke("record_save_screenshot", { png: [] }).catch((e: unknown) => e);
      expect(err).toBeInstanceOf(BridgeError);
      expect((err as BridgeError).status).toBe(413);
      expect((err as BridgeError).message).toBe(
        "This request is larger than any command takes (64 MiB at most), so the program refused it.",
      );
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("reports a program that does not answer as unreachable", async () => {
    const b = new HttpBridge({ key: s.key, label: "main" }, "http://127.0.0.1:1");
    const err = await b.invoke("get_identity").catch((e: unknown) => e);
    expect((err as BridgeError).kind).toBe("unreachable");
  });

  it("says hello on the event socket, then delivers events and channel bytes in order, and says which it took", async () => {
    const b = new HttpBridge({ key: s.key, label: "main" }, s.origin);
    const events: unknown[] = [];
    b.listen("session://state", (p) => events.push(p));
    const got: number[][] = [];
    const ch = b.openChannel((bytes) => {
      got.push([...bytes]);
    });
    const other = b.openChannel(() => {
      got.push([-1]);
    });
    // A handler that is done with its message later says so then.
    let finish: () => void = () => {};
    const later = b.openChannel(() => new Promise<void>((r) => (finish = r)));
    expect([ch.id, other.id, later.id]).toEqual([1, 2, 3]);
    expect(await b.whenListening(3000)).toBe(true);
    s.emit("session://state", { sessionId: "s", phase: "live" });
    s.emit("devices://changed", []);
    s.sendChannel(1, new Uint8Array([1, 2, 3]));
    s.sendChannel(1, new Uint8Array([4]));
    s.sendChannel(9, new Uint8Array([7]));
    await waitFor(() => events.length === 1 && got.length === 2);
    expect(events).toEqual([{ sessionId: "s", phase: "live" }]);
    expect(got).toEqual([[1, 2, 3], [4]]);
    // Each message's length with its channel id; nothing for a channel the page has not opened.
    await waitFor(() => s.took().length === 2);
    expect(s.took()).toEqual([
      [1, 7],
      [1, 5],
    ]);
    s.sendChannel(3, new Uint8Array([9, 9]));
    s.sendChannel(1, new Uint8Array([5]));
    await waitFor(() => s.took().length === 3);
    expect(s.took().at(-1)).toEqual([1, 5]);
    finish();
    await waitFor(() => s.took().length === 4);
    expect(s.took().at(-1)).toEqual([3, 6]);
    b.close();
  });

  it("a wrong key is refused on the socket and not retried", async () => {
    const before = s.refusedSockets();
    const b = new HttpBridge({ key: "wrong-key-wrong-key!", label: "main" }, s.origin);
    expect(await b.whenListening(1000)).toBe(false);
    expect(s.refusedSockets()).toBe(before + 1);
    b.close();
  });

  it("tells the page once that its key is refused, whether a command or the socket hears it first", async () => {
    for (const first of ["command", "socket"]) {
      const b = new HttpBridge({ key: "wrong-key-wrong-key!", label: "main" }, s.origin);
      const told: string[] = [];
      b.onKeyRefused = (why) => told.push(why);
      if (first === "socket") expect(await b.whenListening(1000)).toBe(false);
      await b.invoke("get_identity").catch(() => undefined);
      if (first === "command") expect(await b.whenListening(1000)).toBe(false);
      await b.invoke("get_identity").catch(() => undefined);
      expect(told).toEqual(["restarted"]);
      b.close();
    }
  });

  it("a socket the page may not open leaves commands working and events off", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    g.WebSocket = class {
      constructor() {
        throw new Error("SecurityError: The operation is insecure.");
      }
    };
    try {
      const b = new HttpBridge({ key: s.key, label: "main" }, s.origin);
      expect(() => b.listen("session://state", () => {})).not.toThrow();
      expect(await b.whenListening(200)).toBe(false);
      expect((await b.invoke<{ deviceId: string }>("get_identity")).deviceId).toBe("482913657");
      expect(warn).toHaveBeenCalledTimes(1);
    } finally {
      g.WebSocket = NodeWebSocket;
      warn.mockRestore();
    }
  });

  it("probes whether the page's origin runs a bridge", async () => {
    expect(await probeBridge(s.origin)).toBe(true);
    expect(await probeBridge("http://127.0.0.1:1", 500)).toBe(false);
  });
});
