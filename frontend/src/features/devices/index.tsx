import type { KeyValue } from "../../shell/store";
import type { Feature } from "../registry";
import type { Get } from "../session/common";
import { DevicesPanel, DevicesSettings, VS } from "./panel";

// Printing and the camera lent to a session: the panel and Settings › Devices.
export function devicesFeature(get: Get, store: KeyValue): Feature {
  return {
    id: "devices",
    toolbar: [{ id: "devices.panel", order: 270, label: VS.devices, panel: "devices.panel" }],
    panels: [{ id: "devices.panel", title: VS.devices, width: 380, component: () => <DevicesPanel get={get} store={store} /> }],
    settings: [{ id: "devices", order: 610, title: VS.devices, component: () => <DevicesSettings get={get} store={store} /> }],
  };
}
