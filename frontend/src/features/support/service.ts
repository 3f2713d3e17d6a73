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

export interface Technician { id: string; name: string }
export interface DeskRequest {
  id: string;
  customer: string;
  problem: string;
  status: string;
  technician: string | null;
  notes: { by: string; text: string }[];
  rating?: number;
}
export interface CustomerRequest { id: string; status: string; problem: string; technician: string | null; rating: number | null }
