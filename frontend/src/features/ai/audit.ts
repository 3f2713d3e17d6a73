// Audit reports: built here from a recording's timeline, flagged by rules,
// sealed and stored by the program (audit_seal), and checked here again when
// shown: the hash chain is recomputed exactly as the program computes it.
import { T, type Text } from "../../i18n/i18n";

export interface AuditFlag {
  category: string;
  severity: string;
  rule: string;
  by: string;
}
export interface AuditEntry {
  at: number;
  source: string;
  kind: string;
  text: string;
  actor?: string;
  flags: AuditFlag[];
}
export interface AuditNarrative {
  text: string;
  model: string;
  ms: number;
  requestId: string | null;
}
export interface AuditReport {
  version: number;
  sessionId: string;
  recordingId: string | null;
  deviceId: string;
  deviceName: string;
  os: string;
  operator: string;
  startedAt: number;
  endedAt: number;
  generatedAt: number;
  locale: string;
  tzOffsetMin: number;
  narrative: AuditNarrative | null;
  entries: AuditEntry[];
  chain: string[];
  digest: string;
}

export interface Marker {
  atMs: number;
  kind: string;
  label: string;
}
export interface RecordingInfo {
  id: string;
  sessionId?: string;
  deviceId?: string;
  deviceName?: string;
  startedAt?: number;
  durationMs?: number;
}

// What the program found of a recording's stored report when it listed it
// (`audit` of record_list and record_meta; null without a report).
export interface StoredAudit {
  state?: string;
  problem?: string | null;
}

// The chip a listed recording shows: sealed only while every check of the
// stored report holds; a report that fails a check, or whose check the
// program did not report, shows the failure.
// A failure's problem is the program's own text, or one of ours.
export type AuditChip = { kind: "sealed" } | { kind: "unsigned" } | { kind: "failed"; problem: string | Text } | null;

export const CHIP_TEXTS = {
  doesNotHold: T("the report does not hold", "报告不成立"),
  unsaid: T("the program did not say whether the report holds", "程序没有说明报告是否成立"),
};

export function auditChip(ai: readonly string[] | undefined, audit: StoredAudit | null | undefined): AuditChip {
  if (audit?.state === "verified") return { kind: "sealed" };
  if (audit?.state === "unsigned") return { kind: "unsigned" };
  if (audit?.state === "failed") return { kind: "failed", problem: audit.problem || CHIP_TEXTS.doesNotHold };
  if (!audit && !ai?.includes("audit")) return null;
  return { kind: "failed", problem: CHIP_TEXTS.unsaid };
}

export const REPORT_VERSION = 1;

// The categories a rule may raise, most serious first.
export const CATEGORIES = ["elevation", "massDelete", "credential", "security", "exfil", "agent", "policy"] as const;
export type Category = (typeof CATEGORIES)[number];
export type Severity = "high" | "medium" | "low";

interface Rule {
  category: Category;
  severity: Severity;
  rule: string;
  test: (e: Pick<AuditEntry, "kind" | "text" | "source">) => boolean;
}

const words = (re: RegExp) => (e: Pick<AuditEntry, "text">) => re.test(e.text);

export const RULES: readonly Rule[] = [
  {
    category: "elevation",
    severity: "high",
    rule: "admin-elevation",
    test: words(/\b(sudo|pkexec|su -|run as administrator|root shell)\b/i),
  },
  {
    category: "massDelete",
    severity: "high",
    rule: "mass-delete",
    test: words(/\brm -r|\bdeleted? (all|\d{2,}) (files|items)|\bmass delete/i),
  },
  {
    category: "credential",
    severity: "high",
    rule: "credential-access",
    test: words(/\b(password|passwd|credential|keychain|keyring|private key|api key|token)s?\b/i),
  },
  {
    category: "security",
    severity: "medium",
    rule: "security-settings",
    test: words(/\b(firewall|antivirus|selinux|apparmor|security settings?|ufw)\b/i),
  },
  { category: "exfil", severity: "medium", rule: "file-out", test: (e) => e.kind === "fileTransfer" },
  { category: "exfil", severity: "low", rule: "clipboard-out", test: (e) => e.kind === "clipboard" },
  { category: "agent", severity: "medium", rule: "ai-agent-action", test: (e) => e.kind === "aiAction" || e.source === "agent" },
  { category: "policy", severity: "low", rule: "required-recording", test: (e) => e.kind === "mandatory" },
];

export function classify(e: Pick<AuditEntry, "kind" | "text" | "source">): AuditFlag[] {
  return RULES.filter((r) => r.test(e)).map((r) => ({ category: r.category, severity: r.severity, rule: r.rule, by: "rules" }));
}

const SOURCE_OF_KIND: Record<string, string> = {
  connect: "session",
  disconnect: "session",
  reconnect: "session",
  fileTransfer: "file",
  clipboard: "clipboard",
  aiAction: "agent",
  screenshot: "recording",
  note: "chat",
  mandatory: "recording",
};

