// The rules of unattended access that the page checks before it sends
// anything: the device password, the Wake-on-LAN address, the schedules.
import type { Locale, Text } from "../../i18n/i18n";
import { readDeviceId } from "../../engine/facade";
import { hhmmOf, type FullConfig, type Schedule, type UnattendedStatus } from "./client";

export type PasswordVerdict = "ok" | "short" | "long" | "simple";

export const PASSWORD_TEXTS: Record<Exclude<PasswordVerdict, "ok">, Text> = {
  short: { en: "Use at least 10 characters.", zh: "请至少使用 10 个字符。" },
  long: { en: "Use at most 256 characters.", zh: "最多使用 256 个字符。" },
  simple: { en: "Mix at least two of: letters, digits, symbols.", zh: "请至少混用以下两类：字母、数字、符号。" },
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

// Monday first, as the schedule's day bits are.
export const DAY_NAMES: Record<Locale, readonly string[]> = {
  en: ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"],
  zh: ["周一", "周二", "周三", "周四", "周五", "周六", "周日"],
};

// "Mon–Fri 09:00–17:00", "Mon, Wed, Sat–Sun" ("周一–周五 09:00–17:00",
// "周一、周三、周六–周日"): three or more days in a row collapse to
// first–last; two in a row stay a list.
export function scheduleText(s: Schedule, locale: Locale = "en"): string {
  const names = DAY_NAMES[locale];
  const parts: string[] = [];
  let i = 0;
  while (i < 7) {
    if (!(s.days & (1 << i))) {
      i++;
      continue;
    }
    let j = i;
    while (j + 1 < 7 && s.days & (1 << (j + 1))) j++;
    if (j - i >= 2) parts.push(`${names[i]}–${names[j]}`);
    else for (let k = i; k <= j; k++) parts.push(names[k]!);
    i = j + 1;
  }
  const days = parts.join(locale === "zh" ? "、" : ", ");
  if (s.startMin === s.endMin) return days;
  return `${days} ${hhmmOf(s.startMin)}–${hhmmOf(s.endMin)}`;
}

// The device IDs of a draft, checked before it is saved: the program keeps
// any text it is given, so the page is where an ID that is not one is caught
// (one written into the file by hand comes back to here). Each is read as a
// typed ID is, a grouped one kept as its digits; `problems` keys the entries
// that are not IDs as the program's refusals are keyed ("trusted[0]"), each
// with `badId`.
export function checkedDeviceIds<T extends Pick<FullConfig, "trusted" | "blocked" | "approvers">>(
  draft: T,
  badId: string,
): { config: T; problems: Record<string, string> } {
  const problems: Record<string, string> = {};
  const read = (id: string, key: string) => {
    const digits = readDeviceId(id);
    if (digits === null) problems[key] = badId;
    return digits ?? id;
  };
  const config = {
    ...draft,
    trusted: draft.trusted.map((d, i) => ({ ...d, deviceId: read(d.deviceId, `trusted[${i}]`) })),
    blocked: draft.blocked.map((id, i) => read(id, `blocked[${i}]`)),
    approvers: draft.approvers.map((a, i) => ({ ...a, deviceId: read(a.deviceId, `approvers[${i}]`) })),
  };
  return { config, problems };
}

// A program's refusal of a configuration, one line a problem; a line that
// starts with an entry's field ("trusted[1].deviceId: …", "blocked[0]: …",
// as an older program refused device IDs) is shown beside that entry, keyed
// "trusted[1]", "blocked[0]", "approvers[2]"; the lines of no entry stay
// together in `rest`.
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

export const KEY_STORE_TEXTS = {
  keyring: {
    en: "Keys are kept in this computer's keyring (Secret Service).",
    zh: "密钥保存在本电脑的密钥环（Secret Service）中。",
  },
  file: {
    en: "No keyring is running, so keys are kept in the owner-only file {path}.",
    zh: "没有正在运行的密钥环，因此密钥保存在仅限所有者访问的文件 {path} 中。",
  },
  fileNoPath: {
    en: "No keyring is running, so keys are kept in an owner-only file.",
    zh: "没有正在运行的密钥环，因此密钥保存在一个仅限所有者访问的文件中。",
  },
} satisfies Record<string, Text>;

// Where the program says keys are kept, in words; null for anything else
// (an older program's free text is not shown raw).
export function keyStoreText(s: Pick<UnattendedStatus, "keyStore" | "keyFile">): { text: Text; path?: string } | null {
  if (s.keyStore === "keyring") return { text: KEY_STORE_TEXTS.keyring };
  if (s.keyStore !== "file") return null;
  return typeof s.keyFile === "string" && s.keyFile !== ""
    ? { text: KEY_STORE_TEXTS.file, path: s.keyFile }
    : { text: KEY_STORE_TEXTS.fileNoPath };
}
