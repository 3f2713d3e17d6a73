import type {
  ClipboardFilesOffer,
  ConnectRequest,
  DeviceEntry,
  EngineFacade,
  Identity,
  PathStats,
  RecentConnection,
  SessionInfo,
  SessionPhase,
  SessionStateUpdate,
  SessionStats,
  Settings,
  SettingsPatch,
  Unsubscribe,
} from "./facade";
import { T, TextError } from "../i18n/i18n";

// A simulated engine for a page opened without the program (or with ?demo=1).
// Nothing here reaches the network; every view shows that it is a demo.

const DEMO_TEXTS = {
  noCode: T("Enter the code shown on the other device.", "请输入另一台设备上显示的验证码。"),
  offline: T("{name} is offline. Ask someone nearby to wake it, then try again.", "{name} 处于离线状态。请让附近的人唤醒它，然后重试。"),
  ended: T("That session has already ended.", "该会话已经结束。"),
  notInSession: T("Display {id} is not part of this session.", "显示器 {id} 不属于此会话。"),
  noOffer: T("There is no clipboard offer in the demo.", "演示中没有剪贴板文件。"),
  passwordFirst: T("Set an unattended-access password first.", "请先设置无人值守访问密码。"),
  short: T("Use at least 10 characters.", "请至少使用 10 个字符。"),
};

export const DEMO_CODE_LIFETIME_MS = 10 * 60 * 1000;
export const DEMO_DRIFT_MS = 3000;
export const DEMO_CONNECT_MS = 400;
export const DEMO_PHASE_MS = 450;
export const DEMO_STATS_MS = 250;
export const DEMO_MIN_PASSWORD = 10;

const CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

export function demoCode(random: (n: number) => Uint8Array = randomBytes): string {
  const b = random(6);
  let s = "";
  for (let i = 0; i < 6; i++) {
    s += CODE_ALPHABET[(b[i] ?? 0) % CODE_ALPHABET.length];
    if (i === 2) s += "-";
  }
  return s;
}

function randomBytes(n: number): Uint8Array {
  const out = new Uint8Array(n);
  crypto.getRandomValues(out);
  return out;
}

const DEMO_IDENTITY = { deviceId: "418 207 593", deviceName: "This computer", os: "linux" } as const;

function demoDevices(now: number): DeviceEntry[] {
  return [
    { id: "731 502 846", name: "Studio iMac", os: "macos", online: true, lastSeenAt: now, latencyMs: 18, unattended: true },
    { id: "264 918 305", name: "Front desk PC", os: "windows", online: true, lastSeenAt: now, latencyMs: 42, unattended: false },
    { id: "590 371 624", name: "Build server", os: "linux", online: true, lastSeenAt: now, latencyMs: 9, unattended: true },
    {
      id: "847 163 052",
      name: "Mum's laptop",
      os: "windows",
      online: false,
      lastSeenAt: now - 3 * 86_400_000,
      latencyMs: null,
      unattended: false,
    },
    {
      id: "302 685 197",
      name: "Field tablet",
      os: "android",
      online: false,
      lastSeenAt: now - 5 * 3_600_000,
      latencyMs: null,
      unattended: false,
    },
  ];
}

const PHASES: SessionPhase[] = ["connecting", "authenticating", "live"];

interface DemoSession {
  info: SessionInfo;
  phase: SessionPhase;
  timers: ReturnType<typeof setTimeout>[];
  stats: ReturnType<typeof setInterval> | null;
  stateSubs: Set<(s: SessionStateUpdate) => void>;
  statsSubs: Set<(s: SessionStats) => void>;
}

export class DemoEngine implements EngineFacade {
  readonly source = "demo" as const;
  private identity: Identity;
  private devices: DeviceEntry[];
  private deviceSubs = new Set<(d: DeviceEntry[]) => void>();
  private drift: ReturnType<typeof setInterval> | null = null;
  private sessions = new Map<string, DemoSession>();
  private nextSession = 1;
  private settings: Settings = {
    quality: "balanced",
    codec: "auto",
    unattendedAccess: { enabled: false, passwordSet: false },
    twoFactorEnabled: false,
    theme: "system",
  };
  private recent: RecentConnection[];

