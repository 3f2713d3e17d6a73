import { errorText, type KeyValue } from "../../shell/store";
import type { Feature } from "../registry";
import { active, type Get } from "../session/common";
import { displaysClient } from "./client";
import { DisplaysPanel, DS } from "./panel";
import { PrivacyOverlay, setPrivacy } from "./privacy";
import { DisplaySettings } from "./settings";

// The host's displays: choosing and arranging them, the stream request,
// virtual displays and the privacy screen.
export function displaysFeature(get: Get, store: KeyValue): Feature {
  const inSession = () => active(get()) !== null;
  const withClient = (run: (c: NonNullable<ReturnType<typeof displaysClient>>, sid: string) => Promise<unknown>) => async () => {
    const shell = get();
    const o = active(shell);
    const c = o ? displaysClient(shell, o.info.sessionId) : null;
    if (!c || !o) return;
    try { await run(c, o.info.sessionId); } catch (e) { shell.toast(errorText(e), { kind: "error" }); }
  };
  return {
    id: "displays",
    toolbar: [{ id: "displays.panel", order: 120, label: DS.displays, panel: "displays.panel" }],
    panels: [{ id: "displays.panel", title: DS.displays, width: 340, component: () => <DisplaysPanel get={get} store={store} /> }],
    overlays: [{ id: "displays.privacy", when: inSession, component: () => <PrivacyOverlay get={get} /> }],
    commands: [
      { id: "displays.open", title: DS.displays, group: DS.displays, when: inSession, run: (api) => api.openPanel("displays.panel") },
      { id: "displays.all", title: DS.allDisplays, group: DS.displays, when: inSession, run: withClient((c) => c.selectAll()) },
      { id: "displays.follow", title: DS.follow, group: DS.displays, when: inSession, run: withClient((c) => c.setFollow(true)) },
      { id: "displays.windows", title: DS.windows, group: DS.displays, when: inSession, run: withClient(async (c) => {
        const o = active(get())!;
        for (const d of await c.list()) await c.openWindow(d.id, `${o.info.device.name} · ${d.name}`, null);
      }) },
      { id: "displays.privacy", title: DS.privacy, group: DS.displays, when: inSession, run: () => {
        const o = active(get());
        if (o) return setPrivacy(get, o.info.sessionId, true).catch((e: unknown) => get().toast(errorText(e), { kind: "error" }));
      } },
    ],
    settings: [{ id: "displays", order: 220, title: DS.displays, component: () => <DisplaySettings store={store} get={get} /> }],
  };
}
