import { useState } from "preact/hooks";
import type { KeyValue } from "../../base/storage";
import { saidOf, T } from "../../i18n/i18n";
import { sayIn } from "../../i18n/program";
import type { AppApi } from "../../shell/appapi";
import { createStore } from "../../base/store";
import { knownDisplay } from "../../shell/sessions";
import { useApp, useStore } from "../../ui/hooks";
import { Row } from "../../ui/kit";
import { answerText, askedMessages, type Message } from "./answers";
import { AI_BASE_KEY, aiClient } from "./service";

export const AIS = {
  agent: T("AI agent", "AI 代理"),
  assist: T("AI assistant", "AI 助手"),
  doctor: T("Connection doctor", "连接诊断"),
  ask: T("Ask", "提问"),
  run: T("Plan", "规划"),
  diagnose: T("Diagnose", "诊断"),
  thinking: T("Working…", "处理中…"),
  base: T("AI service address", "AI 服务地址"),
  save: T("Save", "保存"),
  needBase: T("Enter the AI service's address to use the assistant.", "请输入 AI 服务地址以使用助手。"),
  proposed: T("Proposed actions (nothing runs without you)", "建议的操作（未经您同意不会执行）"),
  agentHint: T("Describe what should be done on the other computer.", "描述要在另一台电脑上完成的事。"),
  assistHint: T("Ask about what you see in this session.", "询问本会话中看到的内容。"),
  doctorHint: T("Reads this session's figures and explains what limits it.", "读取本会话的数据并说明限制所在。"),
  doctorAsks: T("What limits this connection, and what can I change?", "是什么限制了这个连接？我可以改变什么？"),
  failed: T("No answer: {error}", "没有回答：{error}"),
};

function BaseField({ t, store, onSaved }: { t: AppApi["t"]; store: KeyValue; onSaved: () => void }) {
  const [v, setV] = useState(store.getItem(AI_BASE_KEY) ?? "");
  return (
    <form
      class="feature-row"
      onSubmit={(e) => {
        e.preventDefault();
        store.setItem(AI_BASE_KEY, v.trim());
        onSaved();
      }}
    >
      <input
        type="url"
        value={v}
        placeholder="https://"
        aria-label={t(AIS.base)}
        onInput={(e) => setV((e.target as HTMLInputElement).value)}
      />
      <button type="submit" class="button small">
        {t(AIS.save)}
      </button>
    </form>
  );
}

type Kind = "agent" | "assist" | "doctor";

// One conversation per panel kind and session, kept while the page lives:
// what was asked and answered, the actions last proposed, and whether a
// question is on its way (a panel closed and opened again meanwhile still
// shows it busy, and its answer lands there).
interface Conversation {
  log: Message[];
  tools: string[];
  busy: boolean;
}
const NO_CONVERSATION: Conversation = { log: [], tools: [], busy: false };
const conversations = createStore<Record<string, Conversation>>({});

