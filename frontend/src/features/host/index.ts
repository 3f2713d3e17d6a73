import type { Feature } from "../registry";
import { watchHostNotices } from "./notices";
import { HOST_TEXTS, RemoteHostSettings } from "./settings";

// Hosting: the switch that lets other computers connect to this one, and what
// the person here is told of requests it could not take.
export const feature: Feature = {
  id: "host",
  settings: [{ id: "remote.host", order: 250, title: HOST_TEXTS.allowRemote, component: RemoteHostSettings }],
  setup: (api) => watchHostNotices(api),
};
