// The rules of unattended access that the page checks before it sends
// anything: the device password, the Wake-on-LAN address, the schedules.
import { hhmmOf, type Schedule } from "./client";

export type PasswordVerdict = "ok" | "short" | "long" | "simple";

export const PASSWORD_TEXTS: Record<Exclude<PasswordVerdict, "ok">, string> = {
  short: "Use at least 10 characters.",
  long: "Use at most 256 characters.",
  simple: "Mix at least two of: letters, digits, symbols.",
};

// The character classes of the program's password rule: ASCII digits only;
// letters are ASCII letters or alphabetic characters from U+00AA on; a symbol
// is anything else except such letters and other number characters (a
// superscript two belongs to no class).
function charClass(c: string): "letter" | "digit" | "symbol" | null {
  if (/[A-Za-z]/.test(c)) return "letter";
  if (/[0-9]/.test(c)) return "digit";
  const cp = c.codePointAt(0) ?? 0;
  if (cp >= 0xaa && /\p{Alphabetic}/u.test(c)) return "letter";
  if (cp >= 0xb2 && /\p{N}/u.test(c)) return null;
  return "symbol";
}

// A device password is tested here before it is sent to the program.
export function passwordStrength(password: string): PasswordVerdict {
  const chars = [...password];
  if (chars.length < 10) return "short";
  if (chars.length > 256) return "long";
  const kinds = new Set(chars.map(charClass).filter((k) => k !== null));
  if (kinds.size < 2 || new Set(chars).size < 4) return "simple";
  return "ok";
}

// A Wake-on-LAN address: 12 hex digits once ":", "." and "-" are gone, not all
// zero and not a group address; written as six pairs joined by ":".
export function normaliseMac(input: string): string | null {
  const hex = input.trim().replace(/[:.-]/g, "");
  if (!/^[0-9a-fA-F]{12}$/.test(hex)) return null;
  if (/^0+$/.test(hex)) return null;
  if (parseInt(hex.slice(0, 2), 16) & 1) return null;
  return hex.toLowerCase().match(/../g)!.join(":");
}

export const DAY_NAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"] as const;

// "Mon–Fri 09:00–17:00", "Mon, Wed, Sat–Sun": three or more days in a row
// collapse to first–last; two in a row stay a list.
export function scheduleText(s: Schedule): string {
  const parts: string[] = [];
  let i = 0;
  while (i < 7) {
    if (!(s.days & (1 << i))) {
      i++;
      continue;
    }
    let j = i;
    while (j + 1 < 7 && s.days & (1 << (j + 1))) j++;
    if (j - i >= 2) parts.push(`${DAY_NAMES[i]}–${DAY_NAMES[j]}`);
    else for (let k = i; k <= j; k++) parts.push(DAY_NAMES[k]!);
    i = j + 1;
  }
  const days = parts.join(", ");
  if (s.startMin === s.endMin) return days;
  return `${days} ${hhmmOf(s.startMin)}–${hhmmOf(s.endMin)}`;
}

// The program refuses a configuration one line a bad field, each starting
// with the field ("trusted[1].deviceId: …", "blocked[0]: …"), so that the
// page can show each beside its entry: keyed "trusted[1]", "blocked[0]",
// "approvers[2]"; the lines of no entry stay together in `rest`.
export function fieldProblems(text: string): { fields: Record<string, string>; rest: string } {
  const fields: Record<string, string> = {};
  const rest: string[] = [];
  for (const line of text.split("\n")) {
    const m = /^((?:trusted|blocked|approvers)\[\d+\])(?:\.deviceId)?: (.+)$/.exec(line.trim());
    if (m) fields[m[1]!] = fields[m[1]!] ? `${fields[m[1]!]} ${m[2]!}` : m[2]!;
    else if (line.trim() !== "") rest.push(line.trim());
  }
  return { fields, rest: rest.join("\n") };
}
