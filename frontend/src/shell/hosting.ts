import { createStore } from "../base/store";
import type { StringKey } from "../i18n/strings";

export const HOST_STATUS_MS = 3_000;
// While the rendezvous service is not answering yet.
export const HOST_STATUS_WAITING_MS = 500;

// `host_status` as the program answers it.
export interface HostStatus {
  hosting: boolean;
  inputInjection?: boolean;
  screenCapturePermitted?: boolean;
  // "on", "off" (TR_RDV=off), "unavailable" (no answer at start, none this
  // run), "unreachable" (the host loop's last exchange failed; it retries).
  remote?: string;
  screenSource?: boolean;
  // While this program does not host: the program's words for another
  // program of this computer that does ("This computer is already hosted by
  // the host service (process 4242)."), else null.
  hostedElsewhere?: string | null;
  // While `remote` is "unreachable": what the last attempt to reach the
  // service met, in the program's words, with " Details: " and the
  // library's text after them; null before one has ended.
  remoteError?: string | null;
}

// The last `host_status` any view of this page read: the sidebar's status
// line and Settings › Allow remote access show one state, not each its own
// poll of it.
export const lastHostStatus = createStore<HostStatus | null>(null);

// Who hosts this computer in place of this program, read from the program's
// words; null when they are not of that shape.
export function hostedElsewhere(h: HostStatus | null): { by: string; pid: string | null } | null {
  const m = /^This computer is already hosted by (.+?)(?: \(process (\d+)\))?\.$/.exec(h?.hostedElsewhere ?? "");
  return m ? { by: m[1]!, pid: m[2] ?? null } : null;
}

export type StatusTone = "ready" | "warn" | "error" | "demo";

// What the status line says: "Ready for connections" only while hosting is
// on and the rendezvous service answers.
export function hostingStatus(h: HostStatus | null): { key: StringKey; tone: StatusTone } | null {
  if (!h) return null;
  if (h.remote === "off") return { key: "status.remoteOff", tone: "warn" };
  if (h.remote === "unavailable") return { key: "status.rdvUnavailable", tone: "error" };
  if (!h.hosting && h.hostedElsewhere) return { key: "status.hostedElsewhere", tone: "ready" };
  if (!h.hosting) return { key: "status.notHosting", tone: "warn" };
  if (h.remote === "unreachable") return { key: "status.rdvRetrying", tone: "error" };
  return { key: "status.ready", tone: "ready" };
}
