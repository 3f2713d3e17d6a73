import { useEffect, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import { pick, type Text } from "../../i18n/i18n";
import { AgentsClient, chainState, withRule, type AgentRulesReply, type AgentsSnapshot } from "./client";

export const TEXTS = {
  title: { en: "AI agents", zh: "AI 代理" },
  intro: {
    en: "AI agents act on this computer through the agent bridge. Decide whether they may connect, and watch what they do.",
    zh: "AI 代理通过代理桥在本机上操作。决定它们能否连接，并查看它们的操作。",
  },
  allow: { en: "Allow AI agents to connect", zh: "允许 AI 代理连接" },
  control: { en: "Let agents control the mouse and keyboard", zh: "允许代理控制鼠标和键盘" },
  prompt: { en: "Always ask me first", zh: "每次都先询问我" },
  sessions: { en: "Live agent sessions", zh: "进行中的代理会话" },
  none: { en: "No agent is working right now.", zh: "当前没有代理在工作。" },
  stale: { en: "quiet", zh: "无响应" },
  stop: { en: "Stop", zh: "停止" },
  stopAll: { en: "Stop all agents", zh: "停止所有代理" },
  audit: { en: "Audit log", zh: "审计日志" },
  noAudit: { en: "Nothing logged yet.", zh: "尚无日志。" },
  chain_empty: { en: "No entries to check", zh: "没有可检查的条目" },
  chain_verified: { en: "Intact and signed by this device", zh: "完整，并由本设备签名" },
  chain_unsigned: { en: "Intact, but not signed by this device: unverified", zh: "完整，但未经本设备签名：未验证" },
  chain_broken: { en: "Integrity check failed", zh: "完整性检查失败" },
  refresh: { en: "Refresh", zh: "刷新" },
} satisfies Record<string, Text>;

export function AgentsPage({ api }: { api: AppApi }) {
  const t = (x: Text) => pick(x, api.locale);
  const client = api.bridge ? new AgentsClient(api.bridge) : null;
  const [rules, setRules] = useState<AgentRulesReply | null>(null);
  const [snap, setSnap] = useState<AgentsSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);

  const run = async <T,>(op: () => Promise<T>, then: (v: T) => void) => {
    setError(null);
    try {
      then(await op());
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };
  const refresh = () => {
    if (client) void run(() => client.snapshot(), setSnap);
  };

  useEffect(() => {
    if (!client) return;
    void run(() => client.rules(), setRules);
    refresh();
    const timer = setInterval(refresh, 5000);
    return () => clearInterval(timer);
  }, [api.bridge]);

  const state = snap ? chainState(snap) : "empty";
  return (
    <section class="page agents-page">
      <h1>{t(TEXTS.title)}</h1>
      <p class="muted">{t(TEXTS.intro)}</p>
      {error && <p class="error" role="alert">{error}</p>}
      {client && rules && (
        <div class="card agent-rules">
          {(["allowAgents", "control", "alwaysPrompt"] as const).map((key) => {
            const on = key === "control" ? rules.rules.scope.control : rules.rules[key];
            const label = key === "allowAgents" ? TEXTS.allow : key === "control" ? TEXTS.control : TEXTS.prompt;
            return (
              <label class="row" key={key}>
                <input type="checkbox" name={key} checked={on}
                  disabled={key !== "allowAgents" && !rules.rules.allowAgents}
                  onChange={(e) => void run(() => client.saveRules(withRule(rules.rules, key, (e.target as HTMLInputElement).checked)), setRules)} />
                {t(label)}
              </label>
            );
          })}
        </div>
      )}
      <div class="card agent-sessions">
        <div class="row spread">
          <h2>{t(TEXTS.sessions)}</h2>
          <button type="button" class="button" onClick={refresh}>{t(TEXTS.refresh)}</button>
          {snap && snap.sessions.length > 0 && client && (
            <button type="button" class="button danger" onClick={() => void run(() => client.stop(null), refresh)}>{t(TEXTS.stopAll)}</button>
          )}
        </div>
        {snap && snap.sessions.length === 0 && <p class="muted">{t(TEXTS.none)}</p>}
        <ul class="list">
          {snap?.sessions.map((s) => (
            <li key={s.sessionId} class={s.stale ? "stale" : ""} data-session={s.sessionId}>
              <strong>{s.agentName}</strong> · {s.deviceName} · {s.lastAction} ({s.actions})
              {s.stale && <span class="chip">{t(TEXTS.stale)}</span>}
              {client && <button type="button" class="button" onClick={() => void run(() => client.stop(s.sessionId), refresh)}>{t(TEXTS.stop)}</button>}
            </li>
          ))}
        </ul>
      </div>
      <div class="card agent-audit">
        <h2>{t(TEXTS.audit)}</h2>
        <p class={`chain chain-${state}`} data-chain={state}>
          {t(TEXTS[`chain_${state}`])}{snap?.chainError ? ` (${snap.chainError})` : ""}
        </p>
        {snap && snap.audit.length === 0 && <p class="muted">{t(TEXTS.noAudit)}</p>}
        {snap && snap.audit.length > 0 && (
          <table class="audit-rows">
            <tbody>
              {snap.audit.map((r) => (
                <tr key={r.seq}><td>{r.seq}</td><td>{r.actor}</td><td>{r.action}</td><td>{r.target}</td><td>{r.outcome}</td></tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </section>
  );
}
