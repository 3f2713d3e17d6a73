import type { Bridge } from "../../bridge/bridge";
import type { AppApi } from "../../shell/appapi";
import type { Mapping } from "./model";

// The gaming commands of the program, typed: one method a command.

export interface PadInfo {
  pad: number;
  name: string;
  [key: string]: unknown;
}

export interface GamingStatus {
  pads: PadInfo[];
  host_virtual_pad: string | null;
  host_virtual_pad_error: string | null;
  syskeys_permission: boolean;
  // Whether system keys are captured now: the program's state, which a
  // restart of the program clears.
  syskeys_active?: boolean;
}

export interface BenchResult {
  p50_us: number;
  p99_us: number;
  [key: string]: unknown;
}

export class GamingClient {
  constructor(private readonly bridge: Bridge) {}

  status(): Promise<GamingStatus> {
    return this.bridge.invoke<GamingStatus>("gaming_status");
  }
  // Null when the program takes the mapping; a refusal rejects with its reason.
  setMapping(mapping: Mapping): Promise<null> {
    return this.bridge.invoke<null>("gaming_set_mapping", { mapping });
  }
  setSyskeys(enabled: boolean): Promise<unknown> {
    return this.bridge.invoke("gaming_set_syskeys", { enabled });
  }
  bench(): Promise<BenchResult> {
    return this.bridge.invoke<BenchResult>("gaming_bench", { count: 4000, rateHz: 1000 });
  }
  onPad(cb: (payload: unknown) => void): () => void {
    return this.bridge.listen("gaming://pad", cb);
  }
}

// The program's controllers inside its shell; null elsewhere.
export function gamingClient(api: AppApi): GamingClient | null {
  return api.inShell && api.bridge ? new GamingClient(api.bridge) : null;
}
