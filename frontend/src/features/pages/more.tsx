import { useEffect, useRef, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { errorMessage, ErrorLine, isUnavailable, translator, Unavailable, useCommand } from "./common";
import { accountErrorText } from "./rules";
import { sizeText } from "./files";
import { BookPanel } from "./book";
import { FleetShellPanel } from "./fleetshell";

export const MORE_TEXTS = {
  desktop: { en: "This page needs the desktop app.", zh: "此页面需要桌面应用。" },
  hostDesktop: { en: "Hosting needs the desktop app.", zh: "托管需要桌面应用。" },
  allowRemote: { en: "Allow remote access", zh: "允许远程访问" },
  accepting: { en: "Accepting connections", zh: "正在接受连接" },
  notAccepting: { en: "No longer accepting connections", zh: "不再接受连接" },
  checkUpdates: { en: "Check for updates", zh: "检查更新" },
  upToDate: { en: "You're up to date.", zh: "已是最新版本。" },
  available: { en: "Version {v} is available.", zh: "版本 {v} 可用。" },
  install: { en: "Install and restart", zh: "安装并重启" },
  updateUnreachable: { en: "Couldn't reach the update server.", zh: "无法连接更新服务器。" },
  crashReports: { en: "Send crash reports", zh: "发送崩溃报告" },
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
  bookTitle: { en: "Address book", zh: "通讯录" },
  signIn: { en: "Sign in", zh: "登录" },
  email: { en: "Email", zh: "邮箱" },
  password: { en: "Password", zh: "密码" },
  signedInAs: { en: "Signed in as {email}", zh: "已登录：{email}" },
  signOut: { en: "Sign out", zh: "退出登录" },
  bookEmpty: { en: "Your address book is empty.", zh: "通讯录为空。" },
  fleetTitle: { en: "Fleet", zh: "设备群" },
  fleetNone: { en: "This device is not enrolled in an organisation.", zh: "此设备未加入任何组织。" },
  fleetServer: { en: "Organisation server: {base}", zh: "组织服务器：{base}" },
  supportTitle: { en: "Support", zh: "支持" },
  supportBody: {
    en: "The help desk lets technicians take requests from customers. Ask your administrator for a support server; none is set up on this device.",
    zh: "技术支持台让技术人员接收客户的请求。请向管理员索取支持服务器；本设备尚未设置。",
  },
  aiTitle: { en: "Tovak AI", zh: "Tovak AI" },
  aiBody: { en: "Session summaries and audit reports appear here after sessions end.", zh: "会话结束后，会话摘要和审计报告会显示在这里。" },
  aiNone: { en: "No session summaries yet.", zh: "尚无会话摘要。" },
  latencyTitle: { en: "Latency hiding", zh: "延迟隐藏" },
  latencyBody: { en: "Type into a remote editor 260 ms away: your letters show at once and settle when the far side answers.", zh: "在 260 毫秒外的远程编辑器中输入：字符立即显示，远端确认后定稿。" },
  confirmed: { en: "confirmed by the remote side", zh: "远端已确认" },
} satisfies Record<string, Text>;

function Page({ title, children }: { title: string; children: preact.ComponentChildren }) {
  return <section class="page"><h1>{title}</h1>{children}</section>;
}

// ---- Settings › Allow remote access
interface HostStatus { hosting?: boolean; inputInjection?: boolean; screenCapturePermitted?: boolean }

export function RemoteHostSettings({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const { value, error, reload } = useCommand<HostStatus>(api.bridge, "host_status", {}, 3000);
  const [note, setNote] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  if (!api.bridge) return <p class="muted">{t(MORE_TEXTS.hostDesktop)}</p>;
  if (isUnavailable(error) && !value) return <Unavailable text={error!} />;
  const enabled = !!value?.hosting;
  const toggle = async (on: boolean) => {
    try {
      await api.bridge!.invoke("host_set_enabled", { enabled: on });
      setFailure(null);
      setNote(t(on ? MORE_TEXTS.accepting : MORE_TEXTS.notAccepting));
      await reload();
    } catch (e) {
      setFailure(errorMessage(e));
    }
  };
  return (
    <div class="remote-host">
      <label class="row">
        <input type="checkbox" data-testid="host-enabled" checked={enabled} disabled={!value}
          onChange={(e) => void toggle((e.target as HTMLInputElement).checked)} />
        {t(MORE_TEXTS.allowRemote)}
      </label>
      {note && <p class="muted" role="status">{note}</p>}
      {value?.inputInjection === false && <p class="muted">Remote mouse and keyboard are ignored until input injection is allowed on this X display (XTest).</p>}
      {value?.screenCapturePermitted === false && <p class="muted">Screen capture is not available; viewers will see a test pattern instead of the screen.</p>}
      <ErrorLine text={failure ?? error} />
    </div>
  );
}

// ---- Settings › Updates and diagnostics
interface UpdateCheck { available?: boolean; version?: string | null; [k: string]: unknown }
interface CrashState { enabled?: boolean; lastError?: string | null; [k: string]: unknown }

export function UpdatesSettings({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const crash = useCommand<CrashState>(api.bridge, "crash_get_state");
  const [check, setCheck] = useState<string | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (!api.bridge) return <p class="muted">{t(MORE_TEXTS.desktop)}</p>;
  const bridge = api.bridge;
  const runCheck = async () => {
    setError(null);
    try {
      const r = await bridge.invoke<UpdateCheck | null>("update_check");
      const v = r && (r.available ?? true) && r.version ? r.version : null;
      setVersion(v);
      setCheck(v ? t(MORE_TEXTS.available, { v }) : t(MORE_TEXTS.upToDate));
    } catch (e) {
      const m = errorMessage(e);
      setError(isUnavailable(m) ? m : `${t(MORE_TEXTS.updateUnreachable)} ${m}`);
    }
  };
  const setCrash = async (enabled: boolean) => {
    try {
      await bridge.invoke("crash_set_enabled", { enabled });
      await crash.reload();
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  return (
    <div class="updates">
      <div class="row">
        <button type="button" class="button" onClick={() => void runCheck()}>{t(MORE_TEXTS.checkUpdates)}</button>
        {check && <span role="status">{check}</span>}
        {version && <button type="button" class="button primary" onClick={() => void bridge.invoke("update_install").catch((e) => setError(errorMessage(e)))}>{t(MORE_TEXTS.install)}</button>}
      </div>
      <label class="row">
        <input type="checkbox" data-testid="crash-enabled" checked={!!crash.value?.enabled} disabled={!crash.value}
          onChange={(e) => void setCrash((e.target as HTMLInputElement).checked)} />
        {t(MORE_TEXTS.crashReports)}
      </label>
      {crash.value?.lastError && <p class="muted mono">{crash.value.lastError}</p>}
      <ErrorLine text={error ?? crash.error} />
    </div>
  );
}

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
  if (!api.bridge) return <Page title={t(MORE_TEXTS.recordingsTitle)}><p class="muted">{t(MORE_TEXTS.desktop)}</p></Page>;
  if (isUnavailable(list.error) && !list.value) return <Page title={t(MORE_TEXTS.recordingsTitle)}><Unavailable text={list.error!} /></Page>;
  // Without a list there is nothing to count: show the error alone.
  if (!Array.isArray(list.value)) {
    return <Page title={t(MORE_TEXTS.recordingsTitle)}>{list.error ? <ErrorLine text={list.error} /> : <p class="muted">…</p>}</Page>;
  }
  const all = list.value;
  const shown = all.filter((r) => filter === "all" || (filter === "compliance" ? r.mandatory : r.finished === false));
  const remove = async (id: string) => {
    if (!confirm(t(MORE_TEXTS.confirmDeleteRecording))) return;
    try { await api.bridge!.invoke("record_delete", { id }); await list.reload(); } catch (e) { setError(errorMessage(e)); }
  };
  const exportOne = async (r: Recording) => {
    try {
      // The shell's save dialog picks the file; cancelled, nothing is written.
      const dest = await api.bridge!.invoke<string | null>("shell_save_dialog", { kind: "video", suggestedName: `${r.deviceName ?? "Session"}.mp4` })
        .catch((e) => { if (isUnavailable(errorMessage(e))) return undefined; throw e; });
      if (dest === null) return;
      const path = await api.bridge!.invoke<string>("record_export", dest === undefined ? { id: r.id } : { id: r.id, dest });
      setNotice(t(MORE_TEXTS.exported, { path: String(path) }));
      setError(null);
    } catch (e) { setError(errorMessage(e)); }
  };
  return (
    <Page title={t(MORE_TEXTS.recordingsTitle)}>
      {storage.value && <p class="muted">{t(MORE_TEXTS.recordingsCount, {
        count: all.length, used: sizeText(storage.value.used ?? 0), quota: sizeText(storage.value.quota ?? 0),
      })}</p>}
      <div class="segmented" role="radiogroup">
        {(["all", "compliance", "interrupted"] as const).map((f) => (
          <button type="button" role="radio" key={f} aria-checked={filter === f} class={filter === f ? "seg active" : "seg"}
            onClick={() => setFilter(f)}>{t(MORE_TEXTS[f])}</button>
        ))}
      </div>
      {shown.length === 0 ? <p class="muted">{t(MORE_TEXTS.noRecordings)}</p> : (
        <ul class="list card">
          {shown.map((r) => (
            <li key={r.id} class="row">
              <span class="row-title">{r.deviceName ?? r.id}</span>
              <span class="muted">{r.startedAt ? new Date(r.startedAt).toLocaleString() : ""}</span>
              <span class="muted">{sizeText(r.bytes ?? 0)}</span>
              <button type="button" class="button small" data-testid="recording-play" onClick={() => setPlaying(r.id)}>{t(MORE_TEXTS.play)}</button>
              <button type="button" class="button small" onClick={() => void exportOne(r)}>{t(MORE_TEXTS.exportRecording)}</button>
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
      if (!blob) { setError(t(MORE_TEXTS.cannotPlay)); return; }
      made = URL.createObjectURL(blob);
      setUrl(made);
    }, (e) => { if (live) setError(errorMessage(e)); });
    return () => { live = false; if (made) URL.revokeObjectURL(made); };
  }, [id]);
  return (
    <div class="card player" data-testid="recording-player">
      {url && <video data-testid="recording-video" src={url} controls autoPlay onError={() => setError(t(MORE_TEXTS.cannotPlay))} />}
      {!url && !error && <p class="muted">…</p>}
      <ErrorLine text={error} />
      <button type="button" class="button small" onClick={onClose}>{t(MORE_TEXTS.closePlayer)}</button>
    </div>
  );
}

type AutoMode = "off" | "always" | "ask";
interface RecordingPolicy { auto?: AutoMode; hostMandatory?: boolean; [k: string]: unknown }

export function RecordingPolicySettings({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const { value, error, reload } = useCommand<RecordingPolicy>(api.bridge, "record_policy_get");
  const [failure, setFailure] = useState<string | null>(null);
  if (!api.bridge) return <p class="muted">{t(MORE_TEXTS.desktop)}</p>;
  if (isUnavailable(error) && !value) return <Unavailable text={error!} />;
  const save = async (patch: Partial<RecordingPolicy>) => {
    try { await api.bridge!.invoke("record_policy_set", { policy: { ...value, ...patch } }); setFailure(null); await reload(); }
    catch (e) { setFailure(errorMessage(e)); }
  };
  return (
    <div>
      <p>{t(MORE_TEXTS.recordAuto)}</p>
      <div class="segmented" role="radiogroup">
        {(["off", "always", "ask"] as const).map((m) => (
          <button type="button" role="radio" key={m} aria-checked={value?.auto === m} disabled={!value}
            class={value?.auto === m ? "seg active" : "seg"} onClick={() => void save({ auto: m })}>{t(MORE_TEXTS[m])}</button>
        ))}
      </div>
      <label class="row">
        <input type="checkbox" checked={!!value?.hostMandatory} disabled={!value}
          onChange={(e) => void save({ hostMandatory: (e.target as HTMLInputElement).checked })} />
        {t(MORE_TEXTS.requireIncoming)}
      </label>
      <ErrorLine text={failure ?? error} />
    </div>
  );
}

// ---- Address book: every account call goes through the program, which keeps
// the bearer token; the page never holds it.
interface Me { email?: string; [k: string]: unknown }

export function statusOf(error: string): number | null {
  const m = /\b(401|404|409|429|503|5\d\d|4\d\d)\b/.exec(error);
  if (m) return Number(m[1]);
  return /reach|connect|resolve|timed out|network/i.test(error) ? null : 0;
}

export function AddressBookPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const [me, setMe] = useState<Me | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const http = (method: string, path: string, body?: unknown) =>
    api.bridge!.invoke<unknown>("accounts_http", body === undefined ? { method, path } : { method, path, body });
  const fail = (e: unknown) => {
    const m = errorMessage(e);
    setError(isUnavailable(m) ? m : accountErrorText(statusOf(m), m));
  };
  useEffect(() => {
    if (api.bridge) http("GET", "/v1/acct/me").then((v) => setMe(v as Me), (e) => {
      const m = errorMessage(e);
      // Not signed in is the normal start, not an error to show.
      if (isUnavailable(m) || statusOf(m) !== 401) fail(e);
    });
  }, [api.bridge]);
  const title = t(MORE_TEXTS.bookTitle);
  if (!api.bridge) return <Page title={title}><p class="muted">{t(MORE_TEXTS.desktop)}</p></Page>;
  if (isUnavailable(error)) return <Page title={title}><Unavailable text={error!} /></Page>;
  return (
    <Page title={title}>
      {me ? (
        <div class="card">
          <p>{t(MORE_TEXTS.signedInAs, { email: String(me.email ?? "") })}</p>
          <button type="button" class="button" onClick={() => http("POST", "/v1/acct/logout", {}).then(() => setMe(null), fail)}>{t(MORE_TEXTS.signOut)}</button>
        </div>
      ) : (
        <form class="card" noValidate onSubmit={(e) => {
          e.preventDefault();
          const pw = password;
          setPassword("");
          http("POST", "/v1/acct/login", { email: email.trim(), password: pw })
            .then(() => http("GET", "/v1/acct/me")).then((v) => { setError(null); setMe(v as Me); }, fail);
        }}>
          <h2 class="card-title">{t(MORE_TEXTS.signIn)}</h2>
          <label class="field"><span>{t(MORE_TEXTS.email)}</span>
            <input type="email" autoComplete="username" value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} /></label>
          <label class="field"><span>{t(MORE_TEXTS.password)}</span>
            <input type="password" autoComplete="current-password" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} /></label>
          <button type="submit" class="button primary" disabled={!email.trim() || !password}>{t(MORE_TEXTS.signIn)}</button>
        </form>
      )}
      {me && <BookPanel bridge={api.bridge} locale={api.locale} />}
      <ErrorLine text={error} />
    </Page>
  );
}

// ---- Fleet: the program says whether this device is enrolled and where.
interface FleetConnection { base?: string | null; enrolled?: boolean; signed_in?: boolean; [k: string]: unknown }

export function FleetPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const { value, error } = useCommand<FleetConnection | null>(api.bridge, "fleet_connection");
  const title = t(MORE_TEXTS.fleetTitle);
  if (!api.bridge) return <Page title={title}><p class="muted">{t(MORE_TEXTS.desktop)}</p></Page>;
  if (isUnavailable(error)) return <Page title={title}><Unavailable text={error!} /></Page>;
  return (
    <Page title={title}>
      <div class="card">
        {value?.base ? <p>{t(MORE_TEXTS.fleetServer, { base: value.base })}</p> : value !== null || error ? <p class="muted">{t(MORE_TEXTS.fleetNone)}</p> : <p class="muted">…</p>}
      </div>
      {value?.signed_in === true && <FleetShellPanel bridge={api.bridge} locale={api.locale} />}
      <ErrorLine text={error} />
    </Page>
  );
}

export function SupportPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  return <Page title={t(MORE_TEXTS.supportTitle)}><div class="card"><p class="muted">{t(MORE_TEXTS.supportBody)}</p></div></Page>;
}

export const TIMELINE_KEY = "tr.ai.timeline.v1";

export function AiPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  let sessions: { sessionId: string; device?: string; summary?: string }[] = [];
  try {
    const raw = JSON.parse(localStorage.getItem(TIMELINE_KEY) ?? "[]") as unknown;
    if (Array.isArray(raw)) sessions = raw.slice(-200) as typeof sessions;
  } catch { /* a damaged timeline reads as empty */ }
  return (
    <Page title={t(MORE_TEXTS.aiTitle)}>
      <p class="muted">{t(MORE_TEXTS.aiBody)}</p>
      <div class="card">
        {sessions.length === 0 ? <p class="muted">{t(MORE_TEXTS.aiNone)}</p> : (
          <ul class="list">{sessions.map((s) => <li key={s.sessionId}><span class="row-title">{s.device ?? s.sessionId}</span> <span class="muted">{s.summary ?? ""}</span></li>)}</ul>
        )}
      </div>
    </Page>
  );
}

// A local demo: what you type shows at once, and the far side's copy follows
// 260 ms later.
export function LatencyPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const [text, setText] = useState("");
  const [remote, setRemote] = useState("");
  const timers = useRef<number[]>([]);
  useEffect(() => () => timers.current.forEach((id) => clearTimeout(id)), []);
  return (
    <Page title={t(MORE_TEXTS.latencyTitle)}>
      <p class="muted">{t(MORE_TEXTS.latencyBody)}</p>
      <div class="card">
        <textarea rows={4} aria-label={t(MORE_TEXTS.latencyTitle)} value={text} onInput={(e) => {
          const v = (e.target as HTMLTextAreaElement).value;
          setText(v);
          timers.current.push(window.setTimeout(() => setRemote(v), 260));
        }} />
        <p class="muted">{t(MORE_TEXTS.confirmed)}: <span class="mono">{remote}</span></p>
      </div>
    </Page>
  );
}