  constructor(private readonly random: () => number = Math.random) {
    const now = Date.now();
    this.identity = { ...DEMO_IDENTITY, ...this.freshCode(now) };
    this.devices = demoDevices(now);
    this.recent = [
      { deviceId: "731 502 846", name: "Studio iMac", os: "macos", connectedAt: now - 2 * 3_600_000, durationSec: 1520 },
      { deviceId: "590 371 624", name: "Build server", os: "linux", connectedAt: now - 26 * 3_600_000, durationSec: 340 },
    ];
  }

  private freshCode(now: number) {
    return { oneTimeCode: demoCode(), codeIssuedAt: now, codeExpiresAt: now + DEMO_CODE_LIFETIME_MS };
  }

  async getIdentity(): Promise<Identity> {
    const now = Date.now();
    if (now >= this.identity.codeExpiresAt) this.identity = { ...this.identity, ...this.freshCode(now) };
    return { ...this.identity };
  }

  async rotateOneTimeCode(): Promise<Identity> {
    this.identity = { ...this.identity, ...this.freshCode(Date.now()) };
    return { ...this.identity };
  }

  async listDevices(): Promise<DeviceEntry[]> {
    return this.devices.map((d) => ({ ...d }));
  }

  onDevicesChanged(cb: (d: DeviceEntry[]) => void): Unsubscribe {
    this.deviceSubs.add(cb);
    if (this.drift === null) this.drift = setInterval(() => this.driftLatencies(), DEMO_DRIFT_MS);
    return () => {
      this.deviceSubs.delete(cb);
      if (this.deviceSubs.size === 0 && this.drift !== null) {
        clearInterval(this.drift);
        this.drift = null;
      }
    };
  }

  private driftLatencies() {
    const now = Date.now();
    this.devices = this.devices.map((d) => {
      if (!d.online || d.latencyMs === null) return d;
      const step = Math.round((this.random() - 0.5) * 8);
      return { ...d, latencyMs: Math.max(2, Math.min(250, d.latencyMs + step)), lastSeenAt: now };
    });
    const copy = this.devices.map((d) => ({ ...d }));
    for (const cb of this.deviceSubs) cb(copy);
  }

  async listRecent(): Promise<RecentConnection[]> {
    return this.recent.map((r) => ({ ...r }));
  }

  async connect(req: ConnectRequest): Promise<SessionInfo> {
    await sleep(DEMO_CONNECT_MS);
    if (req.secret.trim() === "") throw new TextError(DEMO_TEXTS.noCode);
    const digits = req.deviceId.replace(/\D/g, "");
    const known = this.devices.find((d) => d.id.replace(/\D/g, "") === digits);
    const device: DeviceEntry = known
      ? { ...known }
      : { id: req.deviceId, name: "Remote computer", os: "linux", online: true, lastSeenAt: Date.now(), latencyMs: 30, unattended: false };
    if (!device.online) {
      throw new TextError(DEMO_TEXTS.offline, { name: device.name });
    }
    const sessionId = `demo-${this.nextSession++}`;
    const info: SessionInfo = {
      sessionId,
      device,
      displays: [
        { id: "display-1", name: "Built-in display", width: 2560, height: 1600, refreshHz: 60, primary: true },
        { id: "display-2", name: "Side monitor", width: 1920, height: 1080, refreshHz: 60, primary: false },
      ],
      activeDisplayId: "display-1",
      quality: this.settings.quality,
      codec: "h264",
      startedAt: Date.now(),
    };
    const s: DemoSession = { info, phase: "connecting", timers: [], stats: null, stateSubs: new Set(), statsSubs: new Set() };
    this.sessions.set(sessionId, s);
    PHASES.forEach((phase, i) => {
      if (i === 0) return;
      s.timers.push(setTimeout(() => this.setPhase(s, phase), i * DEMO_PHASE_MS));
    });
    return info;
  }

  private setPhase(s: DemoSession, phase: SessionPhase) {
    s.phase = phase;
    for (const cb of s.stateSubs) cb({ phase });
    if (phase === "live" && s.stats === null) {
      s.stats = setInterval(() => this.emitStats(s), DEMO_STATS_MS);
    }
  }

  private emitStats(s: DemoSession) {
    const base = s.info.device.latencyMs ?? 30;
    const stats: SessionStats = {
      at: Date.now(),
      rttMs: Math.round(base * 2 + this.random() * 6),
      fps: Math.round(58 + this.random() * 2),
      bitrateKbps: Math.round(8000 + this.random() * 4000),
      lossPct: Math.round(this.random() * 5) / 10,
    };
    for (const cb of s.statsSubs) cb(stats);
  }

