import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BridgeError } from "../../src/bridge/bridge";
import { DemoEngine } from "../../src/engine/demo";
import { EngineBinding } from "../../src/engine/client";
import { PENDING_KEY } from "../../src/shell/deeplinks";
import { hostedElsewhere, hostingStatus, type HostStatus } from "../../src/shell/hosting";
import { noticeText } from "../../src/shell/notifications";
import { TRAY_SYNC_MS, type Shell } from "../../src/shell/shell";
import { STRINGS } from "../../src/i18n/strings";
import { durationText, recentByDevice } from "../../src/ui/pages";
import { FakeBridge, flush, makeShell, MemoryStorage } from "./helpers";

const IDENTITY = {
  deviceId: "123456789",
  deviceName: "desk",
  os: "linux",
  oneTimeCode: "ABC-234",
  codeIssuedAt: 1,
  codeExpiresAt: 600001,
};

function engineBridge(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return new FakeBridge({
    get_identity: () => IDENTITY,
    get_settings: () => ({
      quality: "balanced",
      codec: "auto",
      unattendedAccess: { enabled: false, passwordSet: false },
      twoFactorEnabled: false,
      theme: "dark",
    }),
    list_devices: () => [],
    list_recent: () => [],
    shell_tray_update: () => null,
    deep_link_take: () => [],
    ...extra,
  });
}

// The notifications as the list says them in English.
const shownNotices = (shell: Shell) =>
  shell.state.notifications.map((n) => ({
    ...n,
    title: noticeText(n.title, "en"),
    body: n.body === undefined ? undefined : noticeText(n.body, "en"),
  }));

describe("deep links at start", () => {
  it("of three queued links only the newest is opened", async () => {
    const bridge = engineBridge({
      deep_link_take: () => [
        "tovak://pair?id=111111111&code=AAA-111",
        "tovak://pair?id=222222222&code=BBB-222",
        "tovak://pair?id=333333333&code=CCC-333",
      ],
    });
    const { shell, env } = makeShell(new EngineBinding(bridge), bridge, "?screen=home");
    env.storage.setItem(PENDING_KEY, "old junk");
    await shell.start();
    await flush(20);
    expect(bridge.calls.filter((c) => c.cmd === "deep_link_take")).toHaveLength(1);
    expect(shell.state.pairingText).toBe("tovak://pair?id=333333333&code=CCC-333");
    expect(shell.state.route).toBe("pairing");
    expect(env.storage.getItem(PENDING_KEY)).toBeNull();
    shell.stop();
  });

  it("a link that does not read is kept as pending; pairing://open is handled live", async () => {
    const bridge = engineBridge();
    const { shell, env } = makeShell(new EngineBinding(bridge), bridge, "?screen=home");
    await shell.start();
    await flush(20);
    bridge.fire("pairing://open", "pairing://whatever");
    expect(env.storage.getItem(PENDING_KEY)).toBe("pairing://whatever");
    expect(shell.state.route).toBe("pairing");
    shell.stop();
  });
});

