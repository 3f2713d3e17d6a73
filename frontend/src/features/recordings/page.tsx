import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useRead } from "../../ui/hooks";
import { ErrorLine, isUnavailable, Page, Unavailable } from "../../ui/kit";
import { recordingsClient } from "./client";
import { sizeText } from "../files/client";
import { SummaryFailure, SummaryPanel } from "./summary";
import { streamRecording } from "./stream";
import "./recordings.css";
import { dateTimeText } from "../../i18n/dates";
import { recordingStopText } from "../../i18n/program";
import { RECORDING_STOPPED_BY } from "../collab/participant";
import { recordingProblemText } from "./problems";

export const RECORDING_TEXTS = {
  desktop: { en: "This page needs the desktop app.", zh: "此页面需要桌面应用。" },
  recordingsTitle: { en: "Recordings", zh: "录制" },
  recordingsCount: { en: "{count} recording(s) · {used} of {quota}", zh: "{count} 个录制 · 已用 {used}，共 {quota}" },
  all: { en: "All", zh: "全部" },
  compliance: { en: "Compliance", zh: "合规" },
  interrupted: { en: "Interrupted", zh: "已中断" },
  recordingNow: { en: "Recording…", zh: "正在录制…" },
  noRecordings: { en: "No recordings yet.", zh: "尚无录制。" },
  noneMatch: { en: "No recording matches this filter.", zh: "没有符合此筛选条件的录制。" },
  stopFirst: { en: "This recording is still running. Stop it first.", zh: "此录制仍在进行中，请先停止录制。" },
  confirmDeleteRecording: { en: "Delete this recording?", zh: "要删除此录制吗？" },
  play: { en: "Play", zh: "播放" },
  closePlayer: { en: "Close", zh: "关闭" },
  exportRecording: { en: "Export", zh: "导出" },
  exported: { en: "Exported to {path}", zh: "已导出到 {path}" },
  exportedPart: {
    en: "Exported to {path}. Only part of this recording was there: it was cut short or damaged at its end, and the file holds what could be read.",
    zh: "已导出到 {path}。此录制只有一部分：它在结尾处被截断或损坏，文件中只有能读出的部分。",
  },
  cannotPlay: { en: "This recording cannot be played here.", zh: "此录制无法在此播放。" },
  incomplete: {
    en: "This recording is incomplete: it was cut short or damaged at its end, and plays only up to where it ends.",
    zh: "此录制不完整：它在结尾处被截断或损坏，只能播放到结束的位置。",
  },
  decrypting: { en: "Decrypting… {p}%", zh: "正在解密… {p}%" },
  deleteRecording: { en: "Delete", zh: "删除" },
  unreadable: { en: "Cannot be read", zh: "无法读取" },
  unreadableWhy: {
    en: "This recording cannot be read: its file is damaged or belongs to another recording. It can only be deleted.",
    zh: "无法读取此录制：它的文件已损坏，或属于另一个录制。只能将其删除。",
  },
  unreadableBecause: { en: "{problem} It can only be deleted.", zh: "{problem}只能将其删除。" },
  unreadableTitle: { en: "Unreadable recording", zh: "无法读取的录制" },
  summary: { en: "Summary", zh: "摘要" },
} satisfies Record<string, Text>;

// The recording library.
export interface Recording {
  id: string;
  sessionId?: string;
  deviceId?: string;
  deviceName?: string;
  startedAt?: number;
  durationMs?: number;
  bytes?: number;
  mandatory?: boolean;
  finished?: boolean;
  // Still being written: its session is live and recording.
  recording?: boolean;
  markers?: { atMs: number; kind: string; label: string }[];
  ai?: string[];
  // Why it stopped by itself (a write failed), in the recorder's words.
  stopped?: string;
  // What the stored audit report proves: {state: "verified" | "unsigned" | "failed", problem}.
  audit?: { state?: string; problem?: string | null } | null;
  // Its file cannot be read: listed with what its metadata says (or its id
  // and size alone), to be deleted; `problem` says why, in the program's words.
  unreadable?: boolean;
  problem?: string;
}
// The program answers usedBytes/quotaBytes/count.
export interface RecordingStorage {
  usedBytes?: number;
  quotaBytes?: number;
  count?: number;
  used?: number;
  quota?: number;
}

// Unfinished and no longer written: cut short when its program stopped, or
// damaged at its end.
const interrupted = (r: Recording) => r.finished === false && r.recording !== true && r.unreadable !== true;

