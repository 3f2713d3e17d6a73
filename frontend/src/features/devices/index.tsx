import type { Feature } from "../registry";
import { DevicesPanel, DevicesSettings, VS } from "./panel";

// Printing and the camera lent to a session: the panel and Settings › Devices.
export const feature: Feature = {
  id: "devices",
  toolbar: [{ id: "devices.panel", order: 270, label: VS.devices, panel: "devices.panel" }],
  panels: [{ id: "devices.panel", title: VS.devices, width: 380, component: DevicesPanel }],
  settings: [{ id: "devices", order: 610, title: VS.devices, component: DevicesSettings }],
};