describe("inside the shell", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("writes the grouped ID and the code to the tray at start and every 15 s", async () => {
    const bridge = engineBridge();
    const { shell } = makeShell(new EngineBinding(bridge), bridge, "?screen=home");
    await shell.start();
    await vi.advanceTimersByTimeAsync(0);
    const tray = () => bridge.calls.filter((c) => c.cmd === "shell_tray_update");
    expect(tray()).toEqual([{ cmd: "shell_tray_update", args: { deviceId: "123 456 789", code: "ABC-234" } }]);
    await vi.advanceTimersByTimeAsync(TRAY_SYNC_MS);
    expect(tray()).toHaveLength(2);
    shell.stop();
    await vi.advanceTimersByTimeAsync(TRAY_SYNC_MS);
    expect(tray()).toHaveLength(2);
  });

  it("takes the theme from the engine's settings unless the query names one", async () => {
    for (const [query, want] of [
      ["?screen=home", "dark"],
      ["?screen=home&theme=light", "light"],
    ] as const) {
      const bridge = engineBridge();
      const { shell } = makeShell(new EngineBinding(bridge), bridge, query);
      await shell.start();
      await vi.advanceTimersByTimeAsync(0);
      expect(shell.state.theme).toBe(want);
      shell.stop();
    }
  });

  it("shell events: copy identity, incoming switch, palette, quick connect", async () => {
    const bridge = engineBridge();
    const { shell, env } = makeShell(new EngineBinding(bridge), bridge, "?screen=devices");
    await shell.start();
    await vi.advanceTimersByTimeAsync(0);
    bridge.fire("shell://copy-identity", null);
    await vi.advanceTimersByTimeAsync(0);
    expect(env.clipboard).toEqual(["Tovak Remote\nID: 123 456 789\nCode: ABC-234"]);
    expect(shell.state.toasts.map((t) => t.text)).toContain("ID and code copied");
    bridge.fire("shell://incoming", false);
    expect(shownNotices(shell)[0]).toMatchObject({
      title: "Incoming connections paused",
      kind: "warning",
      body: "Nobody can request a session until you turn this back on from the menu bar.",
    });
    bridge.fire("shell://incoming", true);
    expect(shownNotices(shell)[0]).toMatchObject({ title: "Incoming connections allowed", kind: "success" });
    bridge.fire("shell://palette", null);
    expect(shell.state.sheet).toBe("palette");
    bridge.fire("shell://quick-connect", null);
    expect(shell.state.route).toBe("home");
    expect(shell.state.quick.token).toBe(1);
    shell.stop();
  });

  // The service answers R ms after the start; `statusAfter` delays the
  // first host_status answer, so that registration can land between the
  // page's first identity read and its first status.
  it.each([
    ["after 0.1 s", 100, 0],
    ["after 0.1 s, between the first identity read and the first status", 100, 200],
    ["after 1 s", 1000, 0],
    ["after 5 s", 5000, 0],
  ])("shows this computer's ID within 2 s of its registration: %s", async (_name, registeredAt, statusAfter) => {
    const t0 = Date.now();
    const registered = () => Date.now() - t0 >= registeredAt;
    let statusCalls = 0;
    const bridge = engineBridge({
      get_identity: () => {
        if (!registered()) throw new BridgeError("command", "The rendezvous service is not answering yet.");
        return IDENTITY;
      },
      host_status: async () => {
        if (statusCalls++ === 0 && statusAfter > 0) await new Promise((r) => setTimeout(r, statusAfter));
        return { hosting: true, remote: registered() ? "on" : "unreachable" };
      },
    });
    const { shell } = makeShell(new EngineBinding(bridge), bridge, "?screen=home");
    await shell.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.state.identity).toBeNull();
    await vi.advanceTimersByTimeAsync(registeredAt + 2000);
    expect(shell.state.identity?.deviceId).toBe(IDENTITY.deviceId);
    shell.stop();
  });

  it("answers a consent prompt with the user's choice, and with deny when nobody answers", async () => {
    const bridge = engineBridge({ host_consent_answer: () => null });
    const { shell } = makeShell(new EngineBinding(bridge), bridge, "?screen=home");
    await shell.start();
    bridge.fire("host://consent", { id: "c1", deviceId: "987654321", deviceName: "Laptop", trusted: false, timeoutS: 30 });
    expect(shell.state.consents.map((c) => c.id)).toEqual(["c1"]);
    shell.answerConsent("c1", "acceptTrust");
    expect(bridge.calls.filter((c) => c.cmd === "host_consent_answer")).toEqual([
      { cmd: "host_consent_answer", args: { id: "c1", answer: "acceptTrust" } },
    ]);
    shell.answerConsent("c1", "deny");
    expect(bridge.calls.filter((c) => c.cmd === "host_consent_answer")).toHaveLength(1);
    shell.stop();
  });
});

