import { useEffect, useState } from "preact/hooks";
import type { Bridge } from "../../bridge/bridge";
import { accountErrorText } from "../pages/rules";
import { splitError } from "../support/service";

// Every fleet call goes through the program, which adds the organisation's
// bearer: the page never holds the token.
export function fleetHttp<T>(bridge: Bridge, method: "GET" | "POST", path: string, body?: unknown): Promise<T> {
  const full = `/v1/fleet/${path}`;
  return bridge.invoke<T>("fleet_http", body === undefined ? { method, path: full } : { method, path: full, body });
}

// A file piece is sent as its bytes; the program puts them as they are.
export function putPiece(bridge: Bridge, blob: string, size: number, offset: number, piece: Uint8Array): Promise<{ received?: number }> {
  return bridge.invoke("fleet_http", {
    method: "PUT",
    path: `/v1/fleet/blobs/${encodeURIComponent(blob)}?size=${size}&offset=${offset}`,
    body: Array.from(piece),
  });
}

// A failed call as the user reads it (status 0 is no answer at all).
export function fleetErrorText(e: unknown): string {
  const { status, message } = splitError(e);
  return accountErrorText(status === 0 ? null : status, message);
}

// Small enough that one piece stays a modest command message.
export const PIECE_BYTES = 64 * 1024;

// Sends a file in pieces; `progress` hears the bytes the service holds.
export async function uploadInPieces(bridge: Bridge, blob: string, data: Uint8Array, progress: (n: number) => void): Promise<void> {
  let offset = 0;
  do {
    const piece = data.subarray(offset, Math.min(offset + PIECE_BYTES, data.length));
    const r = await putPiece(bridge, blob, data.length, offset, piece);
    offset += piece.length;
    progress(typeof r?.received === "number" ? r.received : offset);
  } while (offset < data.length);
}

export interface Person { id: string; name: string; role: string }
export interface Me extends Person { org?: { id: string; name: string } }
export interface FleetDevice { id: number; name: string; os: string; group: string; online: boolean; osUpdate: string }
export interface GroupPolicy { approveScripts: boolean; osUpdates: string }
export interface Group { id: string; name: string; policy: GroupPolicy; devices: FleetDevice[] }
export interface Team { id: string; name: string; members: string[] }
export interface EnrolToken { id: string; token: string; group: string; expiresAt: number; used: boolean }
export interface Job { id: string; device: number; deviceName: string; name: string; script: string; status: string; output: string; exitCode: number | null }
export interface Push { id: string; name: string; dest: string; device: number; size: number; received: number; status: string; sha256?: string }
export interface Alert { id: string; rule: string; device: number; deviceName: string; message: string; open: boolean; raisedAt: number; closedAt?: number }
export interface AlertRule { id: string; name: string; kind: string; pattern: string }
export interface AuditEntry { seq: number; ts: number; actor: string; action: string; target: string; prev: string; hash: string }
export interface AuditCheck { ok: boolean; entries: number; brokenAt?: number }
export interface AuditExport { format: string; filename: string; entries: number; content: string }

// A list read from one fleet path, kept when a reload fails.
export function useFleet<T>(bridge: Bridge, path: string, everyMs = 0): { value: T | null; error: string | null; reload: () => Promise<void> } {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = async () => {
    try {
      setValue(await fleetHttp<T>(bridge, "GET", path));
      setError(null);
    } catch (e) {
      setError(fleetErrorText(e));
    }
  };
  useEffect(() => {
    void reload();
    if (!everyMs) return;
    const timer = setInterval(() => void reload(), everyMs);
    return () => clearInterval(timer);
  }, [bridge, path, everyMs]);
  return { value, error, reload };
}


// One change at a time: its failure is shown in place, its success clears it.
export function useAction(): { error: string | null; busy: boolean; run: <T>(call: () => Promise<T>) => Promise<T | undefined> } {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async <T,>(call: () => Promise<T>): Promise<T | undefined> => {
    setBusy(true);
    try {
      const v = await call();
      setError(null);
      return v;
    } catch (e) {
      setError(fleetErrorText(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  return { error, busy, run };
}

export function allDevices(groups: Group[]): FleetDevice[] {
  return groups.flatMap((g) => g.devices ?? []);
}
