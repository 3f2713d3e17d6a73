import type { Feature } from "../registry";
import { UpdatesSettings } from "./settings";

// Updates and crash reports.
export const feature: Feature = {
  id: "release",
  settings: [{ id: "release.updates", order: 900, title: { en: "Updates and diagnostics", zh: "更新与诊断" }, component: UpdatesSettings }],
};
