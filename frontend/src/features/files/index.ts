import type { Feature } from "../registry";
import { watchTransfers } from "./notices";
import { FILES_TEXTS, FilesPage } from "./page";
import { FILES_SETTINGS_TEXTS, FilesSettingsSection } from "./settings";
import { SESSION_FILES_TEXTS, SessionFilesPanel } from "./session_panel";

// The file manager of this computer's file service and its shared folders,
// and the session's Files panel for the other computer's.
export const feature: Feature = {
  id: "files",
  panels: [{ id: "files.panel", order: 300, width: 460, title: SESSION_FILES_TEXTS.title, component: SessionFilesPanel }],
  routes: [{ id: "files", order: 500, label: FILES_TEXTS.title, page: FilesPage }],
  settings: [
    {
      id: "files",
      order: 550,
      title: FILES_SETTINGS_TEXTS.sharing,
      description: FILES_SETTINGS_TEXTS.description,
      component: FilesSettingsSection,
    },
  ],
  setup: watchTransfers,
};
