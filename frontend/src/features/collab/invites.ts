import type { Bridge } from "../../bridge/bridge";

// The session's invites in the program: made with a mode and a lifetime,
// checked and revoked by their token.

export type InviteMode = "view" | "collaborate";

export interface InviteClaims {
  s: string; // session
  m: InviteMode;
  e: number; // expiry, ms since the epoch
  n: string; // nonce
}

export class InviteClient {
  constructor(private readonly bridge: Bridge, private readonly sessionId: string) {}

  create(mode: InviteMode, ttlMs: number): Promise<string> {
    return this.bridge.invoke<string>("collab_invite_create", { sessionId: this.sessionId, mode, ttlMs });
  }
  revoke(token: string): Promise<null> { return this.bridge.invoke<null>("collab_invite_revoke", { sessionId: this.sessionId, token }); }
  // The claims of a valid invite; an invalid one rejects with the reason.
  verify(token: string): Promise<InviteClaims> {
    return this.bridge.invoke<InviteClaims>("collab_invite_verify", { sessionId: this.sessionId, token });
  }
}

export const INVITE_LIFETIMES = [
  { ms: 15 * 60_000, label: "15 minutes" },
  { ms: 3_600_000, label: "1 hour" },
  { ms: 24 * 3_600_000, label: "1 day" },
] as const;
