import type { Feature } from "../registry";
import { TEXTS, UnattendedSettings } from "./settings";

// Unattended access: its section of the settings page.
export const feature: Feature = {
  id: "unattended",
  settings: [{ id: "unattended.security", order: 300, title: TEXTS.title, description: TEXTS.description, component: UnattendedSettings }],
};
