import type { Feature } from "../registry";
import { liveCount, watchAgents } from "./live";
import { AgentsPage, TEXTS } from "./page";
import { AgentRulesSettings, RULES_TEXTS } from "./rules";

// AI agents: live sessions (with a warning when one starts), the audit log,
// and the rules in the settings. The "ai" route is the Tovak AI page.
export const feature: Feature = {
  id: "agents",
  routes: [{ id: "agents", order: 650, icon: "agents", label: TEXTS.title, page: AgentsPage, badge: () => liveCount() || null }],
  settings: [
    { id: "agents.rules", order: 310, title: RULES_TEXTS.title, description: RULES_TEXTS.description, component: AgentRulesSettings },
  ],
  setup: (api) => watchAgents(api),
};