export function RecordingsPage({ api }: { api: AppApi }) {
  const t = api.t;
  const client = recordingsClient(api);
  const list = useRead(client && (() => client.list()), [api.bridge]);
  const storage = useRead(client && (() => client.storage()), [api.bridge]);
  const [filter, setFilter] = useState<"all" | "compliance" | "interrupted">("all");
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [playing, setPlaying] = useState<string | null>(null);
  const [summaryOf, setSummaryOf] = useState<string | null>(null);
  // What Delete says at its row: a recording still being written is not asked about.
  const [rowSaid, setRowSaid] = useState<{ id: string; text: string } | null>(null);
  // What the program says of a recording it cannot read, in the page's words.
  const problem = (text: string) => recordingProblemText(text, api.locale);
  useEffect(
    () =>
      client?.onChanged(() => {
        void list.reload();
        void storage.reload();
      }),
    [api.bridge],
  );
  if (!client)
    return (
      <Page title={t(RECORDING_TEXTS.recordingsTitle)}>
        <p class="muted">{t(RECORDING_TEXTS.desktop)}</p>
      </Page>
    );
  if (isUnavailable(list.error) && !list.value)
    return (
      <Page title={t(RECORDING_TEXTS.recordingsTitle)}>
        <Unavailable text={list.error!} />
      </Page>
    );
  // Without a list there is nothing to count: show the error alone.
  if (!Array.isArray(list.value)) {
    return (
      <Page title={t(RECORDING_TEXTS.recordingsTitle)}>
        {list.error ? <ErrorLine text={problem(list.error)} /> : <p class="muted">…</p>}
      </Page>
    );
  }
  const all = list.value;
  const shown = all.filter((r) => filter === "all" || (filter === "compliance" ? r.mandatory : interrupted(r)));
  const remove = async (r: Recording) => {
    setRowSaid(null);
    if (r.recording === true) return setRowSaid({ id: r.id, text: t(RECORDING_TEXTS.stopFirst) });
    if (!confirm(t(RECORDING_TEXTS.confirmDeleteRecording))) return;
    try {
      await client.remove(r.id);
      await list.reload();
    } catch (e) {
      setRowSaid({ id: r.id, text: problem(errorText(e)) });
    }
  };
  const exportOne = async (r: Recording) => {
    try {
      // The shell's save dialog picks the file; cancelled, nothing is written.
      const path = await client.exportOne(r);
      if (path === null) return;
      // The export itself finds out whether the whole recording was there.
      const now = await client.meta(r.id).catch(() => r);
      setNotice(t(interrupted(now) ? RECORDING_TEXTS.exportedPart : RECORDING_TEXTS.exported, { path: String(path) }));
      setError(null);
    } catch (e) {
      setError(problem(errorText(e)));
    }
  };
  return (
    <Page title={t(RECORDING_TEXTS.recordingsTitle)}>
      {storage.value && (
        <p class="muted">
          {t(RECORDING_TEXTS.recordingsCount, {
            count: all.length,
            used: sizeText(storage.value.usedBytes ?? storage.value.used ?? 0),
            quota: sizeText(storage.value.quotaBytes ?? storage.value.quota ?? 0),
          })}
        </p>
      )}
      <div class="segmented" role="radiogroup">
        {(["all", "compliance", "interrupted"] as const).map((f) => (
          <button
            type="button"
            role="radio"
            key={f}
            aria-checked={filter === f}
            class={filter === f ? "seg active" : "seg"}
            onClick={() => setFilter(f)}
          >
            {t(RECORDING_TEXTS[f])}
          </button>
        ))}
      </div>
      {shown.length === 0 ? (
        <p class="muted" data-testid="recordings-none">
          {t(all.length === 0 ? RECORDING_TEXTS.noRecordings : RECORDING_TEXTS.noneMatch)}
        </p>
      ) : (
        <ul class="list card recordings">
          {shown.map((r) => (
            <li key={r.id} class="recording" data-recording={r.id}>
              <div class="row">
                <span class="row-title" title={r.unreadable ? r.id : undefined}>
                  {r.deviceName || (r.unreadable ? t(RECORDING_TEXTS.unreadableTitle) : r.deviceId || r.id)}
                </span>
                <span class="muted">{r.startedAt ? dateTimeText(r.startedAt, api.locale) : ""}</span>
                <span class="muted">{sizeText(r.bytes ?? 0)}</span>
                {r.mandatory && <span class="chip">{t(RECORDING_TEXTS.compliance)}</span>}
                {r.recording === true ? (
                  <span class="chip recording-now" data-testid="recording-now">
                    {t(RECORDING_TEXTS.recordingNow)}
                  </span>
                ) : r.unreadable ? (
                  <span class="chip unreadable" data-testid="recording-unreadable">
                    {t(RECORDING_TEXTS.unreadable)}
                  </span>
                ) : (
                  interrupted(r) && (
                    <span class="chip" data-testid="recording-interrupted">
                      {r.stopped !== undefined
                        ? t(RECORDING_STOPPED_BY, { reason: recordingStopText(r.stopped, api.locale) })
                        : t(RECORDING_TEXTS.interrupted)}
                    </span>
                  )
                )}
                <span class="row-actions">
                  {!r.unreadable && (
                    <>
                      <button type="button" class="button small" data-testid="recording-play" onClick={() => setPlaying(r.id)}>
                        {t(RECORDING_TEXTS.play)}
                      </button>
                      <button
                        type="button"
                        class={summaryOf === r.id ? "button small active" : "button small"}
                        data-testid="recording-summary"
                        onClick={() => setSummaryOf(summaryOf === r.id ? null : r.id)}
                      >
                        {t(RECORDING_TEXTS.summary)}
                      </button>
                      <button type="button" class="button small" onClick={() => void exportOne(r)}>
                        {t(RECORDING_TEXTS.exportRecording)}
                      </button>
                    </>
                  )}
                  <button type="button" class="button small" data-testid="recording-delete" onClick={() => void remove(r)}>
                    {t(RECORDING_TEXTS.deleteRecording)}
                  </button>
                </span>
              </div>
              {r.unreadable && (
                <p class="muted small" data-testid="recording-problem">
                  {r.problem ? t(RECORDING_TEXTS.unreadableBecause, { problem: problem(r.problem) }) : t(RECORDING_TEXTS.unreadableWhy)}
                </p>
              )}
              {rowSaid?.id === r.id && (
                <p class="form-error" role="alert" data-testid="recording-refused">
                  {rowSaid.text}
                </p>
              )}
              <SummaryFailure api={api} recording={r} />
              {summaryOf === r.id && <SummaryPanel api={api} recording={r} />}
            </li>
          ))}
        </ul>
      )}
      {playing && <RecordingPlayer api={api} id={playing} onClose={() => setPlaying(null)} />}
      {notice && (
        <p class="muted" role="status">
          {notice}
        </p>
      )}
      <ErrorLine text={error ?? (list.error && problem(list.error))} />
    </Page>
  );
}

