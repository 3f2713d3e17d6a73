import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useStore } from "../../ui/hooks";
import { agentsClient, chainState, type AgentsSnapshot } from "./client";
import { agents, refreshAgents } from "./live";
import "./agents.css";
import { dateTimeText } from "../../i18n/dates";

export const TEXTS = {
  title: { en: "AI agents", zh: "AI 代理" },
  intro: {
    en: "AI agents act on this computer through the agent bridge. Watch what they do and stop them at any time.",
    zh: "AI 代理通过代理桥在本机上操作。您可以查看它们的操作并随时停止。",
  },
  sessions: { en: "Live agent sessions", zh: "进行中的代理会话" },
  none: { en: "No agent is working right now.", zh: "当前没有代理在工作。" },
  stale: { en: "Not responding", zh: "无响应" },
  stop: { en: "Stop", zh: "停止" },
  stopAll: { en: "Stop all agents", zh: "停止所有代理" },
  stopping: { en: "Asked {n} to stop.", zh: "已要求 {n} 停止。" },
  everyAgent: { en: "every agent", zh: "所有代理" },
  rules: { en: "Rules…", zh: "规则…" },
  scope: { en: "may {rights}", zh: "可{rights}" },
  view: { en: "see the screen", zh: "查看屏幕" },
  control: { en: "control", zh: "控制" },
  files: { en: "use files", zh: "使用文件" },
  run: { en: "run commands", zh: "运行命令" },
  started: { en: "started {time}", zh: "开始于 {time}" },
  actions: { en: "{n} actions · last: {action}", zh: "{n} 次操作 · 最近：{action}" },
  audit: { en: "Audit log", zh: "审计日志" },
  noAudit: { en: "Nothing logged yet.", zh: "尚无日志。" },
  chain_empty: { en: "No entries to check", zh: "没有可检查的条目" },
  chain_verified: { en: "Audit chain verified ({n} entries)", zh: "审计链已验证（{n} 条）" },
  chain_unsigned: {
    en: "Audit chain intact ({n} entries), but not signed by this device: unverified",
    zh: "审计链完整（{n} 条），但未经本设备签名：未验证",
  },
  chain_broken: { en: "Audit chain check failed: {error}", zh: "审计链检查失败：{error}" },
  loadFailed: { en: "Could not load agents: {error}", zh: "无法加载代理：{error}" },
} satisfies Record<string, Text>;

export function AgentsPage({ api }: { api: AppApi }) {
  const t = api.t;
  const client = agentsClient(api);
  const live = useStore(agents);
  const snap = live.snap;
  const [failure, setFailure] = useState<string | null>(null);
  // A stop that failed says so until the next read.
  useEffect(() => setFailure(null), [live]);
  const error = failure ?? live.error;
  const [notice, setNotice] = useState<string | null>(null);

  const stop = async (sessionId: string | null, who: string) => {
    if (!client) return;
    try {
      await client.stop(sessionId);
      setNotice(t(TEXTS.stopping, { n: who }));
      await refreshAgents(api);
    } catch (e) {
      setFailure(errorText(e));
    }
  };
  const state = snap ? chainState(snap) : "empty";
  const rights = (s: AgentsSnapshot["sessions"][number]) =>
    (["view", "control", "files", "run"] as const)
      .filter((k) => s.scope[k])
      .map((k) => t(TEXTS[k]))
      .join(", ");
  return (
    <section class="page agents-page">
      <div class="row spread">
        <h1>{t(TEXTS.title)}</h1>
        <button type="button" class="button small" onClick={() => api.openSettings("agents.rules")}>
          {t(TEXTS.rules)}
        </button>
      </div>
      <p class="muted">{t(TEXTS.intro)}</p>
      {error && (
        <p class="error form-error" role="alert">
          {t(TEXTS.loadFailed, { error })}
        </p>
      )}
      <div class="card agent-sessions">
        <div class="row spread">
          <h2 class="card-title">{t(TEXTS.sessions)}</h2>
          {snap && snap.sessions.length > 0 && client && (
            <button type="button" class="button danger" data-testid="agents-stop-all" onClick={() => void stop(null, t(TEXTS.everyAgent))}>
              {t(TEXTS.stopAll)}
            </button>
          )}
        </div>
        {snap && snap.sessions.length === 0 && <p class="muted">{t(TEXTS.none)}</p>}
        <ul class="list">
          {snap?.sessions.map((s) => (
            <li key={s.sessionId} class={s.stale ? "agent stale" : "agent"} data-session={s.sessionId}>
              <div>
                <span class="row-title">{s.agentName || s.agentId}</span> → <span>{s.deviceName || s.deviceId}</span>
                {s.stale && <span class="chip warn">{t(TEXTS.stale)}</span>}
                <div class="muted small">
                  {t(TEXTS.scope, { rights: rights(s) })} · {t(TEXTS.started, { time: dateTimeText(s.startedMs, api.locale) })}
                </div>
                <div class="muted small">{t(TEXTS.actions, { n: s.actions, action: s.lastAction || "—" })}</div>
              </div>
              {client && (
                <button
                  type="button"
                  class="button"
                  data-testid="agent-stop"
                  onClick={() => void stop(s.sessionId, s.agentName || s.agentId)}
                >
                  {t(TEXTS.stop)}
                </button>
              )}
            </li>
          ))}
        </ul>
        {notice && (
          <p class="muted" role="status">
            {notice}
          </p>
        )}
      </div>
      <div class="card agent-audit">
        <h2 class="card-title">{t(TEXTS.audit)}</h2>
        <p class={`chain chain-${state}`} data-chain={state}>
          {t(TEXTS[`chain_${state}`], { n: snap?.chainEntries ?? 0, error: snap?.chainError ?? "" })}
        </p>
        {snap && snap.audit.length === 0 && <p class="muted">{t(TEXTS.noAudit)}</p>}
        {snap && snap.audit.length > 0 && (
          <table class="audit-rows">
            <tbody>
              {snap.audit.map((r) => (
                <tr key={r.seq}>
                  <td>{r.seq}</td>
                  <td>{dateTimeText(r.ts, api.locale)}</td>
                  <td>{r.actor}</td>
                  <td>{r.action}</td>
                  <td>{r.target}</td>
                  <td>{r.outcome}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </section>
  );
}