  async endSession(sessionId: string): Promise<void> {
    const s = this.sessions.get(sessionId);
    if (!s) return;
    s.timers.forEach(clearTimeout);
    if (s.stats !== null) clearInterval(s.stats);
    this.sessions.delete(sessionId);
    s.phase = "ended";
    for (const cb of s.stateSubs) cb({ phase: "ended" });
  }

  onSessionState(sessionId: string, cb: (s: SessionStateUpdate) => void): Unsubscribe {
    const s = this.sessions.get(sessionId);
    if (!s) return () => {};
    s.stateSubs.add(cb);
    cb({ phase: s.phase });
    return () => s.stateSubs.delete(cb);
  }

  // The demo keeps no list of past sessions to follow.
  onAnySessionEnded(_cb: (sessionId: string) => void): Unsubscribe {
    return () => {};
  }

  onSessionStats(sessionId: string, cb: (s: SessionStats) => void): Unsubscribe {
    const s = this.sessions.get(sessionId);
    if (!s) return () => {};
    s.statsSubs.add(cb);
    return () => s.statsSubs.delete(cb);
  }

  onSessionPaths(_sessionId: string, _cb: (p: PathStats[]) => void): Unsubscribe {
    return () => {};
  }

  private live(sessionId: string): DemoSession {
    const s = this.sessions.get(sessionId);
    if (!s) throw new TextError(DEMO_TEXTS.ended);
    return s;
  }

  async setQuality(sessionId: string, quality: Settings["quality"]): Promise<void> {
    this.live(sessionId).info.quality = quality;
  }

  async selectDisplay(sessionId: string, displayId: string): Promise<void> {
    const s = this.live(sessionId);
    if (!s.info.displays.some((d) => d.id === displayId)) throw new TextError(DEMO_TEXTS.notInSession, { id: displayId });
    s.info.activeDisplayId = displayId;
  }

  async syncClipboard(sessionId: string): Promise<void> {
    this.live(sessionId);
  }
  async sendFiles(sessionId: string, _paths: string[]): Promise<void> {
    this.live(sessionId);
  }
  async sendKeyCombo(sessionId: string, _keys: string[]): Promise<void> {
    this.live(sessionId);
  }
  async sendClipboardFiles(sessionId: string): Promise<unknown> {
    this.live(sessionId);
    return null;
  }
  onClipboardFiles(_cb: (o: ClipboardFilesOffer) => void): Unsubscribe {
    return () => {};
  }
  async pasteClipboardFiles(sessionId: string, _offerId: string, _dir: string): Promise<unknown> {
    this.live(sessionId);
    throw new TextError(DEMO_TEXTS.noOffer);
  }

  async getSettings(): Promise<Settings> {
    return structuredClone(this.settings);
  }

  async updateSettings(patch: SettingsPatch): Promise<Settings> {
    const next = structuredClone(this.settings);
    if (patch.quality != null) next.quality = patch.quality;
    if (patch.codec != null) next.codec = patch.codec;
    if (patch.unattendedAccess != null) {
      if (patch.unattendedAccess.enabled && !next.unattendedAccess.passwordSet) {
        this.settings = next;
        throw new TextError(DEMO_TEXTS.passwordFirst);
      }
      next.unattendedAccess.enabled = patch.unattendedAccess.enabled;
    }
    if (patch.twoFactorEnabled != null) next.twoFactorEnabled = patch.twoFactorEnabled;
    if (patch.theme != null) next.theme = patch.theme;
    this.settings = next;
    return structuredClone(next);
  }

  async setUnattendedPassword(password: string): Promise<void> {
    if (password.length < DEMO_MIN_PASSWORD) throw new TextError(DEMO_TEXTS.short);
    this.settings.unattendedAccess.passwordSet = true;
  }

  async clearUnattendedPassword(): Promise<void> {
    this.settings.unattendedAccess = { enabled: false, passwordSet: false };
  }

  dispose() {
    if (this.drift !== null) clearInterval(this.drift);
    for (const id of [...this.sessions.keys()]) void this.endSession(id);
  }
}

function sleep(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}
