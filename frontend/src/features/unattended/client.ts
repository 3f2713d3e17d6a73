import type { Bridge } from "../../bridge/bridge";
import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";

// The unattended-access commands of the program, typed. The configuration is
// kept as the program sent it, so fields this page does not show survive a save.

export type UnattendedConfig = {
  enabled: boolean;
  startAtBoot: boolean;
  [key: string]: unknown;
};

export interface UnattendedStatus {
  config: UnattendedConfig;
  passwordSet: boolean;
  service: { platform: string; installed: boolean };
  // Where the password and keys are kept: "keyring" (the Secret Service) or
  // "file" (no keyring runs), with the owner-only file's path in keyFile.
  // An older program said it in free text here.
  keyStore?: string;
  keyFile?: string;
}

export interface ServicePlanReply {
  files: string[];
  activate: string[][];
  // Each file's text, in the order of `files`.
  contents?: string[];
}

export interface WakeResult {
  sent: string[];
  failed: [string, string][];
  bytes: number;
}

export interface WakeFinding {
  id: string;
  level: "ok" | "warn" | "fail" | "info";
  detail: string;
  fix: string | null;
}

export interface WakeReadiness {
  platform: string;
  findings: WakeFinding[];
}

export class UnattendedClient {
  constructor(private readonly bridge: Bridge) {}

  state(): Promise<UnattendedStatus> {
    return this.bridge.invoke<UnattendedStatus>("unattended_get_state");
  }
  save(config: UnattendedConfig): Promise<UnattendedStatus> {
    return this.bridge.invoke<UnattendedStatus>("unattended_save_config", { config });
  }
  // The password goes to the program for this one call and is never kept here.
  setPassword(password: string): Promise<UnattendedStatus> {
    return this.bridge.invoke<UnattendedStatus>("unattended_set_password", { password });
  }
  clearPassword(): Promise<UnattendedStatus> {
    return this.bridge.invoke<UnattendedStatus>("unattended_clear_password");
  }
  servicePlan(): Promise<ServicePlanReply> {
    return this.bridge.invoke<ServicePlanReply>("unattended_service_plan");
  }
  wolCheck(): Promise<WakeReadiness> {
    return this.bridge.invoke<WakeReadiness>("unattended_wol_check");
  }
  wolWake(mac: string, targets?: string[]): Promise<WakeResult> {
    return this.bridge.invoke<WakeResult>("unattended_wol_wake", targets && targets.length ? { mac, targets } : { mac });
  }
}

// Unattended access through the program; null outside it.
export function unattendedClient(api: AppApi): UnattendedClient | null {
  return api.bridge ? new UnattendedClient(api.bridge) : null;
}

export type ApprovalMode = "passwordOnly" | "passwordAndPhone";
export interface TrustedDevice {
  deviceId: string;
  name: string;
  addedMs: number;
  autoAccept: boolean;
}
export interface Schedule {
  days: number;
  startMin: number;
  endMin: number;
}
export interface PromptRules {
  autoAcceptTrusted: boolean;
  denyUnknown: boolean;
  timeoutS: number;
  onTimeout: "deny" | "accept";
}
export interface IdleRules {
  lockAfterMin: number;
  disconnectAfterMin: number;
  lockOnDisconnect: boolean;
}
export interface Approver {
  deviceId: string;
  name: string;
  publicKeyHex: string;
}

// Every field of the configuration record, as the editor works on it.
export interface FullConfig {
  enabled: boolean;
  startAtBoot: boolean;
  approval: ApprovalMode;
  trustedOnly: boolean;
  trusted: TrustedDevice[];
  blocked: string[];
  schedules: Schedule[];
  prompt: PromptRules;
  idle: IdleRules;
  approvers: Approver[];
}

export function defaultConfig(): FullConfig {
  return {
    enabled: false,
    startAtBoot: true,
    approval: "passwordOnly",
    trustedOnly: false,
    trusted: [],
    blocked: [],
    schedules: [],
    prompt: { autoAcceptTrusted: true, denyUnknown: false, timeoutS: 30, onTimeout: "deny" },
    idle: { lockAfterMin: 0, disconnectAfterMin: 30, lockOnDisconnect: true },
    approvers: [],
  };
}

// The program's configuration with the defaults under whatever it left out;
// keys this page does not know are kept for the next save.
export function fullConfig(c: UnattendedConfig): FullConfig & Record<string, unknown> {
  const d = defaultConfig();
  const obj = (v: unknown) => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
  const arr = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
  return {
    ...c,
    ...d,
    enabled: c.enabled,
    startAtBoot: c.startAtBoot,
    approval: c.approval === "passwordAndPhone" ? "passwordAndPhone" : "passwordOnly",
    trustedOnly: c.trustedOnly === true,
    trusted: arr<TrustedDevice>(c.trusted),
    blocked: arr<string>(c.blocked),
    schedules: arr<Schedule>(c.schedules),
    prompt: { ...d.prompt, ...obj(c.prompt) } as PromptRules,
    idle: { ...d.idle, ...obj(c.idle) } as IdleRules,
    approvers: arr<Approver>(c.approvers),
  };
}

// "HH:MM" of an <input type=time> as minutes after midnight; null when blank or bad.
export function minutesOf(hhmm: string): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(hhmm.trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  return h < 24 && min < 60 ? h * 60 + min : null;
}

export function hhmmOf(min: number): string {
  const m = ((Math.floor(min) % 1440) + 1440) % 1440;
  return `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;
}

export const isHexKey = (t: string): boolean => /^([0-9a-fA-F]{2})+$/.test(t.trim());

// The configuration with one switch changed and everything else as it came.
export function withEnabled(config: UnattendedConfig, enabled: boolean): UnattendedConfig {
  return { ...config, enabled };
}

// An argv list shown as one shell line for copying: each argument that is not
// plainly safe is single-quoted, so a path with blanks stays one argument.
export function shellLine(argv: readonly string[]): string {
  return argv.map((a) => (/^[A-Za-z0-9_./:=@%+-]+$/.test(a) ? a : `'${a.replace(/'/g, "'\\''")}'`)).join(" ");
}

export const WAKE_TEXTS = {
  sentOne: { en: "Sent to 1 target ({bytes} bytes)", zh: "已发送到 1 个目标（{bytes} 字节）" },
  sent: { en: "Sent to {n} targets ({bytes} bytes)", zh: "已发送到 {n} 个目标（{bytes} 字节）" },
} satisfies Record<string, Text>;

// "Sent to 2 targets (612 bytes)" plus one line per failure (the program's words).
export function wakeSummary(r: WakeResult, t: (x: Text, args?: Record<string, string | number>) => string): string {
  const head = t(r.sent.length === 1 ? WAKE_TEXTS.sentOne : WAKE_TEXTS.sent, { n: r.sent.length, bytes: r.bytes });
  return [head, ...r.failed.map(([target, e]) => `${target}: ${e}`)].join("\n");
}
