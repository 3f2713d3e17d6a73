import type { Bridge } from "../../bridge/bridge";
import { errorMessage } from "../pages/common";

// Every help-desk call goes through the program, which adds the bearer: the
// organisation's token for the technician, the session's token for the
// customer. The page never holds either.
export function supportHttp(bridge: Bridge, method: "GET" | "POST", path: string, body?: unknown): Promise<unknown> {
  return bridge.invoke<unknown>("support_http", body === undefined ? { method, path: `/v1/support/${path}` } : { method, path: `/v1/support/${path}`, body });
}

// The program's error text is "{status} {message}"; 0 means no reply.
export function splitError(e: unknown): { status: number; message: string } {
  const text = errorMessage(e);
  const m = /^(\d{1,3}) (.*)$/s.exec(text);
  return m ? { status: Number(m[1]), message: m[2] ?? "" } : { status: 0, message: text };
}

export interface Technician { id: string; name: string; link?: string; open?: number }
export interface DeskStats { waiting: number; inProgress: number; ended: number; cancelled: number; rated: number; averageRating: number | null }
export interface Invite { code: string; createdAt: number }
export interface Note { by: string; text: string; at?: number }
export interface Elevation { state: "asked" | "granted" | "denied"; reason: string }
// One step in a request's life, numbered across the desk so that a reader
// asks only for what came after the last one it saw.
export interface DeskEvent { seq: number; at: number; kind: string; by: string; text?: string }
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
