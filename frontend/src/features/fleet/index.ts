import type { Feature } from "../registry";
import { FleetPage } from "./page";
import { FLEET_TEXTS } from "./texts";

// The organisation's fleet: devices, scripts, files, alerts, audit, people
// and the remote shell.
export const feature: Feature = {
  id: "fleet",
  routes: [{ id: "fleet", order: 600, label: FLEET_TEXTS.fleetTitle, page: FleetPage }],
};
