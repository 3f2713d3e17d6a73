import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { ShellClient } from "../../shell/client";
import { useApp } from "../../ui/hooks";
import { ErrorLine, Page } from "../../ui/kit";
import { RecordingsClient } from "../recordings/client";
import { AuditClient } from "./client";
import {
  auditChip,
  auditFileName,
  buildReport,
  highestSeverity,
  verifyReport,
  type AuditChip,
  type AuditReport,
  type RecordingInfo,
  type StoredAudit,
  type Verdict,
} from "./audit";
import { readTimeline, type TimelineSession } from "./timeline";
import "./ai.css";
import { dateTimeIn, dateTimeText } from "../../i18n/dates";

export const AI_TEXTS = {
  aiTitle: { en: "Tovak AI", zh: "Tovak AI" },
  aiBody: { en: "Session summaries and audit reports of your sessions.", zh: "会话摘要与审计报告。" },
  summaries: { en: "Session summaries", zh: "会话摘要" },
  aiNone: { en: "No session summaries yet.", zh: "尚无会话摘要。" },
  // A session kept before the other computer's name was known.
  unnamed: { en: "Unnamed computer", zh: "未命名的电脑" },
  events: { en: "{n} events", zh: "{n} 个事件" },
  noSummary: { en: "No summary was made for this session.", zh: "此会话没有摘要。" },
  audit: { en: "Audit reports", zh: "审计报告" },
  auditIntro: {
    en: "An audit report lists what happened in a recorded session, flags sensitive operations and is sealed with a hash chain.",
    zh: "审计报告列出录制会话中发生的事情，标记敏感操作，并以哈希链密封。",
  },
  noRecordings: { en: "No recordings to report on.", zh: "没有可生成报告的录制。" },
  make: { en: "Make audit report", zh: "生成审计报告" },
  show: { en: "Show report", zh: "查看报告" },
  sealed: { en: "sealed", zh: "已密封" },
  unsigned: { en: "sealed, not signed", zh: "已密封，未签名" },
  checkFailed: { en: "check failed: {problem}", zh: "检查失败：{problem}" },
  intact: { en: "Integrity verified: every entry matches the sealed hash chain.", zh: "完整性已验证：每条记录都与密封的哈希链一致。" },
  altered: {
    en: "Integrity check failed: entry {n} does not match the sealed hash chain.",
    zh: "完整性检查失败：第 {n} 条记录与密封的哈希链不一致。",
  },
  alteredDigest: {
    en: "Integrity check failed: the summary does not match the sealed digest.",
    zh: "完整性检查失败：摘要与密封的摘要值不一致。",
  },
  exportPdf: { en: "Export PDF", zh: "导出 PDF" },
  exported: { en: "Exported to {path}", zh: "已导出到 {path}" },
  printInstead: { en: "PDF export needs the desktop app; printing this view instead.", zh: "导出 PDF 需要桌面应用；改为打印此视图。" },
  time: { en: "Time", zh: "时间" },
  source: { en: "Source", zh: "来源" },
  what: { en: "What happened", zh: "事件" },
  flags: { en: "Flags", zh: "标记" },
  noEntries: { en: "Nothing was recorded in this session's timeline.", zh: "此会话的时间线没有记录。" },
  digest: { en: "Digest", zh: "摘要值" },
} satisfies Record<string, Text>;

type Tr = AppApi["t"];

// The flag categories as the report's reader knows them (the PDF uses the same words).
const CATEGORY_TEXTS: Record<string, Text> = {
  policy: { en: "Policy", zh: "策略" },
  agent: { en: "AI agent", zh: "AI 智能体" },
  exfil: { en: "Data out", zh: "数据外传" },
  security: { en: "Security settings", zh: "安全设置" },
  credential: { en: "Credentials", zh: "凭据" },
  massDelete: { en: "Mass delete", zh: "批量删除" },
  elevation: { en: "Admin elevation", zh: "提权" },
};

// Where an entry came from, in the words the PDF prints for it; another
// source is shown as it is.
const SOURCE_TEXTS: Record<string, Text> = {
  chat: { en: "chat", zh: "聊天" },
  file: { en: "file", zh: "文件" },
  keys: { en: "keys", zh: "按键" },
  agent: { en: "agent", zh: "智能体" },
  assist: { en: "assist", zh: "助手" },
  session: { en: "session", zh: "会话" },
  recording: { en: "recording", zh: "录制" },
  clipboard: { en: "clipboard", zh: "剪贴板" },
};

