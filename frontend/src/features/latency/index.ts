import type { Feature } from "../registry";
import { LATENCY_TEXTS, LatencyPage } from "./page";

// A local demonstration of latency hiding.
export function latencyFeature(): Feature {
  return { id: "latency", routes: [{ id: "latency", order: 650, label: LATENCY_TEXTS.latencyTitle, icon: "latency", page: LatencyPage }] };
}
