import type { Bridge } from "../../bridge/bridge";
import type { AppApi } from "../../shell/appapi";
import { shownText } from "../../i18n/i18n";
import { accountErrorText } from "../book/client";
import { splitError } from "../support/client";
import { FLEET_TEXTS } from "./texts";

// A failed call as the user reads it (status 0 is no answer at all). Every
// fleet call carries the member token and nothing else: a 401 is the
// service refusing that token, not a password.
export function fleetErrorText(e: unknown): string {
  const { status, message } = splitError(e);
  if (status === 401) return shownText(FLEET_TEXTS.tokenRefused);
  return accountErrorText(status === 0 ? null : status, message);
}

// Whether a fleet call failed because the service refused the member token.
export function isTokenRefused(e: unknown): boolean {
  return splitError(e).status === 401;
}

// Small enough that one piece stays a modest command message.
export const PIECE_BYTES = 64 * 1024;

// What the program says of this device's organisation.
export interface FleetConnection {
  base?: string | null;
  signed_in?: boolean;
  // The file the program also reads the token from, in its data folder.
  tokenFile?: string | null;
  [k: string]: unknown;
}

// The event of one remote shell: its output, its end or its failure.
export interface ShellPayload {
  data?: number[];
  exit?: number;
  error?: string;
}

const SHELL_EVENT = "fleet://shell/";

// A file a page offers to save: the desktop window says where it went (or why not).
export const DOWNLOAD_EVENT = "shell://download";

// Every fleet call goes through the program, which adds the organisation's
// bearer: the page never holds the token. The remote shell is the program's
// too, with its output as events.
export class FleetClient {
  constructor(private readonly bridge: Bridge) {}

  connection(): Promise<FleetConnection | null> {
    return this.bridge.invoke<FleetConnection | null>("fleet_connection");
  }

  // The fleet member token a person pastes: the program checks its form and
  // keeps it; the page never reads it back.
  setToken(token: string): Promise<unknown> {
    return this.bridge.invoke("fleet_set_token", { token });
  }
  signOut(): Promise<unknown> {
    return this.bridge.invoke("fleet_sign_out");
  }

  http<T>(method: "GET" | "POST", path: string, body?: unknown): Promise<T> {
    const full = `/v1/fleet/${path}`;
    return this.bridge.invoke<T>("fleet_http", body === undefined ? { method, path: full } : { method, path: full, body });
  }

  // The person's organisation, as the service answers for the stored token:
  // the one call that tells whether the service takes it.
  me(): Promise<Me> {
    return this.http<Me>("GET", "me");
  }

  // A read whose failure is already the text a person reads.
  async get<T>(path: string): Promise<T> {
    try {
      return await this.http<T>("GET", path);
    } catch (e) {
      throw new Error(fleetErrorText(e), { cause: e });
    }
  }

  // A file piece is sent as its bytes; the program puts them as they are.
  putPiece(blob: string, size: number, offset: number, piece: Uint8Array): Promise<{ received?: number }> {
    return this.bridge.invoke("fleet_http", {
      method: "PUT",
      path: `/v1/fleet/blobs/${encodeURIComponent(blob)}?size=${size}&offset=${offset}`,
      body: Array.from(piece),
    });
  }

  // Sends a file in pieces; `progress` hears the bytes the service holds.
  async upload(blob: string, data: Uint8Array, progress: (n: number) => void): Promise<void> {
    let offset = 0;
    do {
      const piece = data.subarray(offset, Math.min(offset + PIECE_BYTES, data.length));
      const r = await this.putPiece(blob, data.length, offset, piece);
      offset += piece.length;
      progress(typeof r?.received === "number" ? r.received : offset);
    } while (offset < data.length);
  }

  openShell(deviceId: number, cols: number, rows: number): Promise<string> {
    return this.bridge.invoke<string>("fleet_shell_open", { deviceId, cols, rows });
  }
  writeShell(id: string, data: number[]): Promise<unknown> {
    return this.bridge.invoke("fleet_shell_write", { id, data });
  }
  resizeShell(id: string, size: { cols: number; rows: number }): Promise<unknown> {
    return this.bridge.invoke("fleet_shell_resize", { id, ...size });
  }
  closeShell(id: string): Promise<unknown> {
    return this.bridge.invoke("fleet_shell_close", { id });
  }
  // Every shell's events, with the shell's id.
  onShell(cb: (id: string, m: ShellPayload) => void): () => void {
    return this.bridge.listen(`${SHELL_EVENT}*`, (p, event) => cb(event.slice(SHELL_EVENT.length), (p ?? {}) as ShellPayload));
  }
  // Where the window saved a file a page offered for download (or why not).
  onDownload(cb: (payload: unknown) => void): () => void {
    return this.bridge.listen(DOWNLOAD_EVENT, cb);
  }
  get window(): string {
    return this.bridge.label;
  }
}

// The fleet through the program; null outside it.
export function fleetClient(api: AppApi): FleetClient | null {
  return api.bridge ? new FleetClient(api.bridge) : null;
}

export interface Person {
  id: string;
  name: string;
  role: string;
}
export interface Me extends Person {
  org?: { id: string; name: string };
}
export interface FleetDevice {
  id: number;
  name: string;
  os: string;
  group: string;
  online: boolean;
  osUpdate: string;
}
export interface GroupPolicy {
  approveScripts: boolean;
  osUpdates: string;
}
export interface Group {
  id: string;
  name: string;
  policy: GroupPolicy;
  devices: FleetDevice[];
}
export interface Team {
  id: string;
  name: string;
  members: string[];
}
export interface EnrolToken {
  id: string;
  token: string;
  group: string;
  expiresAt: number;
  used: boolean;
}
export interface Job {
  id: string;
  device: number;
  deviceName: string;
  name: string;
  script: string;
  status: string;
  output: string;
  exitCode: number | null;
}
export interface Push {
  id: string;
  name: string;
  dest: string;
  device: number;
  size: number;
  received: number;
  status: string;
  sha256?: string;
}
export interface Alert {
  id: string;
  rule: string;
  device: number;
  deviceName: string;
  message: string;
  open: boolean;
  raisedAt: number;
  closedAt?: number;
}
export interface AlertRule {
  id: string;
  name: string;
  kind: string;
  pattern: string;
}
export interface AuditEntry {
  seq: number;
  ts: number;
  actor: string;
  action: string;
  target: string;
  prev: string;
  hash: string;
}
export interface AuditCheck {
  ok: boolean;
  entries: number;
  brokenAt?: number;
}
export interface AuditExport {
  format: string;
  filename: string;
  entries: number;
  content: string;
}

export function allDevices(groups: Group[]): FleetDevice[] {
  return groups.flatMap((g) => g.devices ?? []);
}
