import type { Feature } from "../registry";
import { readLatencyPrefs } from "./model";
import { LatencyOverlay, latencySetup } from "./overlay";
import { LATENCY_TEXTS, LatencyPage } from "./page";
import { LatencyPanel, LS, saveLatency } from "./panel";

// Latency hiding, on this computer only: predictions over the picture, their
// debug outlines and the input-to-picture estimate, and a page that
// demonstrates it.
export const feature: Feature = {
  id: "latency",
  setup: latencySetup,
  routes: [{ id: "latency", order: 650, label: LATENCY_TEXTS.latencyTitle, icon: "latency", page: LatencyPage }],
  toolbar: [
    { id: "latency.panel", order: 250, label: LS.latency, panel: "latency.panel" },
    {
      id: "latency.overlay",
      order: 251,
      label: LS.overlay,
      active: (api) => readLatencyPrefs(api.storage).debug,
      run: (api) => {
        const p = readLatencyPrefs(api.storage);
        saveLatency(api.storage, { ...p, debug: !p.debug });
      },
    },
  ],
  panels: [{ id: "latency.panel", title: LS.latency, width: 340, component: LatencyPanel }],
  overlays: [{ id: "latency.overlay", order: 3, when: (api) => api.activeSession !== null, component: LatencyOverlay }],
};
