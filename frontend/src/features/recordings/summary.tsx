import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { ErrorLine } from "../../ui/kit";
import { recordingsClient } from "./client";
import { AI_FAILURE_TEXTS, askSummary } from "../ai/service";
import { keptText } from "../../i18n/program";
import { summaryFailure } from "../ai/timeline";
import type { Recording } from "./page";
import { dateTimeText } from "../../i18n/dates";

export const SUMMARY_TEXTS = {
  none: { en: "No AI summary yet.", zh: "尚无 AI 摘要。" },
  make: { en: "Summarise with Tovak AI", zh: "用 Tovak AI 生成摘要" },
  again: { en: "Summarise again", zh: "重新生成摘要" },
  working: { en: "Asking Tovak AI…", zh: "正在询问 Tovak AI…" },
  notMade: { en: "No summary was made when the session ended: {why}", zh: "会话结束时未能生成摘要：{why}" },
  by: { en: "{model} · {date}", zh: "{model} · {date}" },
  flagged: { en: "Flagged", zh: "已标记" },
} satisfies Record<string, Text>;

export interface SessionSummary {
  text: string;
  model: string;
  generatedAt: number;
  flagged: { atMs: number; label: string; category: string }[];
  sessionIds: string[];
}

export interface RecordingDigest {
  recordingId: string;
  durationMs: number;
  codec: string;
  markers: { atMs: number; kind: string; label: string }[];
  attached: string[];
}

export function clockText(ms: number): string {
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600);
  const mm = String(Math.floor(s / 60) % 60).padStart(2, "0");
  const ss = String(s % 60).padStart(2, "0");
  return h ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

// What the summary task is told about a recording: its device, length and
// timeline, one marker a line.
export function digestPrompt(r: Pick<Recording, "deviceName" | "deviceId">, d: RecordingDigest): string {
  const lines = d.markers.map((m) => `${clockText(m.atMs)} ${m.kind}: ${m.label}`);
  return [
    `Remote session with ${r.deviceName || r.deviceId || "a device"}, ${clockText(d.durationMs)} long.`,
    "Timeline:",
    ...(lines.length ? lines : ["(no events)"]),
  ].join("\n");
}

const SYSTEM = "Summarise this remote-desktop session for its owner in three sentences at most. Mention anything sensitive.";

// A recording's AI summary: the stored one, or one asked for now from the
// recording's digest and stored beside it.
export function SummaryPanel({ api, recording }: { api: AppApi; recording: Recording }) {
  const t = api.t;
  const client = recordingsClient(api)!;
  const [summary, setSummary] = useState<SessionSummary | null | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const load = () =>
    client.aiSummary(recording.id).then(
      (s) => {
        setSummary(s);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  // Read again when a summary is stored beside the recording (its "ai" list
  // changes), as one is when its session ends.
  useEffect(() => {
    void load();
  }, [recording.id, recording.ai?.join()]);
  const make = async () => {
    setBusy(true);
    setError(null);
    try {
      const digest = await client.aiDigest(recording.id);
      const answer = await askSummary(api.bridge, SYSTEM, digestPrompt(recording, digest));
      const made: SessionSummary = {
        text: answer.text,
        model: answer.model,
        generatedAt: Date.now(),
        flagged: [],
        sessionIds: recording.sessionId ? [recording.sessionId] : [],
      };
      await client.putAiSummary(recording.id, made);
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="recording-summary" data-testid="summary-panel">
      {summary === undefined && !error && <p class="muted">…</p>}
      {summary === null && <p class="muted">{t(SUMMARY_TEXTS.none)}</p>}
      {summary && (
        <>
          <p data-testid="summary-text">{summary.text}</p>
          <p class="muted small">{t(SUMMARY_TEXTS.by, { model: summary.model, date: dateTimeText(summary.generatedAt, api.locale) })}</p>
          {summary.flagged.length > 0 && (
            <ul class="list">
              {summary.flagged.map((f, i) => (
                <li key={i} class="small">
                  <span class="mono">{clockText(f.atMs)}</span> {f.label} <span class="chip">{f.category}</span>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      {summary !== undefined && (
        <div class="row">
          <button type="button" class="button small" data-testid="summary-make" disabled={busy} onClick={() => void make()}>
            {t(summary ? SUMMARY_TEXTS.again : SUMMARY_TEXTS.make)}
          </button>
          {busy && <span class="muted small">{t(SUMMARY_TEXTS.working)}</span>}
        </div>
      )}
      <ErrorLine text={error} />
    </div>
  );
}

// A recorded session whose summary could not be made when it ended says why
// on its row, until one is made: in the language shown, whichever language
// the reason was kept in.
export function SummaryFailure({ api, recording }: { api: AppApi; recording: Recording }) {
  if (!recording.sessionId || recording.ai?.includes("summary")) return null;
  const why = summaryFailure(api.storage, recording.sessionId);
  if (why === null) return null;
  return (
    <p class="muted small" data-testid="recording-summary-failed">
      {api.t(SUMMARY_TEXTS.notMade, { why: keptText(why, api.locale, AI_FAILURE_TEXTS) })}
    </p>
  );
}
