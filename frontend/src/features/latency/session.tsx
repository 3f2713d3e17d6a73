import type { KeyValue } from "../../shell/store";
import type { Feature } from "../registry";
import { active, type Get } from "../session/common";
import { readLatencyPrefs } from "./model";
import { LatencyOverlay, latencySetup } from "./overlay";
import { LatencyPanel, LS, saveLatency } from "./panel";

// Latency hiding, on this computer only: predictions over the picture, their
// debug outlines, and the input-to-picture estimate.
export function latencySessionFeature(get: Get, store: KeyValue): Feature {
  const inSession = () => active(get()) !== null;
  return {
    // Beside the demonstration page's own feature ("latency").
    id: "latency.session",
    setup: () => latencySetup(get),
    toolbar: [
      { id: "latency.panel", order: 250, label: LS.latency, panel: "latency.panel" },
      { id: "latency.overlay", order: 251, label: LS.overlay, active: () => readLatencyPrefs(store).debug, run: () => {
        const p = readLatencyPrefs(store);
        saveLatency(store, { ...p, debug: !p.debug });
      } },
    ],
    panels: [{ id: "latency.panel", title: LS.latency, width: 340, component: () => <LatencyPanel get={get} store={store} /> }],
    overlays: [{ id: "latency.overlay", order: 3, when: inSession, component: () => <LatencyOverlay get={get} store={store} /> }],
  };
}