// The three AI panels share one shape: a prompt, the answer as it streams
// (assistant) or whole (agent's proposed actions, doctor's diagnosis).
export function AiPanel({ api, kind }: { api: AppApi; kind: Kind }) {
  useApp(api);
  const o = api.activeSession;
  const key = `${kind}:${o?.info.sessionId ?? ""}`;
  const { log, tools, busy } = useStore(conversations)[key] ?? NO_CONVERSATION;
  const [draft, setDraft] = useState("");
  const [, setN] = useState(0);
  // The stored address, else the program's; the field shows when a request
  // finds neither.
  const [noBase, setNoBase] = useState(false);
  const base = !noBase;
  const change = (next: Partial<Conversation>) =>
    conversations.set((all) => ({ ...all, [key]: { ...(all[key] ?? NO_CONVERSATION), ...next } }));
  const keep = (l: Message[]) => change({ log: l });
  const context = (): Message => {
    const s = o?.stats;
    const listed = o?.info.displays.find((x) => x.id === o.info.activeDisplayId);
    const d = o && listed ? knownDisplay(o, listed) : undefined;
    const figures = d
      ? [d.width > 0 && d.height > 0 ? `${d.width}×${d.height}` : "", d.refreshHz > 0 ? `at ${d.refreshHz} Hz` : ""].filter(Boolean)
      : [];
    return {
      role: "system",
      content: [
        `Remote session with ${o?.info.device.name ?? "a computer"}${figures.length ? `, display ${figures.join(" ")}` : ""}.`,
        s
          ? `Round trip ${s.rttMs ?? "?"} ms, ${s.fps ?? "?"} fps, ${s.bitrateKbps ?? "?"} kbit/s, loss ${s.lossPct ?? "?"} %.`
          : "No statistics yet.",
        o?.photon ? `Input to picture p50 ${Math.round(o.photon.p50)} ms, p95 ${Math.round(o.photon.p95)} ms.` : "",
      ]
        .filter(Boolean)
        .join(" "),
    };
  };
  const send = async () => {
    if (!base || busy) return;
    const text = kind === "doctor" ? api.t(AIS.doctorAsks) : draft.trim();
    if (!text) return;
    const asked: Message = kind === "doctor" ? { role: "user", content: text, asked: AIS.doctorAsks } : { role: "user", content: text };
    const next: Message[] = [...log, asked];
    change({ log: next, tools: [], busy: true });
    setDraft("");
    const messages = [context(), ...askedMessages(next)];
    try {
      let client;
      try {
        client = await aiClient(api.bridge);
      } catch (e) {
        setNoBase(true);
        throw e;
      }
      if (kind === "assist") {
        let answer = "";
        keep([...next, { role: "assistant", content: "" }]);
        await client.stream("assist", { messages }, (c) => {
          if (!c.content) return;
          answer += c.content;
          keep([...next, { role: "assistant", content: answer }]);
        });
      } else {
        const r = answerText(await client.ask(kind === "agent" ? "agent" : "fast", { messages, json: kind === "doctor" }));
        change({ log: [...next, { role: "assistant", content: r.content }], tools: r.tools });
      }
    } catch (e) {
      // Said beside the question, where its answer would be.
      keep([...log, { ...asked, failed: saidOf(e) }]);
    } finally {
      change({ busy: false });
    }
  };
  const hint = kind === "agent" ? AIS.agentHint : kind === "assist" ? AIS.assistHint : AIS.doctorHint;
  return (
    <div class="feature ai-panel" data-testid={`ai-${kind}`}>
      <p class="muted small">{api.t(hint)}</p>
      {noBase && (
        <>
          <p class="muted small">{api.t(AIS.needBase)}</p>
          <Row label={api.t(AIS.base)}>
            <BaseField
              t={api.t}
              store={api.storage}
              onSaved={() => {
                setNoBase(false);
                setN((n) => n + 1);
              }}
            />
          </Row>
        </>
      )}
      <ol class="ai-log" data-testid="ai-log">
        {log.map((m, i) => (
          <li key={i} class={`ai-${m.role}`}>
            {m.asked ? api.t(m.asked) : m.content}
            {m.failed !== undefined && (
              <p class="form-error small" role="alert" data-testid="ai-failed">
                {api.t(AIS.failed, { error: sayIn(m.failed, api.locale) })}
              </p>
            )}
          </li>
        ))}
      </ol>
      {tools.length > 0 && (
        <div data-testid="ai-tools">
          <h4>{api.t(AIS.proposed)}</h4>
          <ul class="plain">
            {tools.map((t, i) => (
              <li key={i}>
                <code>{t}</code>
              </li>
            ))}
          </ul>
        </div>
      )}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        {kind !== "doctor" && (
          <textarea
            rows={3}
            value={draft}
            aria-label={api.t(kind === "agent" ? AIS.agent : AIS.assist)}
            onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
          />
        )}
        <button type="submit" class="button small" disabled={!base || busy} aria-busy={busy}>
          {api.t(busy ? AIS.thinking : kind === "agent" ? AIS.run : kind === "assist" ? AIS.ask : AIS.diagnose)}
        </button>
      </form>
    </div>
  );
}

// Ctrl+Shift+K opens the assistant over a session.
export function assistKey(api: AppApi): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (!(e.ctrlKey || e.metaKey) || !e.shiftKey || e.altKey || e.code !== "KeyK") return;
    if (!api.activeSession) return;
    e.preventDefault();
    api.openPanel("ai.assist");
  };
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}
