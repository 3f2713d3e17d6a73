// The one interface through which the interface reaches identity, devices and
// sessions. Two bindings: the engine (the program's commands over the bridge)
// and the demo (a simulation for a page opened without the program).

export type DeviceOs = "macos" | "windows" | "linux" | "ios" | "android";
export type Quality = "fidelity" | "balanced" | "speed";
export type Codec = "auto" | "h264" | "hevc" | "av1";
export type ThemeChoice = "system" | "light" | "dark";
export type SecretKind = "oneTimeCode" | "password";
export type SessionPhase = "connecting" | "authenticating" | "live" | "reconnecting" | "ended";

export interface Identity {
  deviceId: string;
  deviceName: string;
  os: DeviceOs;
  oneTimeCode: string;
  codeIssuedAt: number;
  codeExpiresAt: number;
}

export interface DeviceEntry {
  id: string;
  name: string;
  os: DeviceOs;
  online: boolean;
  lastSeenAt: number | null;
  latencyMs: number | null;
  unattended: boolean;
}

export interface RecentConnection {
  deviceId: string;
  name: string;
  os: DeviceOs;
  connectedAt: number;
  durationSec: number;
}

// Size and refresh rate are 0 while not known (a remote screen's until its
// first picture says them).
export interface SessionDisplay {
  id: string;
  name: string;
  width: number;
  height: number;
  refreshHz: number;
  primary: boolean;
}

export interface SessionInfo {
  sessionId: string;
  device: DeviceEntry;
  displays: SessionDisplay[];
  activeDisplayId: string;
  quality: Quality;
  codec: Codec;
  startedAt: number;
}

export interface ConnectRequest {
  deviceId: string;
  secret: string;
  secretKind: SecretKind;
  // Names this connect until it is a session: `endSession` with it cancels it.
  connectId?: string;
}

export interface SessionStateUpdate {
  phase: SessionPhase;
  reason?: string;
  recordingRequired?: boolean;
}

export interface SessionStats {
  at: number;
  rttMs: number | null;
  fps: number | null;
  bitrateKbps: number | null;
  lossPct: number | null;
  pipelineMs?: number | null;
  // Once the host has described its picture: the share of the picture that
  // changed per frame (0 to 1), the display's refresh rate, the chroma the
  // stream carries ("c420", "c422", "c444") and the size the pictures are
  // coded at (pixels).
  movingShare?: number;
  refreshHz?: number;
  chroma?: string;
  width?: number;
  height?: number;
}

export interface PathStats {
  index: number;
  kind: string;
  remote: string;
  active: boolean;
  standby: boolean;
  alive: boolean;
  srttMs: number | null;
  minRttMs: number | null;
  fwdLossPct: number | null;
  rtLossPct: number | null;
  scoreMs: number | null;
}

export interface Settings {
  quality: Quality;
  codec: Codec;
  unattendedAccess: { enabled: boolean; passwordSet: boolean };
  twoFactorEnabled: boolean;
  theme: ThemeChoice;
}

export interface SettingsPatch {
  quality?: Quality | null;
  codec?: Codec | null;
  unattendedAccess?: { enabled: boolean } | null;
  twoFactorEnabled?: boolean | null;
  theme?: ThemeChoice | null;
}

export interface ClipboardFilesOffer {
  sessionId: string;
  offerId: string;
  [k: string]: unknown;
}

export type Unsubscribe = () => void;

export interface EngineFacade {
  readonly source: "engine" | "demo";
  getIdentity(): Promise<Identity>;
  rotateOneTimeCode(): Promise<Identity>;
  listDevices(): Promise<DeviceEntry[]>;
  onDevicesChanged(cb: (devices: DeviceEntry[]) => void): Unsubscribe;
  listRecent(): Promise<RecentConnection[]>;
  connect(req: ConnectRequest): Promise<SessionInfo>;
  endSession(sessionId: string): Promise<void>;
  onSessionState(sessionId: string, cb: (s: SessionStateUpdate) => void): Unsubscribe;
  // Any session of this computer ended, whichever side or window ended it.
  onAnySessionEnded(cb: (sessionId: string) => void): Unsubscribe;
  onSessionStats(sessionId: string, cb: (s: SessionStats) => void): Unsubscribe;
  onSessionPaths(sessionId: string, cb: (paths: PathStats[]) => void): Unsubscribe;
  setQuality(sessionId: string, quality: Quality): Promise<void>;
  selectDisplay(sessionId: string, displayId: string): Promise<void>;
  syncClipboard(sessionId: string): Promise<void>;
  sendFiles(sessionId: string, paths: string[]): Promise<void>;
  sendKeyCombo(sessionId: string, keys: string[]): Promise<void>;
  sendClipboardFiles(sessionId: string): Promise<unknown>;
  onClipboardFiles(cb: (offer: ClipboardFilesOffer) => void): Unsubscribe;
  pasteClipboardFiles(sessionId: string, offerId: string, dir: string): Promise<unknown>;
  getSettings(): Promise<Settings>;
  updateSettings(patch: SettingsPatch): Promise<Settings>;
  setUnattendedPassword(password: string): Promise<void>;
  clearUnattendedPassword(): Promise<void>;
}

const CODE_RE = /^[A-Za-z0-9]{3}-[A-Za-z0-9]{3}$/;

export function secretKindOf(secret: string): SecretKind {
  return CODE_RE.test(secret) ? "oneTimeCode" : "password";
}

// A device ID as a person types it, and as the program takes it: nine
// digits, alone or grouped "123 456 789"; its digits, or null when it is not
// one. Every field that takes a device ID checks it with this, and says
// "home.badId" when it is not.
export function readDeviceId(text: string): string | null {
  const t = text.trim();
  return /^(\d{9}|\d{3} \d{3} \d{3})$/.test(t) ? t.replace(/ /g, "") : null;
}

// "123456789" → "123 456 789"; anything that is not nine digits stays as given.
export function groupDeviceId(id: string): string {
  const digits = id.replace(/\D/g, "");
  if (digits.length !== 9) return id;
  return `${digits.slice(0, 3)} ${digits.slice(3, 6)} ${digits.slice(6)}`;
}
