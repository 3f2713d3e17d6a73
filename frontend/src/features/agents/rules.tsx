import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { agentsClient, withRule, withScope, type AgentRulesReply, type AgentScope } from "./client";

export const RULES_TEXTS = {
  title: { en: "AI agents", zh: "AI 代理" },
  description: { en: "Whether AI agents may connect to this computer, and what they may do.", zh: "AI 代理能否连接本机，以及可以做什么。" },
  allow: { en: "Allow AI agents to connect", zh: "允许 AI 代理连接" },
  widest: { en: "The most an agent may do", zh: "代理最多可以做的事" },
  view: { en: "See screen", zh: "查看屏幕" },
  control: { en: "Control mouse and keyboard", zh: "控制鼠标和键盘" },
  files: { en: "Read and write files", zh: "读写文件" },
  run: { en: "Run commands", zh: "运行命令" },
  prompt: { en: "Ask me every time", zh: "每次都询问我" },
  desktop: { en: "Agent rules need the desktop app.", zh: "代理规则需要桌面应用。" },
} satisfies Record<string, Text>;

// Settings › AI agents: the rules every agent is measured against.
export function AgentRulesSettings({ api }: { api: AppApi }) {
  const t = api.t;
  const client = agentsClient(api);
  const [reply, setReply] = useState<AgentRulesReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async (op: () => Promise<AgentRulesReply>) => {
    try {
      setReply(await op());
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => {
    if (client) void run(() => client.rules());
  }, [api.bridge]);
  if (!client) return <p class="muted">{t(RULES_TEXTS.desktop)}</p>;
  const rules = reply?.rules;
  return (
    <div class="agent-rules">
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {rules && (
        <>
          <label class="row">
            <input
              type="checkbox"
              name="allowAgents"
              checked={rules.allowAgents}
              onChange={(e) => void run(() => client.saveRules(withRule(rules, "allowAgents", (e.target as HTMLInputElement).checked)))}
            />
            {t(RULES_TEXTS.allow)}
          </label>
          <p class="muted small">{t(RULES_TEXTS.widest)}</p>
          {(["view", "control", "files", "run"] as (keyof AgentScope)[]).map((k) => (
            <label class="row indent" key={k}>
              <input
                type="checkbox"
                name={`scope-${k}`}
                checked={k === "view" || rules.scope[k]}
                disabled={k === "view" || !rules.allowAgents}
                onChange={(e) => void run(() => client.saveRules(withScope(rules, k, (e.target as HTMLInputElement).checked)))}
              />
              {t(RULES_TEXTS[k])}
            </label>
          ))}
          <label class="row">
            <input
              type="checkbox"
              name="alwaysPrompt"
              checked={rules.alwaysPrompt}
              disabled={!rules.allowAgents}
              onChange={(e) => void run(() => client.saveRules(withRule(rules, "alwaysPrompt", (e.target as HTMLInputElement).checked)))}
            />
            {t(RULES_TEXTS.prompt)}
          </label>
        </>
      )}
    </div>
  );
}
