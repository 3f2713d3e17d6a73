import { useEffect, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { errorMessage, ErrorLine, isUnavailable, Page, translator, Unavailable, useCommand } from "../pages/common";
import { sizeText } from "../files/client";

export const RECORDING_TEXTS = {
  desktop: { en: "This page needs the desktop app.", zh: "此页面需要桌面应用。" },
  recordingsTitle: { en: "Recordings", zh: "录制" },
  recordingsCount: { en: "{count} recordings · {used} of {quota}", zh: "{count} 个录制 · 已用 {used}，共 {quota}" },
  all: { en: "All", zh: "全部" },
  compliance: { en: "Compliance", zh: "合规" },
  interrupted: { en: "Interrupted", zh: "已中断" },
  noRecordings: { en: "No recordings yet.", zh: "尚无录制。" },
  confirmDeleteRecording: { en: "Delete this recording?", zh: "要删除此录制吗？" },
  play: { en: "Play", zh: "播放" },
  closePlayer: { en: "Close", zh: "关闭" },
  exportRecording: { en: "Export", zh: "导出" },
  exported: { en: "Exported to {path}", zh: "已导出到 {path}" },
  cannotPlay: { en: "This recording cannot be played here.", zh: "此录制无法在此播放。" },
  recordAuto: { en: "Record sessions automatically", zh: "自动录制会话" },
  off: { en: "Off", zh: "关闭" },
  always: { en: "Always", zh: "始终" },
  ask: { en: "Ask", zh: "询问" },
  requireIncoming: { en: "Require recording for incoming sessions", zh: "传入会话必须录制" },
} satisfies Record<string, Text>;

// ---- Recordings
interface Recording {
  id: string; deviceName?: string; startedAt?: number; durationMs?: number; bytes?: number; mandatory?: boolean; finished?: boolean;
}
interface Storage { used?: number; quota?: number }

export function RecordingsPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const list = useCommand<Recording[]>(api.bridge, "record_list");
  const storage = useCommand<Storage>(api.bridge, "record_storage");
  const [filter, setFilter] = useState<"all" | "compliance" | "interrupted">("all");
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [playing, setPlaying] = useState<string | null>(null);
  useEffect(() => api.bridge?.listen("recording://changed", () => { void list.reload(); void storage.reload(); }), [api.bridge]);
  if (!api.bridge) return <Page title={t(RECORDING_TEXTS.recordingsTitle)}><p class="muted">{t(RECORDING_TEXTS.desktop)}</p></Page>;
  if (isUnavailable(list.error) && !list.value) return <Page title={t(RECORDING_TEXTS.recordingsTitle)}><Unavailable text={list.error!} /></Page>;
  // Without a list there is nothing to count: show the error alone.
  if (!Array.isArray(list.value)) {
    return <Page title={t(RECORDING_TEXTS.recordingsTitle)}>{list.error ? <ErrorLine text={list.error} /> : <p class="muted">…</p>}</Page>;
  }
  const all = list.value;
  const shown = all.filter((r) => filter === "all" || (filter === "compliance" ? r.mandatory : r.finished === false));
  const remove = async (id: string) => {
    if (!confirm(t(RECORDING_TEXTS.confirmDeleteRecording))) return;
    try { await api.bridge!.invoke("record_delete", { id }); await list.reload(); } catch (e) { setError(errorMessage(e)); }
  };
  const exportOne = async (r: Recording) => {
    try {
      // The shell's save dialog picks the file; cancelled, nothing is written.
      const dest = await api.bridge!.invoke<string | null>("shell_save_dialog", { kind: "video", suggestedName: `${r.deviceName ?? "Session"}.mp4` })
        .catch((e) => { if (isUnavailable(errorMessage(e))) return undefined; throw e; });
      if (dest === null) return;
      const path = await api.bridge!.invoke<string>("record_export", dest === undefined ? { id: r.id } : { id: r.id, dest });
      setNotice(t(RECORDING_TEXTS.exported, { path: String(path) }));
      setError(null);
    } catch (e) { setError(errorMessage(e)); }
  };
  return (
    <Page title={t(RECORDING_TEXTS.recordingsTitle)}>
      {storage.value && <p class="muted">{t(RECORDING_TEXTS.recordingsCount, {
        count: all.length, used: sizeText(storage.value.used ?? 0), quota: sizeText(storage.value.quota ?? 0),
      })}</p>}
      <div class="segmented" role="radiogroup">
        {(["all", "compliance", "interrupted"] as const).map((f) => (
          <button type="button" role="radio" key={f} aria-checked={filter === f} class={filter === f ? "seg active" : "seg"}
            onClick={() => setFilter(f)}>{t(RECORDING_TEXTS[f])}</button>
        ))}
      </div>
      {shown.length === 0 ? <p class="muted">{t(RECORDING_TEXTS.noRecordings)}</p> : (
        <ul class="list card">
          {shown.map((r) => (
            <li key={r.id} class="row">
              <span class="row-title">{r.deviceName ?? r.id}</span>
              <span class="muted">{r.startedAt ? new Date(r.startedAt).toLocaleString() : ""}</span>
              <span class="muted">{sizeText(r.bytes ?? 0)}</span>
              <button type="button" class="button small" data-testid="recording-play" onClick={() => setPlaying(r.id)}>{t(RECORDING_TEXTS.play)}</button>
              <button type="button" class="button small" onClick={() => void exportOne(r)}>{t(RECORDING_TEXTS.exportRecording)}</button>
              <button type="button" class="button small" onClick={() => void remove(r.id)}>Delete</button>
            </li>
          ))}
        </ul>
      )}
      {playing && <RecordingPlayer api={api} id={playing} onClose={() => setPlaying(null)} />}
      {notice && <p class="muted" role="status">{notice}</p>}
      <ErrorLine text={error ?? list.error} />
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
  const t = translator(api.locale);
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let made: string | null = null;
    let live = true;
    setUrl(null);
    setError(null);
    api.bridge!.invoke<unknown>("record_open", { id }).then((bytes) => {
      if (!live) return;
      const blob = recordingBlob(bytes);
      if (!blob) { setError(t(RECORDING_TEXTS.cannotPlay)); return; }
      made = URL.createObjectURL(blob);
      setUrl(made);
    }, (e) => { if (live) setError(errorMessage(e)); });
    return () => { live = false; if (made) URL.revokeObjectURL(made); };
  }, [id]);
  return (
    <div class="card player" data-testid="recording-player">
      {url && <video data-testid="recording-video" src={url} controls autoPlay onError={() => setError(t(RECORDING_TEXTS.cannotPlay))} />}
      {!url && !error && <p class="muted">…</p>}
      <ErrorLine text={error} />
      <button type="button" class="button small" onClick={onClose}>{t(RECORDING_TEXTS.closePlayer)}</button>
    </div>
  );
}

