import type { Feature } from "../registry";
import { JOIN_TEXTS, SupportJoinPage } from "./join";
import { SupportPage } from "./page";
import { SUPPORT_TEXTS } from "./texts";

// The help desk for technicians, and the customer's side of a request.
export const feature: Feature = {
  id: "support",
  routes: [
    { id: "support", order: 650, label: SUPPORT_TEXTS.supportTitle, icon: "support", page: SupportPage },
    { id: "support.join", order: 660, label: JOIN_TEXTS.joinTitle, page: SupportJoinPage },
  ],
};