describe("sessions", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("connect adds a focused tab and a quiet notification; a second connect focuses it; ending focuses the neighbour", async () => {
    const demo = new DemoEngine(() => 0.5);
    const { shell } = makeShell(demo, null, "?screen=home");
    await shell.start();
    const connect = async (id: string) => {
      const p = shell.connect(id, "ABC-123");
      await vi.advanceTimersByTimeAsync(400);
      return p;
    };
    const a = await connect("731502846");
    const b = await connect("264918305");
    const c = await connect("590371624");
    expect(shell.state.tab).toBe(c!.sessionId);
    expect(shell.state.toasts).toHaveLength(0);
    expect(shownNotices(shell).map((n) => n.title)).toEqual([
      "Connected to Build server",
      "Connected to Front desk PC",
      "Connected to Studio iMac",
    ]);
    await shell.connect("731 502 846", "ABC-123");
    expect(shell.state.tab).toBe(a!.sessionId);
    expect(shell.state.sessions).toHaveLength(3);
    shell.focusTab(b!.sessionId);
    await shell.endSession(b!.sessionId);
    expect(shell.state.tab).toBe(c!.sessionId);
    expect(shownNotices(shell)[0]!.title).toBe("Session with Front desk PC ended");
    await shell.endSession(c!.sessionId);
    expect(shell.state.tab).toBe(a!.sessionId);
    shell.stop();
    demo.dispose();
  });

  it("screen=session with the demo opens `tabs` demo sessions", async () => {
    const demo = new DemoEngine(() => 0.5);
    const { shell } = makeShell(demo, null, "?screen=session&tabs=2");
    const started = shell.start();
    await vi.advanceTimersByTimeAsync(1000);
    await started;
    expect(shell.state.sessions).toHaveLength(2);
    shell.stop();
    demo.dispose();
  });

  it("screen=session with the engine connects to this device's own ID and code", async () => {
    const bridge = engineBridge({
      connect: (a) => ({
        sessionId: "s-1",
        device: { id: "123456789", name: "desk", os: "linux", online: true, lastSeenAt: null, latencyMs: null, unattended: false },
        displays: [],
        activeDisplayId: "",
        quality: "balanced",
        codec: "h264",
        startedAt: 1,
        _args: a,
      }),
    });
    const { shell } = makeShell(new EngineBinding(bridge), bridge, "?screen=session");
    await shell.start();
    expect(bridge.calls.find((c) => c.cmd === "connect")?.args).toEqual({
      req: {
        deviceId: "123456789",
        secret: "ABC-234",
        secretKind: "oneTimeCode",
        connectId: expect.stringMatching(/^connect-[0-9a-f]{16}$/),
      },
    });
    expect(shell.state.sessions.map((s) => s.info.sessionId)).toEqual(["s-1"]);
    bridge.fire("session://state", { sessionId: "s-1", phase: "live" });
    bridge.fire("session://state", { sessionId: "other", phase: "ended" });
    expect(shell.state.sessions[0]!.phase).toBe("live");
    // Reports that come together are shown in one redraw, each round trip kept.
    bridge.fire("session://stats", { sessionId: "s-1", at: 4, rttMs: 2.5, fps: 60, bitrateKbps: 9000, lossPct: 0 });
    bridge.fire("session://stats", { sessionId: "s-1", at: 5, rttMs: 1.5, fps: 60, bitrateKbps: 9000, lossPct: 0 });
    expect(shell.state.sessions[0]!.stats).toBeNull();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.state.sessions[0]!.stats).toEqual({ at: 5, rttMs: 1.5, fps: 60, bitrateKbps: 9000, lossPct: 0 });
    expect(shell.state.sessions[0]!.rtt).toEqual([2.5, 1.5]);
    bridge.fire("session://state", { sessionId: "s-1", phase: "ended", reason: "host left" });
    // The tab stays and says why until the person closes it.
    expect(shell.state.sessions.map((s) => [s.phase, s.reason])).toEqual([["ended", "host left"]]);
    expect(shownNotices(shell)[0]).toMatchObject({ title: "Session with desk ended", body: "host left" });
    // The program is told to let it go (and keep it in Recent) when it said
    // it ended; closing the tab asks nothing more of it.
    const ends = () => bridge.calls.filter((c) => c.cmd === "end_session").map((c) => c.args);
    expect(ends()).toEqual([{ sessionId: "s-1" }]);
    await shell.endSession("s-1");
    expect(shell.state.sessions).toHaveLength(0);
    expect(ends()).toEqual([{ sessionId: "s-1" }]);
    shell.stop();
  });

  describe("how a session ends", () => {
    const device = { id: "123456789", name: "desk", os: "linux", online: true, lastSeenAt: null, latencyMs: null, unattended: false };
    const info = (sessionId: string) => ({
      sessionId,
      device,
      displays: [],
      activeDisplayId: "",
      quality: "balanced",
      codec: "h264",
      startedAt: 1,
    });
    const open = async () => {
      let n = 0;
      const bridge = engineBridge({ connect: () => info(`s-${++n}`) });
      const { shell } = makeShell(new EngineBinding(bridge), bridge, "");
      await shell.connect("123456789", "ABC-234");
      bridge.fire("session://state", { sessionId: "s-1", phase: "live" });
      return { shell, bridge };
    };

    // The list is said in the language shown, whenever it was made.
    it("the notifications of a session are said in the language chosen after them", async () => {
      const { shell, bridge } = await open();
      bridge.fire("session://state", { sessionId: "s-1", phase: "ended", reason: "The connection to the other computer was lost." });
      const said = (locale: "en" | "zh") =>
        shell.state.notifications.map((x) => [noticeText(x.title, locale), x.body === undefined ? null : noticeText(x.body, locale)]);
      const en = [
        ["Session with desk ended", "The connection to the other computer was lost."],
        ["Connected to desk", null],
      ];
      expect(said("en")).toEqual(en);
      shell.setLocale("zh");
      expect(said(shell.state.locale)).toEqual([
        ["与 desk 的会话已结束", "与另一台电脑的连接已中断。"],
        ["已连接到 desk", null],
      ]);
      shell.setLocale("en");
      expect(said(shell.state.locale)).toEqual(en);
      shell.stop();
    });

    it("a quiet link shows its reason while it lasts and none once live again", async () => {
      const { shell, bridge } = await open();
      bridge.fire("session://state", { sessionId: "s-1", phase: "reconnecting", reason: "The other computer stopped answering" });
      expect(shell.state.sessions[0]).toMatchObject({ phase: "reconnecting", reason: "The other computer stopped answering" });
      bridge.fire("session://state", { sessionId: "s-1", phase: "live" });
      expect(shell.state.sessions[0]!.phase).toBe("live");
      expect(shell.state.sessions[0]!.reason).toBeUndefined();
      shell.stop();
    });

    it("ending here says so, once; an end without a reason still says the session ended", async () => {
      let n = 0;
      // The program reports the end it was asked for before it answers.
      const bridge: FakeBridge = engineBridge({
        connect: () => info(`s-${++n}`),
        end_session: (a) => {
          bridge.fire("session://state", { sessionId: (a as { sessionId: string }).sessionId, phase: "ended" });
          return null;
        },
      });
      const { shell } = makeShell(new EngineBinding(bridge), bridge, "");
      await shell.connect("123456789", "ABC-234");
      bridge.fire("session://state", { sessionId: "s-1", phase: "live" });
      await shell.endSession("s-1");
      expect(
        shownNotices(shell)
          .filter((x) => /ended/.test(x.title))
          .map((x) => [x.title, x.body]),
      ).toEqual([["Session with desk ended", "You ended the session."]]);
      await shell.connect("123456789", "ABC-234");
      bridge.fire("session://state", { sessionId: "s-2", phase: "ended" });
      expect(shell.state.sessions[0]).toMatchObject({ phase: "ended", reason: "The session ended." });
      shell.stop();
    });

    it.each([
      ["live", [["end_session", { sessionId: "s-1" }]]],
      ["ended", []],
    ] as const)("a page that goes away ends its session when it is %s there", async (phase, ends) => {
      const { shell, bridge } = await open();
      if (phase === "ended") bridge.fire("session://state", { sessionId: "s-1", phase: "ended", reason: "gone" });
      const left: unknown[] = [];
      (bridge as FakeBridge & { invokeOnLeave: (cmd: string, args: unknown) => void }).invokeOnLeave = (cmd, args) =>
        void left.push([cmd, args]);
      shell.leave();
      expect(left).toEqual(ends);
      // The page's listeners went with it.
      bridge.fire("session://state", { sessionId: "s-1", phase: "reconnecting" });
      expect(shell.state.sessions[0]!.phase).toBe(phase);
    });

    it("Reconnect opens a new session with the same ID and code, and the ended tab goes", async () => {
      const { shell, bridge } = await open();
      bridge.fire("session://state", { sessionId: "s-1", phase: "ended", reason: "gone" });
      await shell.reconnect("s-1");
      expect(shell.state.sessions.map((s) => s.info.sessionId)).toEqual(["s-2"]);
      const connects = bridge.calls.filter((c) => c.cmd === "connect").map((c) => c.args as { req: { connectId: string } });
      expect(connects).toEqual([
        { req: { deviceId: "123456789", secret: "ABC-234", secretKind: "oneTimeCode", connectId: expect.any(String) } },
        { req: { deviceId: "123456789", secret: "ABC-234", secretKind: "oneTimeCode", connectId: expect.any(String) } },
      ]);
      // Each connect has a name of its own.
      expect(connects[0]!.req.connectId).not.toBe(connects[1]!.req.connectId);
      // From a silent session, the old one is ended first.
      bridge.fire("session://state", { sessionId: "s-2", phase: "reconnecting", reason: "quiet" });
      await shell.reconnect("s-2");
      expect(bridge.calls.filter((c) => c.cmd === "end_session").map((c) => c.args)).toEqual([{ sessionId: "s-1" }, { sessionId: "s-2" }]);
      expect(shell.state.sessions.map((s) => s.info.sessionId)).toEqual(["s-3"]);
      shell.stop();
    });

    it("Reconnect refused for its code asks for the new one in place and retries with it", async () => {
      let n = 0;
      const refusals = [
        "Could not reach the rendezvous server at https://rdv.example.",
        "That ID and code do not match. Check the code on the other computer; codes change every 10 minutes.",
      ];
      const bridge = engineBridge({
        connect: (a) => {
          const secret = (a as { req: { secret: string } }).req.secret;
          if (secret === "ABC-234" && n > 0) throw new Error(refusals.shift() ?? "no more refusals");
          return info(`s-${++n}`);
        },
      });
      const { shell } = makeShell(new EngineBinding(bridge), bridge, "");
      await shell.connect("123456789", "ABC-234");
      bridge.fire("session://state", { sessionId: "s-1", phase: "ended", reason: "The person at the other computer ended the session." });
      // Any other failure is only said; a refused code asks for the new one.
      await shell.reconnect("s-1");
      expect(shell.state.sessions[0]).toMatchObject({ phase: "ended", needsCode: false });
      await shell.reconnect("s-1");
      expect(shell.state.sessions[0]).toMatchObject({ phase: "ended", needsCode: true });
      expect(shell.state.sessions[0]!.reason).toMatch(/^That ID and code do not match/);
      await shell.reconnect("s-1", " XYZ-789 ");
      expect(shell.state.sessions.map((s) => [s.info.sessionId, s.phase])).toEqual([["s-2", "connecting"]]);
      expect(bridge.calls.filter((c) => c.cmd === "connect").map((c) => (c.args as { req: { secret: string } }).req.secret)).toEqual([
        "ABC-234",
        "ABC-234",
        "ABC-234",
        "XYZ-789",
      ]);
      shell.stop();
    });

    it("says it waits for the other person's answer while the connect waits, and no longer once it is over", async () => {
      for (const outcome of ["answered", "cancelled"] as const) {
        let answer: (v: unknown) => void = () => {};
        const bridge = engineBridge({
          connect: () =>
            new Promise((r) => {
              answer = r;
            }),
        });
        const { shell } = makeShell(new EngineBinding(bridge), bridge, "");
        await shell.start();
        bridge.fire("connect://waiting", { deviceId: "123456789", seconds: 30 });
        expect(shell.state.awaitingAnswer, "an event while not connecting").toBe(false);
        const p = shell.connect("123456789", "ABC-234");
        await vi.waitFor(() => expect(bridge.calls.some((c) => c.cmd === "connect")).toBe(true));
        bridge.fire("connect://waiting", { deviceId: "123456789", seconds: 30 });
        expect(shell.state.awaitingAnswer).toBe(true);
        if (outcome === "cancelled") shell.cancelConnect();
        answer(info("s-1"));
        await p;
        expect(shell.state.awaitingAnswer, outcome).toBe(false);
        shell.stop();
      }
    });

    it("Cancel tells the program to give up that connect by its name, and its refusal is no failure", async () => {
      let refuse: (e: Error) => void = () => {};
      const bridge = engineBridge({
        connect: () =>
          new Promise((_, reject) => {
            refuse = reject;
          }),
        end_session: () => null,
      });
      const { shell } = makeShell(new EngineBinding(bridge), bridge, "");
      expect(shell.cancelConnect(), "nothing to cancel").toBe(false);
      const p = shell.connect("123456789", "ABC-234");
      await vi.waitFor(() => expect(bridge.calls.some((c) => c.cmd === "connect")).toBe(true));
      const { connectId } = (bridge.calls.find((c) => c.cmd === "connect")!.args as { req: { connectId: string } }).req;
      expect(shell.cancelConnect()).toBe(true);
      expect(shell.state.connecting).toBe(false);
      expect(bridge.calls.filter((c) => c.cmd === "end_session").map((c) => c.args)).toEqual([{ sessionId: connectId }]);
      refuse(new BridgeError("command", "The connection was cancelled."));
      expect(await p).toBeNull();
      // The next connect is a new one, which a late answer of the old cannot end.
      const next = shell.connect("123456789", "ABC-234");
      await vi.waitFor(() => expect(bridge.calls.filter((c) => c.cmd === "connect")).toHaveLength(2));
      expect(shell.state.connecting).toBe(true);
      refuse(new BridgeError("command", "That ID and code do not match."));
      await expect(next).rejects.toThrow("That ID and code do not match.");
      shell.stop();
    });

    it("Cancel stops Connecting… at once, and a session that still comes is ended", async () => {
      let answer: (v: unknown) => void = () => {};
      const bridge = engineBridge({
        connect: () =>
          new Promise((r) => {
            answer = r;
          }),
      });
      const { shell } = makeShell(new EngineBinding(bridge), bridge, "");
      const p = shell.connect("123456789", "ABC-234");
      await vi.waitFor(() => expect(bridge.calls.some((c) => c.cmd === "connect")).toBe(true));
      expect(shell.state.connecting).toBe(true);
      shell.cancelConnect();
      expect(shell.state.connecting).toBe(false);
      answer(info("late"));
      expect(await p).toBeNull();
      expect(shell.state.sessions).toHaveLength(0);
      expect(bridge.calls.filter((c) => c.cmd === "end_session").map((c) => c.args)).toEqual([
        { sessionId: expect.stringMatching(/^connect-/) },
        { sessionId: "late" },
      ]);
      shell.stop();
    });
  });
});

