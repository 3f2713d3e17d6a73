import type { Bridge } from "../bridge/bridge";
import type { AgentScope } from "./prompts";
import type { HostStatus } from "./hosting";

// The shell's own commands and events: the tray, deep links, the hosting
// line, the answers to the consent and agent prompts, and the save dialog
// pages use before they write a file.

export type ShellEvent =
  | "shell://quick-connect"
  | "shell://palette"
  | "shell://copy-identity"
  | "shell://incoming"
  | "shell://navigate"
  | "pairing://open"
  | "host://consent"
  | "connect://waiting"
  | "agents://prompt"
  | "agents://prompt-done"
  | "shell://download";

export class ShellClient {
  constructor(private readonly bridge: Bridge) {}

  get window(): string {
    return this.bridge.label;
  }
  on(event: ShellEvent, cb: (payload: unknown) => void): () => void {
    return this.bridge.listen(event, cb);
  }
  updateTray(deviceId: string, code: string): Promise<unknown> {
    return this.bridge.invoke("shell_tray_update", { deviceId, code });
  }
  // The links queued before the page listened; asked once the event socket is up.
  async takeDeepLinks(): Promise<unknown> {
    await this.bridge.whenListening(5000);
    return this.bridge.invoke("deep_link_take");
  }
  hostStatus(): Promise<HostStatus> {
    return this.bridge.invoke<HostStatus>("host_status");
  }
  answerConsent(id: string, answer: "accept" | "acceptTrust" | "deny"): Promise<unknown> {
    return this.bridge.invoke("host_consent_answer", { id, answer });
  }
  // scope null refuses.
  answerAgent(id: string, scope: AgentScope | null): Promise<unknown> {
    return this.bridge.invoke("agents_prompt_answer", { id, scope });
  }
  // Sent as the page goes away: nobody reads the answer.
  endSessionOnLeave(sessionId: string): void {
    this.bridge.invokeOnLeave?.("end_session", { sessionId });
  }
  // The file the person picks to save to: null when they cancel; undefined
  // where the shell has no dialog (the program then picks its export folder).
  async saveDialog(kind: "document" | "video", suggestedName: string): Promise<string | null | undefined> {
    try {
      return await this.bridge.invoke<string | null>("shell_save_dialog", { kind, suggestedName });
    } catch (e) {
      if (e instanceof Error && /is not available yet/.test(e.message)) return undefined;
      throw e;
    }
  }
}
