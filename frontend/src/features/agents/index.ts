import type { Feature } from "../registry";
import { AgentsPage, TEXTS } from "./page";

// AI agents: rules, live sessions and the audit log, on their own route next
// to the other tools (the "ai" route is the Tovak AI page).
export function agentsFeature(): Feature {
  return {
    id: "agents",
    routes: [{ id: "agents", order: 650, icon: "agents", label: TEXTS.title, page: AgentsPage }],
  };
}
