import type { KeyValue } from "../../shell/store";
import type { Feature } from "../registry";
import type { Get } from "../session/common";
import { MappingEditor } from "./mapping";
import { GamingPanel, GS, saveGaming } from "./panel";
import { readGamingPrefs } from "./model";

// Game mode: its toolbar switch, the gaming panel, and the controller
// mapping editor (a panel and a settings section).
export function gamingFeature(get: Get, store: KeyValue): Feature {
  return {
    id: "gaming",
    toolbar: [
      { id: "gaming.mode", order: 250, label: GS.gameMode, active: () => readGamingPrefs(store).gameMode, run: () => {
        const p = readGamingPrefs(store);
        saveGaming(get, store, p, { ...p, gameMode: !p.gameMode });
      } },
      { id: "gaming.panel", order: 260, label: GS.gaming, panel: "gaming.panel" },
    ],
    panels: [
      { id: "gaming.panel", title: GS.gaming, width: 380, component: () => <GamingPanel get={get} store={store} /> },
      { id: "gaming.mapping", title: GS.mapping, width: 420, component: () => <MappingEditor get={get} store={store} /> },
    ],
    settings: [{ id: "gaming.mapping", order: 600, title: GS.mapping, component: () => <MappingEditor get={get} store={store} /> }],
  };
}
