import type { Bridge } from "../../bridge/bridge";
import { errorText } from "../../base/errors";
import { NO_SERVICE_TEXT } from "../../i18n/program";
import type { AppApi } from "../../shell/appapi";

// Every help-desk call goes through the program, which adds the bearer: the
// organisation's token for the technician, the session's token for the
// customer. The page never holds either.
export class SupportClient {
  constructor(private readonly bridge: Bridge) {}

  http(method: "GET" | "POST", path: string, body?: unknown): Promise<unknown> {
    const full = `/v1/support/${path}`;
    return this.bridge.invoke<unknown>("support_http", body === undefined ? { method, path: full } : { method, path: full, body });
  }
}

// The help desk through the program; null outside it.
export function supportClient(api: AppApi): SupportClient | null {
  return api.bridge ? new SupportClient(api.bridge) : null;
}

// The program's error text is "{status} {message}"; 0 means no reply.
export function splitError(e: unknown): { status: number; message: string } {
  const text = errorText(e);
  const m = /^(\d{1,3}) (.*)$/s.exec(text);
  return m ? { status: Number(m[1]), message: m[2] ?? "" } : { status: 0, message: text };
}

export function isNoService(e: unknown): boolean {
  const { status, message } = splitError(e);
  return status === 0 && message === NO_SERVICE_TEXT;
}

export interface Technician {
  id: string;
  name: string;
  link?: string;
  open?: number;
}
export interface DeskStats {
  waiting: number;
  inProgress: number;
  ended: number;
  cancelled: number;
  rated: number;
  averageRating: number | null;
}
export interface Invite {
  code: string;
  createdAt: number;
}
export interface Note {
  by: string;
  text: string;
  at?: number;
}
export interface Elevation {
  state: "asked" | "granted" | "denied";
  reason: string;
}
// One step in a request's life, numbered across the desk so that a reader
// asks only for what came after the last one it saw.
export interface DeskEvent {
  seq: number;
  at: number;
  kind: string;
  by: string;
  text?: string;
}
export interface CustomerRequest {
  id: string;
  status: string;
  problem: string;
  technician: string | null;
  rating: number | null;
  elevation: Elevation | null;
  summary: string | null;
}
export interface DeskRequest extends CustomerRequest {
  customer: string;
  technicianId: string | null;
  createdAt: number;
  notes: Note[];
}
export type QueueScope = "open" | "mine" | "all";
export const QUEUE_SCOPES: QueueScope[] = ["open", "mine", "all"];
