import type { Feature } from "../registry";
import { FILES_TEXTS, FilesPage } from "./page";
import { FILES_SETTINGS_TEXTS, FilesSettingsSection } from "./settings";

// The file manager of this computer's file service and its shared folders.
export function filesFeature(): Feature {
  return {
    id: "files",
    routes: [{ id: "files", order: 500, label: FILES_TEXTS.title, page: FilesPage }],
    settings: [{
      id: "files", order: 550, title: FILES_SETTINGS_TEXTS.sharing, description: FILES_SETTINGS_TEXTS.description,
      component: FilesSettingsSection,
    }],
  };
}
