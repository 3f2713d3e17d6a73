import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  DEMO_CODE_LIFETIME_MS,
  DEMO_CONNECT_MS,
  DEMO_DRIFT_MS,
  DEMO_PHASE_MS,
  DEMO_STATS_MS,
  DemoEngine,
  demoCode,
} from "../../src/engine/demo";
import { secretKindOf } from "../../src/engine/facade";
import type { SessionPhase, SessionStats } from "../../src/engine/facade";
import { STRINGS } from "../../src/i18n/strings";

const CODE = /^[A-HJ-NP-Z2-9]{3}-[A-HJ-NP-Z2-9]{3}$/;

describe("demo engine", () => {
  let demo: DemoEngine;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-01-05T10:00:00Z"));
    demo = new DemoEngine(() => 0.9);
  });
  afterEach(() => {
    demo.dispose();
    vi.useRealTimers();
  });

  it("has a fixed identity whose code has the form XXX-XXX and changes after 10 minutes", async () => {
    const a = await demo.getIdentity();
    expect(a.deviceId).toMatch(/^\d{3} \d{3} \d{3}$/);
    expect(a.oneTimeCode).toMatch(CODE);
    expect(a.codeExpiresAt - a.codeIssuedAt).toBe(DEMO_CODE_LIFETIME_MS);
    vi.advanceTimersByTime(DEMO_CODE_LIFETIME_MS - 1);
    expect((await demo.getIdentity()).codeIssuedAt).toBe(a.codeIssuedAt);
    vi.advanceTimersByTime(1);
    const b = await demo.getIdentity();
    expect(b.deviceId).toBe(a.deviceId);
    expect(b.codeIssuedAt).toBe(a.codeIssuedAt + DEMO_CODE_LIFETIME_MS);
  });

  it("draws codes from the unambiguous alphabet", () => {
    expect(demoCode(() => new Uint8Array([0, 1, 2, 29, 30, 31]))).toBe("ABC-789");
    for (let i = 0; i < 50; i++) expect(demoCode()).toMatch(CODE);
  });

  it("drifts the online devices' latencies every 3 s", async () => {
    const seen: (number | null)[][] = [];
    const stop = demo.onDevicesChanged((d) => seen.push(d.map((x) => x.latencyMs)));
    const before = (await demo.listDevices()).map((d) => d.latencyMs);
    vi.advanceTimersByTime(DEMO_DRIFT_MS - 1);
    expect(seen).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(seen).toHaveLength(1);
    expect(seen[0]).not.toEqual(before);
    expect(seen[0]!.filter((x) => x === null)).toHaveLength(before.filter((x) => x === null).length);
    stop();
    vi.advanceTimersByTime(DEMO_DRIFT_MS * 3);
    expect(seen).toHaveLength(1);
  });

  const connectCases = [
    { name: "an empty code", deviceId: "731502846", secret: "", error: "Enter the code shown on the other device." },
    {
      name: "an offline device",
      deviceId: "847163052",
      secret: "ABC-123",
      error: "Mum's laptop is offline. Ask someone nearby to wake it, then try again.",
    },
  ];
  for (const c of connectCases) {
    it(`connect fails after 400 ms for ${c.name}`, async () => {
      const p = demo.connect({ deviceId: c.deviceId, secret: c.secret, secretKind: secretKindOf(c.secret) });
      const settled = vi.fn();
      p.then(settled, settled);
      await vi.advanceTimersByTimeAsync(DEMO_CONNECT_MS - 1);
      expect(settled).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      await expect(p).rejects.toThrow(c.error);
    });
  }

  it("connects in 400 ms, then goes connecting, authenticating, live 450 ms apart, with statistics every 250 ms", async () => {
    const p = demo.connect({ deviceId: "731 502 846", secret: "ABC-123", secretKind: "oneTimeCode" });
    await vi.advanceTimersByTimeAsync(DEMO_CONNECT_MS);
    const s = await p;
    expect(s.device.name).toBe("Studio iMac");
    const phases: SessionPhase[] = [];
    const stats: SessionStats[] = [];
    demo.onSessionState(s.sessionId, (u) => phases.push(u.phase));
    demo.onSessionStats(s.sessionId, (x) => stats.push(x));
    expect(phases).toEqual(["connecting"]);
    vi.advanceTimersByTime(DEMO_PHASE_MS);
    expect(phases).toEqual(["connecting", "authenticating"]);
    vi.advanceTimersByTime(DEMO_PHASE_MS);
    expect(phases).toEqual(["connecting", "authenticating", "live"]);
    expect(stats).toHaveLength(0);
    vi.advanceTimersByTime(DEMO_STATS_MS * 4);
    expect(stats).toHaveLength(4);
    expect(stats[0]).toMatchObject({
      rttMs: expect.any(Number),
      fps: expect.any(Number),
      bitrateKbps: expect.any(Number),
      lossPct: expect.any(Number),
    });
    await demo.endSession(s.sessionId);
    expect(phases[phases.length - 1]).toBe("ended");
    vi.advanceTimersByTime(DEMO_STATS_MS * 4);
    expect(stats).toHaveLength(4);
  });

  it("refuses an unattended password shorter than 10 characters", async () => {
    await expect(demo.setUnattendedPassword("123456789")).rejects.toThrow("Use at least 10 characters.");
    expect((await demo.getSettings()).unattendedAccess.passwordSet).toBe(false);
    await demo.setUnattendedPassword("1234567890");
    expect((await demo.getSettings()).unattendedAccess.passwordSet).toBe(true);
  });

  it("answers settings in the engine's shape", async () => {
    expect(await demo.getSettings()).toEqual({
      quality: "balanced",
      codec: "auto",
      unattendedAccess: { enabled: false, passwordSet: false },
      twoFactorEnabled: false,
      theme: "system",
    });
    expect((await demo.updateSettings({ theme: "dark", quality: null })).theme).toBe("dark");
    await expect(demo.updateSettings({ unattendedAccess: { enabled: true } })).rejects.toThrow("Set an unattended-access password first.");
  });

  it("the sidebar's texts", () => {
    expect(STRINGS["status.demo"].en).toBe("Demo engine · not connected");
    expect(STRINGS["status.ready"].en).toBe("Ready for connections");
  });
});

describe("secret kind", () => {
  const cases = [
    { secret: "ABC-123", want: "oneTimeCode" },
    { secret: "abc-1x3", want: "oneTimeCode" },
    { secret: "ABC123", want: "password" },
    { secret: "ABCD-123", want: "password" },
    { secret: " ABC-123", want: "password" },
    { secret: "correct horse", want: "password" },
  ];
  for (const c of cases) it(JSON.stringify(c.secret), () => expect(secretKindOf(c.secret)).toBe(c.want));
});
