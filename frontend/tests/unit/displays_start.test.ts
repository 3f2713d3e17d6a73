import { describe, expect, it } from "vitest";
import type { SessionPhase } from "../../src/engine/facade";
import { DISPLAYS_KEY } from "../../src/features/displays/model";
import { displayViews, startSessionsAsPreferred } from "../../src/features/displays/start";
import type { AppApi } from "../../src/shell/appapi";
import type { OpenSession } from "../../src/shell/sessions";
import { FakeBridge, flush, MemoryStorage } from "./helpers";

const PRIVACY_ON = { active: true, remainingMs: 28_800_000, endReason: null, inputLocked: true, shielded: [] };

// A shell on the engine with one viewed session whose phase the test moves.
function rig(prefs: Record<string, unknown> | null, activeDisplayId = "d-2") {
  const storage = new MemoryStorage();
  if (prefs) storage.setItem(DISPLAYS_KEY, JSON.stringify(prefs));
  const bridge = new FakeBridge({ display_select_all: () => null, display_privacy_set: () => PRIVACY_ON });
  const selected: string[] = [];
  const toasts: string[] = [];
  const patches: unknown[] = [];
  const listeners = new Set<() => void>();
  let phase: SessionPhase = "connecting";
  const session = (): OpenSession => ({
    info: {
      sessionId: "s-1",
      device: { id: "123 456 789", name: "Host", os: "linux", online: true, lastSeenAt: 0, latencyMs: null, unattended: false },
      displays: [
        { id: "d-1", name: "Main", width: 1920, height: 1080, refreshHz: 60, primary: true },
        { id: "d-2", name: "Side", width: 1280, height: 720, refreshHz: 60, primary: false },
      ],
      activeDisplayId,
      quality: "balanced",
      codec: "h264",
      startedAt: 0,
    },
    phase,
    stats: null,
    rtt: [],
    video: null,
    decoder: null,
  });
  const api = {
    storage,
    bridge,
    inShell: true,
    engine: {
      source: "engine",
      selectDisplay: async (sid: string, id: string) => {
        selected.push(`${sid} ${id}`);
      },
    },
    get sessions() {
      return phase === "ended" ? [] : [session()];
    },
    subscribe: (cb: () => void) => {
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
    toast: (t: string) => toasts.push(t),
    setSessionInfo: (_sid: string, patch: unknown) => patches.push(patch),
  } as unknown as AppApi;
  const stop = startSessionsAsPreferred(api);
  return {
    bridge,
    selected,
    toasts,
    patches,
    stop,
    async go(next: SessionPhase) {
      phase = next;
      for (const cb of [...listeners]) cb();
      await flush(20);
    },
  };
}

describe("a session starts as Settings › Displays says", () => {
  it("on all displays with the host's privacy screen on, once it is live and only once", async () => {
    const r = rig({ startOn: "all", privacyOnConnect: true });
    await r.go("authenticating");
    expect(r.bridge.calls).toEqual([]);
    await r.go("live");
    await r.go("live");
    expect(r.bridge.calls).toEqual([
      { cmd: "display_select_all", args: { sessionId: "s-1" } },
      { cmd: "display_privacy_set", args: { sessionId: "s-1", on: true } },
    ]);
    expect(displayViews.get()["s-1"]).toBe("all");
    expect(r.selected).toEqual([]);
    await r.go("ended");
    expect(displayViews.get()["s-1"]).toBeUndefined();
    r.stop();
  });

  it("by default on the host's main display, the privacy screen left alone", async () => {
    const r = rig(null);
    await r.go("live");
    expect(r.selected).toEqual(["s-1 d-1"]);
    expect(r.patches).toEqual([{ activeDisplayId: "d-1" }]);
    expect(r.bridge.calls).toEqual([]);
    expect(displayViews.get()["s-1"]).toBe("main");
    r.stop();
  });

  it("asks nothing when the main display is already the one shown", async () => {
    const r = rig({ startOn: "main" }, "d-1");
    await r.go("live");
    expect(r.selected).toEqual([]);
    r.stop();
  });

  it("says a refused privacy screen in a toast and goes on", async () => {
    const r = rig({ privacyOnConnect: true }, "d-1");
    (r.bridge as unknown as { answers: Record<string, () => unknown> }).answers.display_privacy_set = () => {
      throw new Error("The remote computer lets this session watch only, so its privacy screen cannot be switched from here.");
    };
    await r.go("live");
    expect(r.toasts).toEqual(["The remote computer lets this session watch only, so its privacy screen cannot be switched from here."]);
    r.stop();
  });
});
