import type { Feature } from "../registry";
import { HOST_TEXTS, RemoteHostSettings } from "./settings";

// Hosting: the switch that lets other computers connect to this one.
export const feature: Feature = {
  id: "host",
  settings: [{ id: "remote.host", order: 250, title: HOST_TEXTS.allowRemote, component: RemoteHostSettings }],
};
