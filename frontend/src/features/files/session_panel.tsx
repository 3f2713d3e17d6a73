import { useEffect, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { saidWithDetails } from "../../i18n/program";
import { ErrorLine } from "../../ui/kit";
import { FILES_SYSTEM_TEXTS } from "./client";
import { FileManager } from "./page";
import { sessionPeers, type SessionFilesView } from "./session_peer";

export const SESSION_FILES_TEXTS = {
  title: { en: "Files", zh: "文件" },
  askFirst: {
    en: "To send files to {name} or fetch from its shared folders, the person there has to allow it.",
    zh: "要向 {name} 发送文件或从其共享文件夹取回文件，需要对方允许。",
  },
  ask: { en: "Ask for access", zh: "请求访问" },
  waiting: { en: "Waiting for the person at {name} to allow it…", zh: "正在等待 {name} 处的人允许…" },
  orCode: {
    en: "Or enter the access code they give you (under “Share my folders” on their computer).",
    zh: "或输入对方提供的访问码（在对方电脑的“共享我的文件夹”中）。",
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
// computer's shared folders, over the session's link, once its person
// allowed it (or gave the access code).
export function SessionFilesPanel({ api }: { api: AppApi }) {
  const t = api.t;
  const session = api.activeSession?.info ?? null;
  const bridge = api.bridge;
  const [view, setView] = useState<SessionFilesView | null>(null);
  const [code, setCode] = useState("");
  useEffect(
    () => (bridge && session ? sessionPeers(bridge).subscribe(session.sessionId, setView) : undefined),
    [bridge, session?.sessionId],
  );
  if (!bridge) return <p class="muted">{t(SESSION_FILES_TEXTS.desktop)}</p>;
  if (!session) return <p class="muted">{t(SESSION_FILES_TEXTS.noSession)}</p>;
  const peers = sessionPeers(bridge);
  if (!view?.peer) {
    return (
      <form
        class="stack session-files"
        data-testid="session-files-connect"
        onSubmit={(e) => {
          e.preventDefault();
          if (code.trim()) void peers.connect(session.sessionId, code);
        }}
      >
        <p>{t(SESSION_FILES_TEXTS.askFirst, { name: api.said(session.device.name) })}</p>
        <button
          type="button"
          class="button primary"
          disabled={view?.asking || view?.connecting}
          onClick={() => void peers.ask(session.sessionId)}
        >
          {t(SESSION_FILES_TEXTS.ask)}
        </button>
        {view?.asking && (
          <p class="muted" role="status" data-testid="share-waiting">
            {t(SESSION_FILES_TEXTS.waiting, { name: api.said(session.device.name) })}
          </p>
        )}
        <ErrorLine text={view?.error ? saidWithDetails(view.error, api.locale, FILES_SYSTEM_TEXTS) : null} />
        <p class="muted small">{t(SESSION_FILES_TEXTS.orCode)}</p>
        <label class="field">
          <span>{t(SESSION_FILES_TEXTS.code)}</span>
          <input
            name="accessCode"
            class="mono"
            autoComplete="off"
            spellcheck={false}
            value={code}
            onInput={(e) => setCode((e.target as HTMLInputElement).value)}
          />
        </label>
        <button type="submit" class="button" disabled={!code.trim() || view?.connecting}>
          {t(view?.connecting ? SESSION_FILES_TEXTS.connecting : SESSION_FILES_TEXTS.connect)}
        </button>
      </form>
    );
  }
  return (
    <div class="stack session-files" data-testid="session-files">
      <FileManager
        api={api}
        peer={view.peer}
        jobs={view.jobs}
        compact
        remoteTitle={t(SESSION_FILES_TEXTS.there, { name: api.said(session.device.name) })}
      />
      <button type="button" class="button small" onClick={() => void peers.disconnect(session.sessionId)}>
        {t(SESSION_FILES_TEXTS.close)}
      </button>
    </div>
  );
}