// The recording's MP4 from record_open, played from a blob URL that is let
// go when the player closes or shows another recording.
export function recordingBlob(bytes: unknown): Blob | null {
  let data: Uint8Array<ArrayBuffer>;
  if (bytes instanceof Uint8Array) data = new Uint8Array(bytes);
  else if (bytes instanceof ArrayBuffer) data = new Uint8Array(bytes);
  else if (Array.isArray(bytes) && bytes.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) data = Uint8Array.from(bytes as number[]);
  else return null;
  if (data.length === 0) return null;
  return new Blob([data], { type: "video/mp4" });
}

function RecordingPlayer({ api, id, onClose }: { api: AppApi; id: string; onClose: () => void }) {
  const t = api.t;
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [incomplete, setIncomplete] = useState(false);
  useEffect(() => {
    let made: string | null = null;
    setUrl(null);
    setError(null);
    setProgress(null);
    setIncomplete(false);
    // The program streams the MP4 while it decrypts; the video starts from
    // the first pieces where the page can, and the line shows how far it is.
    const stop = streamRecording(api.bridge!, id, (v) => {
      if (v.error) {
        setError(recordingProblemText(v.error, api.locale));
        return;
      }
      if (v.whole !== undefined) {
        const blob = recordingBlob(v.whole);
        if (!blob) {
          setError(t(RECORDING_TEXTS.cannotPlay));
          return;
        }
        made = URL.createObjectURL(blob);
        setUrl(made);
        return;
      }
      if (v.incomplete) setIncomplete(true);
      if (v.url) setUrl(v.url);
      setProgress(v.total && v.received < v.total ? Math.floor((v.received * 100) / v.total) : null);
    });
    return () => {
      stop();
      if (made) URL.revokeObjectURL(made);
    };
  }, [id]);
  return (
    <div class="card player" data-testid="recording-player">
      {incomplete && (
        <p class="incomplete" role="status" data-testid="recording-incomplete">
          {t(RECORDING_TEXTS.incomplete)}
        </p>
      )}
      {url && <video data-testid="recording-video" src={url} controls autoPlay onError={() => setError(t(RECORDING_TEXTS.cannotPlay))} />}
      {progress !== null && !error && (
        <p class="muted" role="status" data-testid="recording-progress">
          {t(RECORDING_TEXTS.decrypting, { p: progress })}
        </p>
      )}
      {!url && progress === null && !error && <p class="muted">…</p>}
      <ErrorLine text={error} />
      <button type="button" class="button small" onClick={onClose}>
        {t(RECORDING_TEXTS.closePlayer)}
      </button>
    </div>
  );
}