// A report of one recording from its timeline; the program sorts, chains and
// stores it when it is sealed.
export function buildReport(
  r: RecordingInfo,
  markers: readonly Marker[],
  opts: { locale: string; now: number; tzOffsetMin: number; operator?: string },
): AuditReport {
  const startedAt = r.startedAt ?? 0;
  const entries = markers.map((m) => {
    const e = { at: startedAt + m.atMs, source: SOURCE_OF_KIND[m.kind] ?? "session", kind: m.kind, text: m.label };
    return { ...e, flags: classify(e) };
  });
  return {
    version: REPORT_VERSION,
    sessionId: r.sessionId ?? "",
    recordingId: r.id,
    deviceId: r.deviceId ?? "",
    deviceName: r.deviceName ?? "",
    os: "",
    operator: opts.operator ?? "",
    startedAt,
    endedAt: startedAt + (r.durationMs ?? 0),
    generatedAt: opts.now,
    locale: opts.locale,
    tzOffsetMin: opts.tzOffsetMin,
    narrative: null,
    entries,
    chain: [],
    digest: "",
  };
}

// The chain's fixed label: 21 characters and a zero byte, as the program has it.
const CHAIN_LABEL = new Uint8Array([...new TextEncoder().encode("tovak-remove audit v1"), 0]);

// The program's canonical JSON of one entry and of the narrative. Keys in
// this order; JSON.stringify escapes strings the same way the program does.
export function entryJson(e: AuditEntry): string {
  const flags = e.flags.map((f) => ({ category: f.category, severity: f.severity, rule: f.rule, by: f.by }));
  const base: Record<string, unknown> = { at: e.at, source: e.source, kind: e.kind, text: e.text };
  if (e.actor !== undefined && e.actor !== null) base.actor = e.actor;
  base.flags = flags;
  return JSON.stringify(base);
}

export function narrativeJson(n: AuditNarrative | null): string {
  return n ? JSON.stringify({ text: n.text, model: n.model, ms: n.ms, requestId: n.requestId ?? null }) : "null";
}

export function headerJson(
  r: Pick<AuditReport, "sessionId" | "recordingId" | "deviceId" | "deviceName" | "startedAt" | "endedAt">,
): string {
  return JSON.stringify([r.sessionId, r.recordingId ?? null, r.deviceId, r.deviceName, r.startedAt, r.endedAt]);
}

const enc = new TextEncoder();
const hex = (b: ArrayBuffer) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, "0")).join("");

async function sha(subtle: SubtleCrypto, a: Uint8Array, b: string): Promise<ArrayBuffer> {
  const tail = enc.encode(b);
  const buf = new Uint8Array(a.length + tail.length);
  buf.set(a);
  buf.set(tail, a.length);
  return subtle.digest("SHA-256", buf);
}

export async function computeChain(subtle: SubtleCrypto, r: AuditReport): Promise<{ chain: string[]; digest: string }> {
  let h = new Uint8Array(await sha(subtle, CHAIN_LABEL, headerJson(r)));
  const chain: string[] = [];
  for (const e of r.entries) {
    const next = await sha(subtle, h, entryJson(e));
    chain.push(hex(next));
    h = new Uint8Array(next);
  }
  return { chain, digest: hex(await sha(subtle, h, narrativeJson(r.narrative))) };
}

export type Verdict = { intact: true } | { intact: false; firstBad: number | null };

// Intact when the stored chain and digest are what the entries, in the order
// the report holds them, hash to. firstBad: the first entry whose link
// differs (null when only the digest, that is the narrative, differs).
export async function verifyReport(subtle: SubtleCrypto, r: AuditReport): Promise<Verdict> {
  const c = await computeChain(subtle, r);
  const n = Math.max(c.chain.length, r.chain.length);
  for (let i = 0; i < n; i++) if (c.chain[i] !== r.chain[i]) return { intact: false, firstBad: i };
  return c.digest === r.digest ? { intact: true } : { intact: false, firstBad: null };
}

export function highestSeverity(flags: readonly AuditFlag[]): Severity | null {
  for (const s of ["high", "medium", "low"] as const) if (flags.some((f) => f.severity === s)) return s;
  return null;
}

// The name a report's PDF is offered under: the device and when its session
// started, as the report's own clock reads it ("Audit Desk 2026-12-15 10.14.26.pdf").
export function auditFileName(report: Pick<AuditReport, "deviceName" | "startedAt" | "tzOffsetMin">): string {
  const local = new Date(report.startedAt + report.tzOffsetMin * 60_000);
  const two = (n: number) => String(n).padStart(2, "0");
  const day = `${local.getUTCFullYear()}-${two(local.getUTCMonth() + 1)}-${two(local.getUTCDate())}`;
  const time = `${two(local.getUTCHours())}.${two(local.getUTCMinutes())}.${two(local.getUTCSeconds())}`;
  return `Audit ${report.deviceName || "Session"} ${day} ${time}.pdf`;
}
