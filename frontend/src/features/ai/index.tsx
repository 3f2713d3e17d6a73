import type { Feature } from "../registry";
import { followSessions } from "./follow";
import { AI_TEXTS, AiPage } from "./page";
import { AIS, AiPanel, assistKey } from "./panels";

// Tovak AI: session summaries and audit reports, and the AI panels of a
// session (agent, assistant, connection doctor).
export const feature: Feature = {
  id: "ai",
  routes: [{ id: "ai", order: 700, label: AI_TEXTS.aiTitle, page: AiPage }],
  toolbar: [
    { id: "ai.agent", order: 100, label: AIS.agent, panel: "ai.agent" },
    { id: "ai.assist", order: 110, label: AIS.assist, panel: "ai.assist" },
    { id: "ai.doctor", order: 120, label: AIS.doctor, panel: "ai.doctor" },
  ],
  panels: [
    { id: "ai.agent", title: AIS.agent, width: 380, component: ({ api }) => <AiPanel api={api} kind="agent" /> },
    { id: "ai.assist", title: AIS.assist, width: 380, component: ({ api }) => <AiPanel api={api} kind="assist" /> },
    { id: "ai.doctor", title: AIS.doctor, width: 360, component: ({ api }) => <AiPanel api={api} kind="doctor" /> },
  ],
  setup: (api) => {
    const stops = [assistKey(api), followSessions(api, api.storage)];
    return () => {
      for (const stop of stops) stop();
    };
  },
};
