import { afterEach, describe, expect, it, vi } from "vitest";
import { mp4Type, streamRecording, type StreamView } from "../../src/features/recordings/stream";

function size(n: number) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(n), true);
  return b;
}

describe("a recording streamed while it decrypts", () => {
  afterEach(() => vi.restoreAllMocks());

  const avcC = [0x61, 0x76, 0x63, 0x43, 1, 0x64, 0x00, 0x28, 0xff];
  it.each([
    ["H.264 alone: profile, compatibility and level", avcC, 'video/mp4; codecs="avc1.640028"'],
    ["H.264 with Opus sound", [...avcC, 0x4f, 0x70, 0x75, 0x73], 'video/mp4; codecs="avc1.640028, opus"'],
    ["H.264 with AAC sound", [...avcC, 0x6d, 0x70, 0x34, 0x61], 'video/mp4; codecs="avc1.640028, mp4a.40.2"'],
    ["no avcC box (HEVC)", [0x68, 0x76, 0x63, 0x43, 1, 2, 3, 4], null],
    ["an avcC cut short", [0x61, 0x76, 0x63, 0x43, 1, 0x64], null],
  ])("type: %s", (_name, bytes, type) => {
    expect(mp4Type(new Uint8Array(bytes))).toBe(type);
  });

  it("counts what has come, and plays the whole once the last byte is here (no MediaSource)", async () => {
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => "blob:rec");
    const revoked: string[] = [];
    vi.spyOn(URL, "revokeObjectURL").mockImplementation((u) => {
      revoked.push(u);
    });
    let deliver: (b: Uint8Array) => void = () => {};
    const asked: unknown[] = [];
    const bridge = {
      openChannel: (cb: (b: Uint8Array) => void) => {
        deliver = cb;
        return { id: 9, close() {} };
      },
      invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
        asked.push([cmd, args]);
        return { bytes: 6 } as T;
      },
    };
    const seen: StreamView[] = [];
    const stop = streamRecording(bridge, "ab".repeat(16), (v) => seen.push(v));
    expect(asked).toEqual([["record_open", { id: "ab".repeat(16), channel: 9 }]]);
    deliver(size(6));
    deliver(new Uint8Array([1, 2, 3, 4]));
    expect(seen.at(-1)).toMatchObject({ url: null, received: 4, total: 6 });
    deliver(new Uint8Array([5, 6]));
    expect(seen.at(-1)).toMatchObject({ url: "blob:rec", received: 6, total: 6 });
    stop();
    expect(revoked).toEqual(["blob:rec"]);
  });

  it("says why when the program cannot open it", async () => {
    const bridge = {
      openChannel: () => ({ id: 1, close() {} }),
      invoke: async () => {
        throw new Error("recording not found: x");
      },
    };
    const seen: StreamView[] = [];
    streamRecording(bridge, "x", (v) => seen.push(v));
    await new Promise((r) => setTimeout(r, 0));
    expect(seen.at(-1)?.error).toBe("recording not found: x");
  });

  // The streamed answer says whether the recording was whole.
  it.each([
    ["cut short", { bytes: 6, complete: false, finished: true, trailingBytes: 17 }, true],
    ["never ended", { bytes: 6, complete: false, finished: false, trailingBytes: 0 }, true],
    ["whole", { bytes: 6, complete: true, finished: true, trailingBytes: 0 }, undefined],
    ["an answer without the flag", { bytes: 6 }, undefined],
  ])("an answer of a recording %s", async (_name, answer, incomplete) => {
    const bridge = { openChannel: () => ({ id: 1, close() {} }), invoke: async <T>() => answer as T };
    const seen: StreamView[] = [];
    streamRecording(bridge, "x", (v) => seen.push(v));
    await new Promise((r) => setTimeout(r, 0));
    expect(seen.at(-1)?.incomplete).toBe(incomplete);
  });
});
