import type { Bridge } from "../../bridge/bridge";
import type { AppApi } from "../../shell/appapi";
import type { ScriptReport } from "./crash";

// Updates and crash reports: the program's commands.

// `update_check`'s answer; `status` says what held ("available",
// "upToDate", "off", "unreachable", "failed") and `error` why it failed.
export interface UpdateCheck {
  available?: boolean;
  version?: string | null;
  status?: string;
  error?: string | null;
  [k: string]: unknown;
}
export interface CrashState {
  enabled?: boolean;
  lastError?: string | null;
  [k: string]: unknown;
}

export class ReleaseClient {
  constructor(private readonly bridge: Bridge) {}

  checkUpdate(): Promise<UpdateCheck | null> {
    return this.bridge.invoke<UpdateCheck | null>("update_check");
  }
  installUpdate(): Promise<unknown> {
    return this.bridge.invoke("update_install");
  }
  crashState(): Promise<CrashState> {
    return this.bridge.invoke<CrashState>("crash_get_state");
  }
  setCrashReports(enabled: boolean): Promise<unknown> {
    return this.bridge.invoke("crash_set_enabled", { enabled });
  }
  reportScriptError(r: ScriptReport): Promise<unknown> {
    return this.bridge.invoke("crash_report", { ...r });
  }
}

// Through the program; null outside it.
export function releaseClient(api: AppApi): ReleaseClient | null {
  return api.bridge ? new ReleaseClient(api.bridge) : null;
}
