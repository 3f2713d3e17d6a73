import type { Bridge } from "../../bridge/bridge";
import type { AppApi } from "../../shell/appapi";
import type { ScriptReport } from "./crash";

// Updates and crash reports: the program's commands.

export interface UpdateCheck {
  available?: boolean;
  version?: string | null;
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
