import { errorText } from "../../base/errors";
import type { AppApi } from "../../shell/appapi";
import type { Feature } from "../registry";
import { displaysClient, type DisplaysClient } from "./client";
import { DisplaysPanel, DS } from "./panel";
import { PrivacyOverlay, setPrivacy } from "./privacy";
import { DisplaySettings } from "./settings";
import { setDisplayView, startSessionsAsPreferred } from "./start";

const inSession = (api: AppApi) => api.activeSession !== null;

// A palette command on the focused session's displays; its failure is a toast.
const withClient = (run: (c: DisplaysClient, api: AppApi) => Promise<unknown>) => async (api: AppApi) => {
  const o = api.activeSession;
  const c = o ? displaysClient(api, o.info.sessionId) : null;
  if (!c) return;
  try {
    await run(c, api);
  } catch (e) {
    api.toast(errorText(e), { kind: "error" });
  }
};

// The host's displays: choosing and arranging them, the stream request,
// virtual displays and the privacy screen.
export const feature: Feature = {
  id: "displays",
  // Sessions start on the display and with the privacy screen the settings ask for.
  setup: (api) => startSessionsAsPreferred(api),
  toolbar: [{ id: "displays.panel", order: 120, label: DS.displays, panel: "displays.panel" }],
  panels: [{ id: "displays.panel", title: DS.displays, width: 340, component: DisplaysPanel }],
  overlays: [{ id: "displays.privacy", when: inSession, component: PrivacyOverlay }],
  commands: [
    { id: "displays.open", title: DS.displays, group: DS.displays, when: inSession, run: (api) => api.openPanel("displays.panel") },
    {
      id: "displays.all",
      title: DS.allDisplays,
      group: DS.displays,
      when: inSession,
      run: withClient((c, api) => {
        setDisplayView(api.activeSession!.info.sessionId, "all");
        return c.selectAll();
      }),
    },
    { id: "displays.follow", title: DS.follow, group: DS.displays, when: inSession, run: withClient((c) => c.setFollow(true)) },
    {
      id: "displays.windows",
      title: DS.windows,
      group: DS.displays,
      when: inSession,
      run: withClient(async (c, api) => {
        const o = api.activeSession!;
        for (const d of await c.list()) await c.openWindow(d.id, `${api.said(o.info.device.name)} · ${api.said(d.name)}`, null);
      }),
    },
    {
      id: "displays.privacy",
      title: DS.privacy,
      group: DS.displays,
      when: inSession,
      run: (api) => {
        const o = api.activeSession;
        if (o) return setPrivacy(api, o.info.sessionId, true).catch((e: unknown) => api.toast(errorText(e), { kind: "error" }));
      },
    },
  ],
  settings: [{ id: "displays", order: 220, title: DS.displays, component: DisplaySettings }],
};
