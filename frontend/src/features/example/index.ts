import type { Feature } from "../registry";
import { copyDeviceId, EXAMPLE_TEXTS, NotesPanel } from "./notes";

// A small feature written the way every feature is: session notes kept on
// this computer, and a device action that copies a device's ID. Nothing here
// calls the program.
export const feature: Feature = {
  id: "example",
  toolbar: [{ id: "example.notes", order: 900, label: EXAMPLE_TEXTS.notes, panel: "example.notes" }],
  panels: [{ id: "example.notes", order: 900, title: EXAMPLE_TEXTS.notes, width: 360, component: NotesPanel }],
  deviceActions: [{ id: "example.copyId", order: 900, label: EXAMPLE_TEXTS.copyId, run: (api, deviceId) => copyDeviceId(api, deviceId) }],
};
