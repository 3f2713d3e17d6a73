import type { Feature } from "../registry";
import { FLEET_TEXTS, FleetPage } from "./page";

// The organisation's devices and the fleet remote shell.
export function fleetFeature(): Feature {
  return { id: "fleet", routes: [{ id: "fleet", order: 600, label: FLEET_TEXTS.fleetTitle, page: FleetPage }] };
}