export function AiPage({ api }: { api: AppApi }) {
  const t = api.t;
  // Read at each showing: the page may be drawn before this window's storage
  // is at hand, and a session ending meanwhile adds to the timeline.
  useApp(api);
  const sessions: TimelineSession[] = readTimeline(api.storage).slice().reverse();
  // Rows of one computer begun in the same minute would read alike: they show the seconds.
  const name = (s: TimelineSession) => (s.device ? api.said(s.device) : t(AI_TEXTS.unnamed));
  const minute = (s: TimelineSession) => dateTimeText(s.startedAt, api.locale);
  const alike = (s: TimelineSession) => sessions.some((x) => x !== s && name(x) === name(s) && minute(x) === minute(s));
  return (
    <Page title={t(AI_TEXTS.aiTitle)}>
      <p class="muted">{t(AI_TEXTS.aiBody)}</p>
      <div class="card" data-testid="ai-summaries">
        <h2 class="card-title">{t(AI_TEXTS.summaries)}</h2>
        {sessions.length === 0 ? (
          <p class="muted">{t(AI_TEXTS.aiNone)}</p>
        ) : (
          <ul class="list ai-sessions">
            {sessions.map((s) => (
              <li key={s.sessionId}>
                <div class="row">
                  <span class="row-title">{name(s)}</span>
                  <span class="muted small" data-testid="ai-session-when">
                    {dateTimeText(s.startedAt, api.locale, alike(s))} · {t(AI_TEXTS.events, { n: s.events.length })}
                  </span>
                </div>
                <p class={s.summary ? "" : "muted"}>{s.summary ? s.summary.text : t(AI_TEXTS.noSummary)}</p>
              </li>
            ))}
          </ul>
        )}
      </div>
      <AuditSection api={api} t={t} />
    </Page>
  );
}