describe("codec", () => {
  const device = { id: "123456789", name: "desk", os: "linux", online: true, lastSeenAt: null, latencyMs: null, unattended: false };
  const cases = [
    {
      name: "no HEVC decoder and codec auto: asks for H.264 first",
      hevc: false,
      codec: "auto",
      want: ["get_settings", "update_settings", "connect"],
    },
    {
      name: "no HEVC decoder and codec hevc: asks for H.264 first",
      hevc: false,
      codec: "hevc",
      want: ["get_settings", "update_settings", "connect"],
    },
    { name: "no HEVC decoder, codec already h264", hevc: false, codec: "h264", want: ["get_settings", "connect"] },
    { name: "an HEVC decoder changes nothing", hevc: true, codec: "hevc", want: ["connect"] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const bridge = engineBridge({
        get_settings: () => ({
          quality: "balanced",
          codec: c.codec,
          unattendedAccess: { enabled: false, passwordSet: false },
          twoFactorEnabled: false,
          theme: "system",
        }),
        update_settings: (a) => ({
          quality: "balanced",
          codec: (a.patch as { codec: string }).codec,
          unattendedAccess: { enabled: false, passwordSet: false },
          twoFactorEnabled: false,
          theme: "system",
        }),
        connect: () => ({ sessionId: "s-1", device, displays: [], activeDisplayId: "", quality: "balanced", codec: "h264", startedAt: 1 }),
      });
      const { shell, env } = makeShell(new EngineBinding(bridge), bridge);
      env.hevcDecoder = async () => c.hevc;
      await shell.connect("123456789", "ABC-234");
      const seq = bridge.calls.map((x) => x.cmd).filter((x) => ["get_settings", "update_settings", "connect"].includes(x));
      expect(seq).toEqual(c.want);
      if (c.want.includes("update_settings"))
        expect(bridge.calls.find((x) => x.cmd === "update_settings")?.args).toEqual({ patch: { codec: "h264" } });
      shell.stop();
    });
  }
});

