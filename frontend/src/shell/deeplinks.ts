// Pairing links: the newest queued link at start, then each "pairing://open".

import { groupDeviceId } from "../engine/facade";
import { T, TextError } from "../i18n/i18n";

const INVITE_TEXTS = {
  noId: T("The invite link has no valid device ID.", "邀请链接中没有有效的设备 ID。"),
  badToken: T("The invite link's token is not valid.", "邀请链接的令牌无效。"),
  badMode: T("The invite link's mode must be view or collaborate.", "邀请链接的模式必须是 view 或 collaborate。"),
};

export const PENDING_KEY = "tovak.pairing.pending";

// A link may name a relay or a server. Applying that silently would let a
// clicked link send the whole connection through a stranger's machine, so the
// reader keeps only the ID and code and reports what it left out; the page
// names the ignored addresses to the user.
export interface PairingTarget {
  deviceId: string;
  code: string;
  ignored?: string[];
}

// Of the links queued before the page listened, only the newest counts.
export function newestLink(queued: unknown): string | null {
  if (!Array.isArray(queued)) return null;
  for (let i = queued.length - 1; i >= 0; i--) {
    const v: unknown = queued[i];
    if (typeof v === "string" && v !== "") return v;
  }
  return null;
}

const CODE_TEXT = /^([A-Za-z0-9]{3})[ _-]?([A-Za-z0-9]{3})$/;

function normaliseId(raw: string): string | null {
  const digits = raw.replace(/[\s-]/g, "");
  return /^\d{9}$/.test(digits) ? digits : null;
}

function normaliseCode(raw: string): string | null {
  const m = CODE_TEXT.exec(raw.trim());
  return m ? `${m[1]!.toUpperCase()}-${m[2]!.toUpperCase()}` : null;
}

function target(id: unknown, code: unknown, relay: unknown, server: unknown): PairingTarget | null {
  if (typeof id !== "string" || typeof code !== "string") return null;
  const deviceId = normaliseId(id);
  const c = normaliseCode(code);
  if (!deviceId || !c) return null;
  const t: PairingTarget = { deviceId, code: c };
  const ignored = [relay, server].filter((v): v is string => typeof v === "string" && v !== "");
  if (ignored.length) t.ignored = ignored;
  return t;
}

// What "Copy ID and code" puts on the clipboard: three lines, the ID grouped
// in threes. The reader below takes it back as it is.
export function identityCopyText(deviceId: string, code: string): string {
  return `Tovak Remote\nID: ${groupDeviceId(deviceId)}\nCode: ${code}`;
}

// The program's own copy (above), labels and all, on three lines or fewer.
const COPY_TEXT = /^(?:Tovak Remote\s+)?ID:\s*(\d[\d -]{7,}?)\s+Code:\s*([A-Za-z0-9]{3}[ _-]?[A-Za-z0-9]{3})$/i;

// Reads a "tovak:" link with id and code, a JSON object with device_id or
// deviceId and code, this program's own copy of its ID and code, or free
// text: an ID of digits, blanks or dashes, a separator, and a code. Anything
// else does not read (null).
export function readPairingText(input: string): PairingTarget | null {
  const text = input.trim();
  if (text === "") return null;
  if (/^tovak:/i.test(text)) {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      return null;
    }
    const p = url.searchParams;
    return target(p.get("id"), p.get("code"), p.get("relay"), p.get("server"));
  }
  if (text.startsWith("{")) {
    try {
      const o = JSON.parse(text) as Record<string, unknown>;
      return target(o.device_id ?? o.deviceId, o.code, o.relay, o.server);
    } catch {
      return null;
    }
  }
  const m = COPY_TEXT.exec(text) ?? /^(\d[\d -]{7,}?)\s*[ |,;\n]\s*([A-Za-z0-9]{3}[ _-]?[A-Za-z0-9]{3})$/.exec(text);
  return m ? target(m[1], m[2], undefined, undefined) : null;
}

export type InviteMode = "view" | "collaborate";

export interface InviteLink {
  deviceId: string;
  invite: string;
  mode: InviteMode;
}

const INVITE_TOKEN = /^[0-9a-fA-F]+\.[0-9a-fA-F]+$/;

// "tovak://join?id=…&invite=…&mode=…" (host or path "join"). Null when the text
// is not an invite link at all; an Error when it is one but a field is bad.
export function readInviteLink(input: string): InviteLink | Error | null {
  const text = input.trim();
  if (!/^tovak:/i.test(text)) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const where = (url.hostname || url.pathname.replace(/^\/+/, "")).toLowerCase();
  if (where !== "join" && url.pathname.replace(/^\/+/, "").toLowerCase() !== "join") return null;
  const p = url.searchParams;
  const deviceId = normaliseId(p.get("id") ?? "");
  if (!deviceId) return new TextError(INVITE_TEXTS.noId);
  const invite = p.get("invite") ?? "";
  if (invite.length > 2048 || !INVITE_TOKEN.test(invite)) return new TextError(INVITE_TEXTS.badToken);
  const mode = p.get("mode");
  if (mode !== "view" && mode !== "collaborate") return new TextError(INVITE_TEXTS.badMode);
  return { deviceId, invite, mode };
}
