import type { KeyValue } from "../../shell/store";
import type { Feature } from "../registry";
import { active, type Get } from "../session/common";
import { AIS, AiPanel } from "./panels";

// The AI panels of a session (agent, assistant, connection doctor); Ctrl+Shift+K
// opens the assistant.
export function aiSessionFeature(get: Get, store: KeyValue): Feature {
  return {
    // Beside the AI page's own feature ("ai").
    id: "ai.session",
    setup: (api) => {
      const onKey = (e: KeyboardEvent) => {
        if (!(e.ctrlKey || e.metaKey) || !e.shiftKey || e.altKey || e.code !== "KeyK") return;
        if (!active(get())) return;
        e.preventDefault();
        api.openPanel("ai.assist");
      };
      window.addEventListener("keydown", onKey);
      return () => window.removeEventListener("keydown", onKey);
    },
    toolbar: [
      { id: "ai.agent", order: 100, label: AIS.agent, panel: "ai.agent" },
      { id: "ai.assist", order: 110, label: AIS.assist, panel: "ai.assist" },
      { id: "ai.doctor", order: 120, label: AIS.doctor, panel: "ai.doctor" },
    ],
    panels: [
      { id: "ai.agent", title: AIS.agent, width: 380, component: () => <AiPanel get={get} store={store} kind="agent" /> },
      { id: "ai.assist", title: AIS.assist, width: 380, component: () => <AiPanel get={get} store={store} kind="assist" /> },
      { id: "ai.doctor", title: AIS.doctor, width: 360, component: () => <AiPanel get={get} store={store} kind="doctor" /> },
    ],
  };
}
