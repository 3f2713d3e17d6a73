import type { Feature } from "../registry";
import { AgentsPage, TEXTS } from "./page";

// AI agents: rules, live sessions and the audit log, on the "ai" route.
export function agentsFeature(): Feature {
  return {
    id: "agents",
    routes: [{ id: "ai", label: TEXTS.title, page: AgentsPage }],
  };
}