function AuditSection({ api, t }: { api: AppApi; t: Tr }) {
  const bridge = api.bridge;
  const audit = bridge ? new AuditClient(bridge) : null;
  const library = bridge ? new RecordingsClient(bridge) : null;
  const [recordings, setRecordings] = useState<(RecordingInfo & { ai?: string[]; audit?: StoredAudit | null })[] | null>(null);
  const [open, setOpen] = useState<{ report: AuditReport; verdict: Verdict } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  // A recording that cannot be read has nothing to report on.
  const load = () =>
    library?.list().then(
      (all) => setRecordings(all.filter((r) => !r.unreadable)),
      (e) => setError(errorText(e)),
    );
  useEffect(() => {
    void load();
  }, [bridge]);

  const run = async (id: string, op: () => Promise<void>) => {
    setBusy(id);
    setError(null);
    setNotice(null);
    try {
      await op();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  const show = async (recordingId: string) => {
    const report = await audit!.report(recordingId);
    if (!report) return setOpen(null);
    setOpen({ report, verdict: await verifyReport(crypto.subtle, report) });
  };
  const make = (r: RecordingInfo) =>
    run(r.id, async () => {
      const digest = await library!.aiDigest(r.id);
      const report = buildReport(r, digest.markers, { locale: api.locale, now: Date.now(), tzOffsetMin: -new Date().getTimezoneOffset() });
      await audit!.seal(report, r.id);
      await show(r.id);
      await load();
    });
  const exportPdf = (report: AuditReport) =>
    run("export", async () => {
      if (!bridge) {
        setNotice(t(AI_TEXTS.printInstead));
        window.print();
        return;
      }
      // The user picks the file; without windows the report goes to the export folder.
      const dest = await new ShellClient(bridge).saveDialog("document", auditFileName(report));
      if (dest === null) return;
      const path = await audit!.exportPdf(report, dest ?? null);
      setNotice(t(AI_TEXTS.exported, { path }));
    });

  return (
    <div class="card" data-testid="ai-audit">
      <h2 class="card-title">{t(AI_TEXTS.audit)}</h2>
      <p class="muted small">{t(AI_TEXTS.auditIntro)}</p>
      {!bridge ? (
        <button
          type="button"
          class="button"
          onClick={() => {
            setNotice(t(AI_TEXTS.printInstead));
            window.print();
          }}
        >
          {t(AI_TEXTS.exportPdf)}
        </button>
      ) : recordings && recordings.length === 0 ? (
        <p class="muted">{t(AI_TEXTS.noRecordings)}</p>
      ) : (
        <ul class="list audit-recordings">
          {(recordings ?? []).map((r) => (
            <li key={r.id} class="row" data-recording={r.id}>
              <span class="row-title">{r.deviceName || r.deviceId || t(AI_TEXTS.unnamed)}</span>
              <span class="muted small">{r.startedAt ? dateTimeText(r.startedAt, api.locale) : ""}</span>
              <AuditStateChip t={t} chip={auditChip(r.ai, r.audit)} />
              <span class="row-actions">
                {r.ai?.includes("audit") && (
                  <button
                    type="button"
                    class="button small"
                    data-testid="audit-show"
                    disabled={busy !== null}
                    onClick={() => void run(r.id, () => show(r.id))}
                  >
                    {t(AI_TEXTS.show)}
                  </button>
                )}
                <button type="button" class="button small" data-testid="audit-make" disabled={busy !== null} onClick={() => void make(r)}>
                  {t(AI_TEXTS.make)}
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
      {notice && (
        <p class="muted" role="status" data-testid="audit-notice">
          {notice}
        </p>
      )}
      <ErrorLine text={error} />
      {open && (
        <ReportView t={t} report={open.report} verdict={open.verdict} onExport={() => void exportPdf(open.report)} busy={busy !== null} />
      )}
    </div>
  );
}

const problemText = (t: AppApi["t"], p: string | Text) => (typeof p === "string" ? p : t(p));

function AuditStateChip({ t, chip }: { t: Tr; chip: AuditChip }) {
  if (!chip) return null;
  if (chip.kind === "failed")
    return (
      <span class="chip audit-failed" data-testid="audit-state" data-state="failed" title={problemText(t, chip.problem)}>
        {t(AI_TEXTS.checkFailed, { problem: problemText(t, chip.problem) })}
      </span>
    );
  return (
    <span class="chip" data-testid="audit-state" data-state={chip.kind}>
      {t(chip.kind === "sealed" ? AI_TEXTS.sealed : AI_TEXTS.unsigned)}
    </span>
  );
}

function clock(at: number, tzOffsetMin: number): string {
  const s = (((Math.floor(at / 1000) + tzOffsetMin * 60) % 86400) + 86400) % 86400;
  return [Math.floor(s / 3600), Math.floor(s / 60) % 60, s % 60].map((n) => String(n).padStart(2, "0")).join(":");
}

function ReportView({
  t,
  report,
  verdict,
  onExport,
  busy,
}: {
  t: Tr;
  report: AuditReport;
  verdict: Verdict;
  onExport: () => void;
  busy: boolean;
}) {
  return (
    <div class="audit-report" data-testid="audit-report">
      <div class="row spread">
        <h3>
          {report.deviceName || report.deviceId} · {dateTimeIn(t, report.startedAt)}
        </h3>
        <button type="button" class="button primary small" data-testid="audit-export" disabled={busy} onClick={onExport}>
          {t(AI_TEXTS.exportPdf)}
        </button>
      </div>
      <p class={verdict.intact ? "verdict ok" : "verdict bad"} data-testid="audit-verdict" data-intact={String(verdict.intact)}>
        {verdict.intact
          ? t(AI_TEXTS.intact)
          : verdict.firstBad === null
            ? t(AI_TEXTS.alteredDigest)
            : t(AI_TEXTS.altered, { n: verdict.firstBad + 1 })}
      </p>
      {report.entries.length === 0 ? (
        <p class="muted">{t(AI_TEXTS.noEntries)}</p>
      ) : (
        <table class="audit-entries">
          <thead>
            <tr>
              <th>{t(AI_TEXTS.time)}</th>
              <th>{t(AI_TEXTS.source)}</th>
              <th>{t(AI_TEXTS.what)}</th>
              <th>{t(AI_TEXTS.flags)}</th>
            </tr>
          </thead>
          <tbody>
            {report.entries.map((e, i) => (
              <tr key={i} class={`sev-${highestSeverity(e.flags) ?? "none"}`}>
                <td class="mono">{clock(e.at, report.tzOffsetMin)}</td>
                <td>{SOURCE_TEXTS[e.source] ? t(SOURCE_TEXTS[e.source]!) : e.source}</td>
                <td>{e.actor ? `${e.actor}: ${e.text}` : e.text}</td>
                <td>
                  {e.flags.map((f) => (
                    <span key={f.rule} class={`chip sev-${f.severity}`} title={f.rule}>
                      {CATEGORY_TEXTS[f.category] ? t(CATEGORY_TEXTS[f.category]!) : f.category}
                    </span>
                  ))}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <p class="mono muted small">
        {t(AI_TEXTS.digest)} SHA-256 {report.digest}
      </p>
    </div>
  );
}
