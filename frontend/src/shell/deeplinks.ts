// Pairing links: the newest queued link at start, then each "pairing://open".

export const PENDING_KEY = "tovak.pairing.pending";

export interface PairingTarget {
  deviceId: string;
  code: string;
  relay?: string;
  server?: string;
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
  if (typeof relay === "string" && relay !== "") t.relay = relay;
  if (typeof server === "string" && server !== "") t.server = server;
  return t;
}

// Reads a "tovak:" link with id and code, a JSON object with device_id or
// deviceId and code, or free text: an ID of digits, blanks or dashes, a
// separator, and a code. Anything else does not read (null).
export function readPairingText(input: string): PairingTarget | null {
  const text = input.trim();
  if (text === "") return null;
  if (/^tovak:/i.test(text)) {
    let url: URL;
    try { url = new URL(text); } catch { return null; }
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
  const m = /^(\d[\d -]{7,}?)\s*[ |,;\n]\s*([A-Za-z0-9]{3}[ _-]?[A-Za-z0-9]{3})$/.exec(text);
  return m ? target(m[1], m[2], undefined, undefined) : null;
}