describe("features", () => {
  it("calls a feature makes during setup, before the shell is up, are replayed once it is", async () => {
    const { shell, registry } = makeShell(new DemoEngine(), null, "?screen=home");
    registry.register({
      id: "eager",
      routes: [{ id: "eagerPage", label: { en: "Eager", zh: "" } }],
      setup: (api) => {
        api.navigate("eagerPage");
        api.toast("hello from setup");
      },
    });
    shell.api.notify({ title: "early", toast: false });
    expect(shell.state.notifications).toEqual([]);
    await shell.start();
    expect(shell.state.notifications.map((n) => n.title)).toEqual(["early"]);
    expect(shell.state.route).toBe("eagerPage");
    expect(shell.state.toasts.map((t) => t.text)).toEqual(["hello from setup"]);
    shell.stop();
  });
});

describe("start-up sheets and onboarding", () => {
  const cases = [
    { query: "", stored: false, onboarding: true, sheet: null },
    { query: "", stored: true, onboarding: false, sheet: null },
    { query: "?screen=home", stored: false, onboarding: false, sheet: null },
    { query: "?screen=home&onboarding=1", stored: true, onboarding: true, sheet: null },
    { query: "?screen=home&palette=1", stored: true, onboarding: false, sheet: "palette" },
    { query: "?screen=home&shortcuts=1", stored: true, onboarding: false, sheet: "shortcuts" },
    { query: "?screen=home&notifications=1", stored: true, onboarding: false, sheet: "notifications" },
  ];
  for (const c of cases) {
    it(`"${c.query}" onboarded=${c.stored}`, () => {
      const storage = new MemoryStorage();
      if (c.stored) storage.setItem("tr.onboarded.v1", "1");
      const { shell } = makeShell(new DemoEngine(), null, c.query, storage);
      expect(shell.state.onboarding !== null).toBe(c.onboarding);
      expect(shell.state.sheet).toBe(c.sheet);
    });
  }

  it("finishing the walkthrough stores when; navigation stores the item", () => {
    const { shell, env } = makeShell(new DemoEngine(), null);
    shell.finishOnboarding();
    expect(Number(env.storage.getItem("tr.onboarded.v1"))).toBeGreaterThan(0);
    shell.navigate("fleet");
    expect(env.storage.getItem("tr.shell.v1")).toBe('{"screen":"fleet"}');
    shell.navigate("nowhere");
    expect(shell.state.route).toBe("home");
  });

  it("never stores the invoke key or any engine secret", async () => {
    const bridge = engineBridge();
    const { shell, env } = makeShell(new EngineBinding(bridge), bridge, "?screen=home");
    await shell.start();
    await flush(20);
    shell.navigate("settings");
    const stored = [...env.storage.map.values()].join("\n");
    expect(stored).not.toContain("ABC-234");
    expect(stored).not.toContain("123456789");
    shell.stop();
  });
});

