import type { Feature } from "../registry";
import { AI_TEXTS, AiPage } from "./page";

// Tovak AI: session summaries and audit reports.
export function aiFeature(): Feature {
  return { id: "ai", routes: [{ id: "ai", order: 700, label: AI_TEXTS.aiTitle, page: AiPage }] };
}
