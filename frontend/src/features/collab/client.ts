import type { Bridge } from "../../bridge/bridge";
import type { AppApi } from "../../shell/appapi";
import { wireEvent } from "./participant";
import { T } from "../../i18n/i18n";

// The collaboration commands of the program: links to a session's document
// and their two wire events, the other computer's presence, invites, the
// host's windows over the screen and the sessions this computer hosts.

export type InviteMode = "view" | "collaborate";

export interface InviteClaims {
  s: string; // session
  m: InviteMode;
  e: number; // expiry, ms since the epoch
  n: string; // nonce
}

// A session this computer hosts, as `host_sessions` lists it.
export interface HostedListing {
  sessionId: string;
  deviceId: string;
  deviceName: string;
  connectedAt: number;
}

export class CollabClient {
  constructor(private readonly bridge: Bridge) {}

  get window(): string {
    return this.bridge.label;
  }
  // The events only reach a page whose event socket is up.
  whenListening(): Promise<boolean> {
    return this.bridge.whenListening(5000);
  }
  open(sessionId: string, actor: number, name: string, color: string): Promise<number> {
    return this.bridge.invoke<number>("collab_open", { sessionId, actor, name, color });
  }
  send(link: number, msg: string, reliable: boolean): Promise<unknown> {
    return this.bridge.invoke(reliable ? "collab_send" : "collab_send_unreliable", { link, msg });
  }
  close(link: number): Promise<unknown> {
    return this.bridge.invoke("collab_close", { link });
  }
  // The other computer of the session joins the document; false until its relay is up.
  attachPresence(sessionId: string): Promise<boolean> {
    return this.bridge.invoke<boolean>("collab_attach_presence", { sessionId, peerActor: null });
  }
  onWire(reliable: boolean, cb: (e: { link: number; msg: string }) => void): () => void {
    return this.bridge.listen(reliable ? "collab://wire" : "collab://wire-unreliable", (p) => {
      const e = wireEvent(p);
      if (e) cb(e);
    });
  }

  createInvite(sessionId: string, mode: InviteMode, ttlMs: number): Promise<string> {
    return this.bridge.invoke<string>("collab_invite_create", { sessionId, mode, ttlMs });
  }
  revokeInvite(sessionId: string, token: string): Promise<null> {
    return this.bridge.invoke<null>("collab_invite_revoke", { sessionId, token });
  }
  // The claims of a valid invite; an invalid one rejects with the reason.
  verifyInvite(sessionId: string, token: string): Promise<InviteClaims> {
    return this.bridge.invoke<InviteClaims>("collab_invite_verify", { sessionId, token });
  }

  hostSessions(): Promise<HostedListing[]> {
    return this.bridge.invoke<HostedListing[]>("host_sessions");
  }
  // The person here ends a session another computer holds with this one.
  endHosted(sessionId: string): Promise<unknown> {
    return this.bridge.invoke("host_end_session", { sessionId });
  }
  openSurfaces(sessionId: string): Promise<unknown> {
    return this.bridge.invoke("collab_host_surfaces", { sessionId, bubble: true });
  }
  closeSurfaces(sessionId: string): Promise<unknown> {
    return this.bridge.invoke("collab_host_surfaces_close", { sessionId });
  }
  // Every session's state: the host's side follows the sessions it does not view.
  onSessionState(cb: (e: { sessionId: string; phase: unknown; recordingRequired: boolean; reason: string | null }) => void): () => void {
    return this.bridge.listen("session://state", (p) => {
      const e = p as { sessionId?: unknown; phase?: unknown; recordingRequired?: unknown; reason?: unknown } | null;
      if (e && typeof e.sessionId === "string")
        cb({
          sessionId: e.sessionId,
          phase: e.phase,
          recordingRequired: e.recordingRequired === true,
          reason: typeof e.reason === "string" && e.reason !== "" ? e.reason : null,
        });
    });
  }
}

// Collaboration inside the program's shell; null elsewhere.
export function collabClient(api: AppApi): CollabClient | null {
  return api.inShell && api.bridge ? new CollabClient(api.bridge) : null;
}

export const INVITE_LIFETIMES = [
  { ms: 15 * 60_000, label: T("15 minutes", "15 分钟") },
  { ms: 3_600_000, label: T("1 hour", "1 小时") },
  { ms: 24 * 3_600_000, label: T("1 day", "1 天") },
] as const;
