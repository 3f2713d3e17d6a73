import type { Bridge } from "../../bridge/bridge";
import type { AppApi } from "../../shell/appapi";
import type { HostStatus } from "../../shell/hosting";
import { readHostNotice, type HostNotice } from "./model";

// Hosting: whether other computers may connect to this one, and what the
// program tells the person here of requests it could not take.
export class HostClient {
  constructor(private readonly bridge: Bridge) {}

  status(): Promise<HostStatus> {
    return this.bridge.invoke<HostStatus>("host_status");
  }
  setEnabled(enabled: boolean): Promise<unknown> {
    return this.bridge.invoke("host_set_enabled", { enabled });
  }
  onNotice(cb: (notice: HostNotice) => void): () => void {
    return this.bridge.listen("host://notice", (p) => {
      const notice = readHostNotice(p);
      if (notice) cb(notice);
    });
  }
  // The live sessions other computers hold with this one, which switching
  // hosting off would end.
  liveSessions(): Promise<HostedSession[]> {
    return this.bridge.invoke<HostedSession[]>("host_sessions");
  }
}

export interface HostedSession {
  sessionId: string;
  deviceId: string;
  deviceName: string;
}

// Through the program; null outside it.
export function hostClient(api: AppApi): HostClient | null {
  return api.bridge ? new HostClient(api.bridge) : null;
}