type AutoMode = "off" | "always" | "ask";
interface RecordingPolicy { auto?: AutoMode; hostMandatory?: boolean; [k: string]: unknown }

export function RecordingPolicySettings({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const { value, error, reload } = useCommand<RecordingPolicy>(api.bridge, "record_policy_get");
  const [failure, setFailure] = useState<string | null>(null);
  if (!api.bridge) return <p class="muted">{t(RECORDING_TEXTS.desktop)}</p>;
  if (isUnavailable(error) && !value) return <Unavailable text={error!} />;
  const save = async (patch: Partial<RecordingPolicy>) => {
    try { await api.bridge!.invoke("record_policy_set", { policy: { ...value, ...patch } }); setFailure(null); await reload(); }
    catch (e) { setFailure(errorMessage(e)); }
  };
  return (
    <div>
      <p>{t(RECORDING_TEXTS.recordAuto)}</p>
      <div class="segmented" role="radiogroup">
        {(["off", "always", "ask"] as const).map((m) => (
          <button type="button" role="radio" key={m} aria-checked={value?.auto === m} disabled={!value}
            class={value?.auto === m ? "seg active" : "seg"} onClick={() => void save({ auto: m })}>{t(RECORDING_TEXTS[m])}</button>
        ))}
      </div>
      <label class="row">
        <input type="checkbox" checked={!!value?.hostMandatory} disabled={!value}
          onChange={(e) => void save({ hostMandatory: (e.target as HTMLInputElement).checked })} />
        {t(RECORDING_TEXTS.requireIncoming)}
      </label>
      <ErrorLine text={failure ?? error} />
    </div>
  );
}
