import type { StringKey } from "../i18n/strings";

export const HOST_STATUS_MS = 3_000;

// `host_status` as the program answers it.
export interface HostStatus {
  hosting: boolean;
  inputInjection?: boolean;
  screenCapturePermitted?: boolean;
  // "on", "off" (TR_RDV=off), "unavailable" (no answer at start, none this
  // run), "unreachable" (the host loop's last exchange failed; it retries).
  remote?: string;
  screenSource?: boolean;
}

export type StatusTone = "ready" | "warn" | "error" | "demo";

// What the status line says: "Ready for connections" only while hosting is
// on and the rendezvous service answers.
export function hostingStatus(h: HostStatus | null): { key: StringKey; tone: StatusTone } | null {
  if (!h) return null;
  if (h.remote === "off") return { key: "status.remoteOff", tone: "warn" };
  if (h.remote === "unavailable") return { key: "status.rdvUnavailable", tone: "error" };
  if (!h.hosting) return { key: "status.notHosting", tone: "warn" };
  if (h.remote === "unreachable") return { key: "status.rdvRetrying", tone: "error" };
  return { key: "status.ready", tone: "ready" };
}
