import type { Bridge } from "../../bridge/bridge";
import type { AppApi } from "../../shell/appapi";
import type { PrivacyState, ProgramDisplay, StreamFit, VirtualAsk } from "./model";

// The display commands of the program, typed: one method a command.
export class DisplaysClient {
  constructor(
    private readonly bridge: Bridge,
    private readonly sessionId: string,
  ) {}

  list(): Promise<ProgramDisplay[]> {
    return this.bridge.invoke<ProgramDisplay[]>("display_list", { sessionId: this.sessionId });
  }
  setStream(displayId: string, req: unknown): Promise<StreamFit> {
    return this.bridge.invoke<StreamFit>("display_set_stream", { sessionId: this.sessionId, displayId, req });
  }
  selectAll(): Promise<null> {
    return this.bridge.invoke<null>("display_select_all", { sessionId: this.sessionId });
  }
  setFollow(on: boolean): Promise<null> {
    return this.bridge.invoke<null>("display_set_follow", { sessionId: this.sessionId, on });
  }
  openWindow(displayId: string, title: string, monitor: number | null): Promise<null> {
    return this.bridge.invoke<null>("display_open_window", { sessionId: this.sessionId, displayId, title, monitor });
  }
  // `reason`: why this computer cannot make one; null when it can.
  virtualSupport(): Promise<{ supported: boolean; reason: string | null }> {
    return this.bridge.invoke("display_virtual_support", { sessionId: this.sessionId });
  }
  virtualAdd(ask: VirtualAsk): Promise<ProgramDisplay> {
    return this.bridge.invoke<ProgramDisplay>("display_virtual_add", { sessionId: this.sessionId, ...ask });
  }
  virtualRemove(displayId: string): Promise<null> {
    return this.bridge.invoke<null>("display_virtual_remove", { sessionId: this.sessionId, displayId });
  }
  privacyState(): Promise<PrivacyState> {
    return this.bridge.invoke<PrivacyState>("display_privacy_state", { sessionId: this.sessionId });
  }
  privacySet(on: boolean): Promise<PrivacyState> {
    return this.bridge.invoke<PrivacyState>("display_privacy_set", { sessionId: this.sessionId, on });
  }
}

// The program's displays when the page runs in its shell on the engine;
// otherwise null and the panels show the demo's.
export function displaysClient(api: AppApi, sessionId: string): DisplaysClient | null {
  return api.inShell && api.bridge && api.engine?.source === "engine" ? new DisplaysClient(api.bridge, sessionId) : null;
}
