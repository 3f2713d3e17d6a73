import { describe, expect, it } from "vitest";
import { BridgeError } from "../../src/bridge/bridge";
import { chooseFacade } from "../../src/engine/choose";
import { EngineBinding } from "../../src/engine/client";
import { FakeBridge } from "./helpers";

describe("engine binding", () => {
  it("calls the engine commands with their argument shapes", async () => {
    const bridge = new FakeBridge(new Proxy({}, { get: () => () => null }) as Record<string, () => unknown>);
    const e = new EngineBinding(bridge);
    await e.getIdentity();
    await e.rotateOneTimeCode();
    await e.listDevices();
    await e.listRecent();
    await e.connect({ deviceId: "123 456 789", secret: "pw", secretKind: "password" });
    await e.connect({ deviceId: "123 456 789", secret: "pw", secretKind: "password", connectId: "connect-1" });
    await e.endSession("s");
    await e.setQuality("s", "speed");
    await e.selectDisplay("s", "d");
    await e.syncClipboard("s");
    await e.sendFiles("s", ["/a"]);
    await e.sendKeyCombo("s", ["Ctrl", "Alt", "Delete"]);
    await e.getSettings();
    await e.updateSettings({ theme: "dark" });
    await e.setUnattendedPassword("0123456789");
    await e.clearUnattendedPassword();
    expect(bridge.calls).toEqual([
      { cmd: "get_identity", args: {} },
      { cmd: "rotate_one_time_code", args: {} },
      { cmd: "list_devices", args: {} },
      { cmd: "list_recent", args: {} },
      { cmd: "connect", args: { req: { deviceId: "123 456 789", secret: "pw", secretKind: "password" } } },
      { cmd: "connect", args: { req: { deviceId: "123 456 789", secret: "pw", secretKind: "password", connectId: "connect-1" } } },
      { cmd: "end_session", args: { sessionId: "s" } },
      { cmd: "set_quality", args: { sessionId: "s", quality: "speed" } },
      { cmd: "select_display", args: { sessionId: "s", displayId: "d" } },
      { cmd: "sync_clipboard", args: { sessionId: "s" } },
      { cmd: "send_files", args: { req: { sessionId: "s", paths: ["/a"] } } },
      { cmd: "send_key_combo", args: { sessionId: "s", keys: ["Ctrl", "Alt", "Delete"] } },
      { cmd: "get_settings", args: {} },
      { cmd: "update_settings", args: { patch: { theme: "dark" } } },
      { cmd: "unattended_set_password", args: { password: "0123456789" } },
      { cmd: "unattended_clear_password", args: {} },
    ]);
  });

  it("lists answer [] for a null value and follow devices://changed", async () => {
    const bridge = new FakeBridge({ list_devices: () => null });
    const e = new EngineBinding(bridge);
    expect(await e.listDevices()).toEqual([]);
    const seen: unknown[] = [];
    e.onDevicesChanged((d) => seen.push(d));
    bridge.fire("devices://changed", []);
    bridge.fire("devices://changed", { not: "a list" });
    expect(seen).toEqual([[]]);
  });

  it("passes on the picture's figures of its own session's statistics, when they are of their kind", () => {
    const bridge = new FakeBridge();
    const e = new EngineBinding(bridge);
    const seen: unknown[] = [];
    e.onSessionStats("s1", (s) => seen.push(s));
    const base = { at: 1, rttMs: 2, fps: 60, bitrateKbps: 9000, lossPct: 0 };
    bridge.fire("session://stats", { sessionId: "s2", ...base, movingShare: 0.9 });
    bridge.fire("session://stats", { sessionId: "s1", ...base, movingShare: 0.4, refreshHz: 120, chroma: "c444" });
    bridge.fire("session://stats", { sessionId: "s1", ...base, movingShare: "0.4", refreshHz: null, chroma: 4 });
    expect(seen).toEqual([{ ...base, movingShare: 0.4, refreshHz: 120, chroma: "c444" }, base]);
  });

  it("keeps only its own session's paths", () => {
    const bridge = new FakeBridge();
    const e = new EngineBinding(bridge);
    const seen: unknown[] = [];
    e.onSessionPaths("s1", (p) => seen.push(p));
    bridge.fire("session://paths", { sessionId: "s2", at: 1, paths: [{ index: 0 }] });
    bridge.fire("session://paths", { sessionId: "s1", at: 1, paths: [{ index: 1 }] });
    expect(seen).toEqual([[{ index: 1 }]]);
  });
});

describe("choosing the binding", () => {
  const identity = () => ({ deviceId: "1" });
  const cases: { name: string; bridge: () => FakeBridge | null; query: string; want: "engine" | "demo" }[] = [
    { name: "no program", bridge: () => null, query: "", want: "demo" },
    { name: "?demo=1 inside the program", bridge: () => new FakeBridge({ get_identity: identity }), query: "demo=1", want: "demo" },
    { name: "an engine that answers", bridge: () => new FakeBridge({ get_identity: identity }), query: "", want: "engine" },
    {
      name: "a program whose engine failed keeps the engine binding",
      bridge: () =>
        new FakeBridge({
          get_identity: () => {
            throw new BridgeError("command", "The Tovak Remote engine is not connected to this build yet.");
          },
        }),
      query: "",
      want: "engine",
    },
    {
      name: "a program that does not answer",
      bridge: () =>
        new FakeBridge({
          get_identity: () => {
            throw new BridgeError("unreachable", "down");
          },
        }),
      query: "",
      want: "demo",
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { facade } = await chooseFacade(c.bridge(), new URLSearchParams(c.query));
      expect(facade.source).toBe(c.want);
    });
  }
});
