import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import type { Feature } from "../registry";
import { readQualityPrefs, sessionQuality, type Preset } from "./model";
import { hasWebGL2, QUALITY_TEXTS, QualityPanel, saveQuality, toggleUpscale, UpscaleView } from "./views";

const inSession = (api: AppApi) => api.activeSession !== null;

const setPreset = (p: Preset) => (api: AppApi) => {
  saveQuality(api.storage, { ...readQualityPrefs(api.storage), preset: p });
  const o = api.activeSession;
  if (o) return api.engine?.setQuality(o.info.sessionId, sessionQuality(p));
};

const webgl = hasWebGL2();

// The picture's quality: the preset and its encoder plan, and GPU upscaling.
export const feature: Feature = {
  id: "quality",
  toolbar: [
    { id: "quality.panel", order: 240, label: QUALITY_TEXTS.quality, panel: "quality.panel" },
    ...(webgl
      ? [
          {
            id: "quality.upscale",
            order: 241,
            label: QUALITY_TEXTS.upscale,
            active: (api: AppApi) => readQualityPrefs(api.storage).upscale === "fsr",
            run: (api: AppApi) => toggleUpscale(api.storage),
          },
        ]
      : []),
  ],
  // Right over the picture, below every other overlay.
  overlays: webgl
    ? [{ id: "quality.view", order: 1, when: (api) => inSession(api) && api.engine?.source === "engine", component: UpscaleView }]
    : [],
  panels: [{ id: "quality.panel", title: QUALITY_TEXTS.quality, width: 360, component: QualityPanel }],
  commands: [
    ...(["speed", "balanced", "quality", "text"] as const).map((p) => ({
      id: `quality.${p}`,
      title: T(`Quality: ${QUALITY_TEXTS.preset[p].en}`, `画质：${QUALITY_TEXTS.preset[p].zh}`),
      group: QUALITY_TEXTS.quality,
      when: inSession,
      run: setPreset(p),
    })),
    ...(webgl
      ? [
          {
            id: "quality.upscaleToggle",
            title: QUALITY_TEXTS.upscale,
            group: QUALITY_TEXTS.quality,
            when: inSession,
            run: (api: AppApi) => toggleUpscale(api.storage),
          },
        ]
      : []),
  ],
};
