import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { Page, translator } from "../pages/common";

export const AI_TEXTS = {
  aiTitle: { en: "Tovak AI", zh: "Tovak AI" },
  aiBody: { en: "Session summaries and audit reports appear here after sessions end.", zh: "会话结束后，会话摘要和审计报告会显示在这里。" },
  aiNone: { en: "No session summaries yet.", zh: "尚无会话摘要。" },
} satisfies Record<string, Text>;

export const TIMELINE_KEY = "tr.ai.timeline.v1";

export function AiPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  let sessions: { sessionId: string; device?: string; summary?: string }[] = [];
  try {
    const raw = JSON.parse(localStorage.getItem(TIMELINE_KEY) ?? "[]") as unknown;
    if (Array.isArray(raw)) sessions = raw.slice(-200) as typeof sessions;
  } catch { /* a damaged timeline reads as empty */ }
  return (
    <Page title={t(AI_TEXTS.aiTitle)}>
      <p class="muted">{t(AI_TEXTS.aiBody)}</p>
      <div class="card">
        {sessions.length === 0 ? <p class="muted">{t(AI_TEXTS.aiNone)}</p> : (
          <ul class="list">{sessions.map((s) => <li key={s.sessionId}><span class="row-title">{s.device ?? s.sessionId}</span> <span class="muted">{s.summary ?? ""}</span></li>)}</ul>
        )}
      </div>
    </Page>
  );
}
