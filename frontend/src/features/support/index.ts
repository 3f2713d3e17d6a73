import type { Feature } from "../registry";
import { SUPPORT_TEXTS, SupportPage } from "./page";

// The help desk for technicians.
export function supportFeature(): Feature {
  return { id: "support", routes: [{ id: "support", order: 650, label: SUPPORT_TEXTS.supportTitle, icon: "support", page: SupportPage }] };
}
