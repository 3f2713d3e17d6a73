import type { Feature } from "../registry";
import { FILES_TEXTS, FilesPage, FilesSettings } from "./files";
import {
  AddressBookPage, AiPage, FleetPage, LatencyPage, MORE_TEXTS, RecordingPolicySettings, RecordingsPage,
  RemoteHostSettings, SupportPage, UpdatesSettings,
} from "./more";

// The pages of the sidebar that sit on the program's subsystems, and their
// settings sections.
export function pagesFeature(): Feature {
  return {
    id: "pages",
    routes: [
      { id: "addressBook", order: 300, label: MORE_TEXTS.bookTitle, page: AddressBookPage },
      { id: "files", order: 500, label: FILES_TEXTS.title, page: FilesPage },
      { id: "fleet", order: 600, label: MORE_TEXTS.fleetTitle, page: FleetPage },
      { id: "latency", order: 650, label: MORE_TEXTS.latencyTitle, icon: "latency", page: LatencyPage },
      { id: "recordings", order: 650, label: MORE_TEXTS.recordingsTitle, icon: "record", page: RecordingsPage },
      { id: "support", order: 650, label: MORE_TEXTS.supportTitle, icon: "support", page: SupportPage },
      { id: "ai", order: 700, label: MORE_TEXTS.aiTitle, page: AiPage },
    ],
    settings: [
      { id: "remote.host", order: 250, title: MORE_TEXTS.allowRemote, component: RemoteHostSettings },
      { id: "recording.policy", order: 300, title: MORE_TEXTS.recordAuto, component: RecordingPolicySettings },
      { id: "files", order: 550, title: FILES_TEXTS.sharing, component: FilesSettings },
      { id: "release.updates", order: 900, title: { en: "Updates and diagnostics", zh: "更新与诊断" }, component: UpdatesSettings },
    ],
  };
}
