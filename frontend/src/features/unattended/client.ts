import type { Bridge } from "../../bridge/bridge";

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
}

export interface ServicePlanReply {
  files: string[];
  activate: string[][];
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

  state(): Promise<UnattendedStatus> { return this.bridge.invoke<UnattendedStatus>("unattended_get_state"); }
  save(config: UnattendedConfig): Promise<UnattendedStatus> {
    return this.bridge.invoke<UnattendedStatus>("unattended_save_config", { config });
  }
  // The password goes to the program for this one call and is never kept here.
  setPassword(password: string): Promise<UnattendedStatus> {
    return this.bridge.invoke<UnattendedStatus>("unattended_set_password", { password });
  }
  clearPassword(): Promise<UnattendedStatus> { return this.bridge.invoke<UnattendedStatus>("unattended_clear_password"); }
  servicePlan(): Promise<ServicePlanReply> { return this.bridge.invoke<ServicePlanReply>("unattended_service_plan"); }
  wolCheck(): Promise<WakeReadiness> { return this.bridge.invoke<WakeReadiness>("unattended_wol_check"); }
  wolWake(mac: string, targets?: string[]): Promise<WakeResult> {
    return this.bridge.invoke<WakeResult>("unattended_wol_wake", targets && targets.length ? { mac, targets } : { mac });
  }
}

// The configuration with one switch changed and everything else as it came.
export function withEnabled(config: UnattendedConfig, enabled: boolean): UnattendedConfig {
  return { ...config, enabled };
}

// An argv list shown as one shell line for copying: each argument that is not
// plainly safe is single-quoted, so a path with blanks stays one argument.
export function shellLine(argv: readonly string[]): string {
  return argv.map((a) => (/^[A-Za-z0-9_./:=@%+-]+$/.test(a) ? a : `'${a.replace(/'/g, "'\\''")}'`)).join(" ");
}

// "Sent to 2 targets (612 bytes)" plus one line per failure.
export function wakeSummary(r: WakeResult): string {
  const head = `Sent to ${r.sent.length} target${r.sent.length === 1 ? "" : "s"} (${r.bytes} bytes)`;
  return [head, ...r.failed.map(([t, e]) => `${t}: ${e}`)].join("\n");
}