describe("the status line", () => {
  const cases: [string, HostStatus | null, string | null][] = [
    ["not known yet", null, null],
    ["hosting on, service answers", { hosting: true, remote: "on" }, "Ready for connections"],
    ["hosting off", { hosting: false, remote: "on" }, "Not accepting connections — turn on Allow remote access"],
    ["TR_RDV=off", { hosting: false, remote: "off" }, "Remote connections are off in this build (TR_RDV=off)"],
    [
      "no service at start",
      { hosting: false, remote: "unavailable" },
      "Can't reach the rendezvous service; restart Tovak Remote to try again",
    ],
    ["service lost while hosting", { hosting: true, remote: "unreachable" }, "Can't reach the rendezvous service; retrying"],
    [
      "service lost, hosting off since",
      { hosting: false, remote: "unreachable" },
      "Not accepting connections — turn on Allow remote access",
    ],
    [
      "another program of this computer hosts it",
      { hosting: false, remote: "on", hostedElsewhere: "This computer is already hosted by the host service (process 42)." },
      "Accepting connections through another Tovak Remote program on this computer",
    ],
  ];
  it.each(cases)("%s", (_name, h, text) => {
    const s = hostingStatus(h);
    expect(s ? STRINGS[s.key].en : null).toBe(text);
  });

  it.each([
    ["the agent", "This computer is already hosted by the host service (process 4242).", { by: "the host service", pid: "4242" }],
    ["no process told", "This computer is already hosted by another program.", { by: "another program", pid: null }],
    ["other words", "Something else.", null],
    ["nothing", null, null],
  ])("reads who hosts in place of this program: %s", (_name, text, want) => {
    expect(hostedElsewhere({ hosting: false, hostedElsewhere: text })).toEqual(want);
  });

  it("gives a session's length in seconds, minutes or hours", () => {
    expect([5, 59, 60, 754, 3600, 7500].map((s) => durationText(s))).toEqual([
      "5 s",
      "59 s",
      "1 min",
      "12 min",
      "1 h 00 min",
      "2 h 05 min",
    ]);
    expect([5, 754, 7500].map((s) => durationText(s, "zh"))).toEqual(["5 秒", "12 分钟", "2 小时 05 分钟"]);
  });

  const r = (deviceId: string, connectedAt: number) => ({ deviceId, name: deviceId, os: "linux" as const, connectedAt, durationSec: 1 });
  it.each([
    ["nothing yet", [], []],
    ["every session of one device", [r("a", 30), r("a", 20), r("a", 10)], [["a", 30]]],
    [
      "two devices, newest first",
      [r("a", 30), r("b", 25), r("a", 20), r("b", 5)],
      [
        ["a", 30],
        ["b", 25],
      ],
    ],
    [
      "a list out of order keeps each device's newest",
      [r("b", 5), r("a", 10), r("b", 40)],
      [
        ["b", 40],
        ["a", 10],
      ],
    ],
  ])("Recent: one line a device with its newest session (%s)", (_name, list, lines) => {
    expect(recentByDevice(list).map((x) => [x.deviceId, x.connectedAt])).toEqual(lines);
  });
});
