import { describe, expect, it, vi } from "vitest";
import { buildSlots, FeatureRegistry, SLOTS, type Feature } from "../../src/features/registry";
import { createQueuedAppApi, type AppApi } from "../../src/shell/appapi";

const label = { en: "x", zh: "x" };

describe("feature registry", () => {
  it("has the seven slots", () => {
    expect(SLOTS).toEqual(["routes", "settings", "commands", "toolbar", "panels", "overlays", "deviceActions"]);
  });

  it("sorts each slot by order, then id; order defaults to 500", () => {
    const slots = buildSlots(
      [
        {
          id: "a",
          panels: [
            { id: "zeta", title: label, width: 300 },
            { id: "alpha", title: label, width: 300, order: 500 },
            { id: "first", title: label, width: 1, order: 10 },
          ],
        },
        {
          id: "b",
          panels: [
            { id: "beta", title: label, width: 1 },
            { id: "late", title: label, width: 1, order: 900 },
          ],
        },
      ],
      () => {},
    );
    expect(slots.panels.map((p) => `${p.id}:${p.order}:${p.feature}`)).toEqual([
      "first:10:a",
      "alpha:500:a",
      "beta:500:b",
      "zeta:500:a",
      "late:900:b",
    ]);
  });

  it("a later duplicate id wins and is logged", () => {
    const log = vi.fn();
    const slots = buildSlots(
      [
        { id: "one", commands: [{ id: "go", title: { en: "first", zh: "" }, group: label, run: () => {} }] },
        { id: "two", commands: [{ id: "go", title: { en: "second", zh: "" }, group: label, run: () => {} }] },
      ],
      log,
    );
    expect(slots.commands.map((c) => c.title.en)).toEqual(["second"]);
    expect(log).toHaveBeenCalledWith('[features] commands id "go" from "two" replaces one from "one"');
  });

  it("runs each setup once with the app, logs a failing one and skips it, and cleans up", () => {
    const log = vi.fn();
    const reg = new FeatureRegistry(log);
    const cleanup = vi.fn();
    const setupA = vi.fn(() => cleanup);
    reg.register({ id: "a", setup: setupA });
    reg.register({
      id: "bad",
      setup: () => {
        throw new Error("boom");
      },
    });
    const api = createQueuedAppApi().api;
    reg.start(api);
    reg.start(api);
    expect(setupA).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith('[features] setup of "bad" failed', expect.any(Error));
    const late = vi.fn();
    reg.register({ id: "late", setup: late });
    expect(late).toHaveBeenCalledTimes(1);
    reg.stop();
    expect(cleanup).toHaveBeenCalledTimes(1);
  });

  it("contributions added and removed at run time rebuild the slots and notify", () => {
    const reg = new FeatureRegistry(() => {});
    const changed = vi.fn();
    reg.subscribe(changed);
    const f: Feature = { id: "f", toolbar: [{ id: "t", label }] };
    reg.register(f);
    expect(reg.slots.toolbar.map((t) => t.id)).toEqual(["t"]);
    reg.unregister("f");
    expect(reg.slots.toolbar).toEqual([]);
    expect(changed).toHaveBeenCalledTimes(2);
  });
});

describe("app api before the shell is up", () => {
  it("queues calls and replays them in order once attached", () => {
    const q = createQueuedAppApi();
    q.api.navigate("files");
    q.api.toast("hello", { kind: "success" });
    expect(q.pending()).toBe(2);
    expect(q.api.sessions).toEqual([]);
    const calls: string[] = [];
    const impl = {
      navigate: (id: string) => calls.push(`navigate ${id}`),
      toast: (t: string) => calls.push(`toast ${t}`),
      openSettings: () => {},
      focusSession: () => {},
      openPanel: () => {},
      openPalette: () => {},
      notify: () => {},
      sessions: [],
      activeSession: null,
      locale: "zh",
      engine: null,
      bridge: null,
      subscribe: () => () => {},
    } as unknown as AppApi;
    q.attach(impl);
    expect(calls).toEqual(["navigate files", "toast hello"]);
    q.api.navigate("home");
    expect(calls[2]).toBe("navigate home");
    expect(q.api.locale).toBe("zh");
  });

  it("answers a call made before the shell is up once it attaches, and reads empty pages until then", async () => {
    const q = createQueuedAppApi();
    expect([q.api.recent, q.api.devices, q.api.connecting, q.api.slots.settings]).toEqual([[], [], false, []]);
    const answer = q.api.connect("123456789", "ABC-234");
    const connect = vi.fn(async () => null);
    q.attach({ ...q.api, connect, recent: [{ deviceId: "1" }], subscribe: () => () => {} } as unknown as AppApi);
    await expect(answer).resolves.toBeNull();
    expect(connect).toHaveBeenCalledWith("123456789", "ABC-234");
    expect(q.api.recent).toEqual([{ deviceId: "1" }]);
  });
});
