import type { Feature } from "../registry";
import { MappingEditor } from "./mapping";
import { readGamingPrefs } from "./model";
import { GamingPanel, GS, saveGaming } from "./panel";

// Game mode: its toolbar switch, the gaming panel, and the controller
// mapping editor (a panel and a settings section).
export const feature: Feature = {
  id: "gaming",
  toolbar: [
    {
      id: "gaming.mode",
      order: 250,
      label: GS.gameMode,
      active: (api) => readGamingPrefs(api.storage).gameMode,
      run: (api) => {
        const p = readGamingPrefs(api.storage);
        saveGaming(api, p, { ...p, gameMode: !p.gameMode });
      },
    },
    { id: "gaming.panel", order: 260, label: GS.gaming, panel: "gaming.panel" },
  ],
  panels: [
    { id: "gaming.panel", title: GS.gaming, width: 380, component: GamingPanel },
    { id: "gaming.mapping", title: GS.mapping, width: 420, component: MappingEditor },
  ],
  settings: [{ id: "gaming.mapping", order: 600, title: GS.mapping, component: MappingEditor }],
};
