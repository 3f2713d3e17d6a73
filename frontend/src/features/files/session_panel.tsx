import { useEffect, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { ErrorLine, translator } from "../pages/common";
import { FileManager } from "./page";
import { sessionPeers, type SessionFilesView } from "./session_peer";

export const SESSION_FILES_TEXTS = {
  title: { en: "Files", zh: "文件" },
  askCode: {
    en: "To send files to {name} or fetch from its shared folders, ask the person there for the access code: they find it under “Share my folders” on their computer.",
    zh: "要向 {name} 发送文件或从其共享文件夹取回文件，请向对方索取访问码：对方可在其电脑的“共享我的文件夹”中找到。",
  },
  code: { en: "Access code", zh: "访问码" },
  connect: { en: "Open shared folders", zh: "打开共享文件夹" },
  connecting: { en: "Opening…", zh: "正在打开…" },
  there: { en: "Shared on {name}", zh: "{name} 上的共享" },
  close: { en: "Close the connection", zh: "关闭连接" },
  noSession: { en: "Files travel within a live session.", zh: "文件需在进行中的会话内传输。" },
  desktop: { en: "Sending files needs the desktop app.", zh: "发送文件需要桌面应用。" },
} satisfies Record<string, Text>;

// The session's Files panel: this computer's folders beside the other
// computer's shared folders, over the session's link, once its person gave
// the access code.
export function SessionFilesPanel({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const session = api.activeSession;
  const bridge = api.bridge;
  const [view, setView] = useState<SessionFilesView | null>(null);
  const [code, setCode] = useState("");
  useEffect(() => (bridge && session ? sessionPeers(bridge).subscribe(session.sessionId, setView) : undefined),
    [bridge, session?.sessionId]);
  if (!bridge) return <p class="muted">{t(SESSION_FILES_TEXTS.desktop)}</p>;
  if (!session) return <p class="muted">{t(SESSION_FILES_TEXTS.noSession)}</p>;
  const peers = sessionPeers(bridge);
  if (!view?.peer) {
    return (
      <form class="stack session-files" data-testid="session-files-connect"
        onSubmit={(e) => { e.preventDefault(); if (code.trim()) void peers.connect(session.sessionId, code); }}>
        <p class="muted">{t(SESSION_FILES_TEXTS.askCode, { name: session.device.name })}</p>
        <label class="field">
          <span>{t(SESSION_FILES_TEXTS.code)}</span>
          <input name="accessCode" class="mono" autoComplete="off" spellcheck={false} value={code}
            onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" class="button primary" disabled={!code.trim() || view?.connecting}>
          {t(view?.connecting ? SESSION_FILES_TEXTS.connecting : SESSION_FILES_TEXTS.connect)}
        </button>
        <ErrorLine text={view?.error ?? null} />
      </form>
    );
  }
  return (
    <div class="stack session-files" data-testid="session-files">
      <FileManager api={api} peer={view.peer} jobs={view.jobs} compact
        remoteTitle={t(SESSION_FILES_TEXTS.there, { name: session.device.name })} />
      <button type="button" class="button small" onClick={() => void peers.disconnect(session.sessionId)}>{t(SESSION_FILES_TEXTS.close)}</button>
    </div>
  );
}
