// What a page shows is decided from its URL query alone, before anything loads.
import type { Text } from "../i18n/i18n";

export type WindowKind =
  { kind: "viewer"; session: string; display: string } | { kind: "badViewer" } | { kind: "mobile" } | { kind: "desktop" };

// `name`: whom the person at this computer speaks as, given by the program in
// the page's address ("n"), so that no call that can fail or wait stands
// between the page and it.
export type CollabKind = { kind: "collab"; mode: "overlay" | "bubble"; session: string; name: string } | { kind: "collabMissing" };
export const COLLAB_DEFAULT_NAME = "This computer";

export const BAD_VIEWER_TEXT = {
  en: "This window was opened without a session.",
  zh: "此窗口打开时没有会话。",
} satisfies Text;
export const COLLAB_MISSING_TEXT = "collab: missing ?collab=overlay|bubble&s=<session>";

const ID_RE = /^[A-Za-z0-9_-]{1,128}$/;
const PHONE_RE = /iPhone|iPad|iPod|Android/;

export function isValidSessionPart(value: string | null): value is string {
  return value !== null && ID_RE.test(value);
}

// `screen=viewer` (the program's own viewer windows) and `window=viewer-…` (the
// bridge's window label) both ask for a viewer. The label alone cannot be split
// into session and display (both may hold "-"), so both come from the query.
export function decideWindow(search: string, userAgent: string): WindowKind {
  const q = new URLSearchParams(search);
  const screen = q.get("screen");
  const win = q.get("window");
  if (screen === "viewer" || (win !== null && win.startsWith("viewer-"))) {
    const session = q.get("session");
    const display = q.get("display");
    if (isValidSessionPart(session) && isValidSessionPart(display)) {
      return { kind: "viewer", session, display };
    }
    return { kind: "badViewer" };
  }
  const mobile = q.get("mobile");
  if (mobile === "1" || (mobile !== "0" && PHONE_RE.test(userAgent))) return { kind: "mobile" };
  return { kind: "desktop" };
}

export function decideCollab(search: string): CollabKind {
  const q = new URLSearchParams(search);
  const mode = q.get("collab");
  const session = q.get("s");
  if ((mode === "overlay" || mode === "bubble") && isValidSessionPart(session)) {
    return { kind: "collab", mode, session, name: q.get("n") || COLLAB_DEFAULT_NAME };
  }
  return { kind: "collabMissing" };
}
