// A session this computer views starts as Settings › Displays says, once,
// when it first goes live: on the host's main display or on all of them
// ("Start on"), and with the host's privacy screen on when "Privacy screen"
// on connect is set. What fails is said in a toast; the session goes on.

import { errorText } from "../../base/errors";
import { createStore } from "../../base/store";
import type { AppApi } from "../../shell/appapi";
import type { OpenSession } from "../../shell/sessions";
import { displaysClient } from "./client";
import { readDisplayPrefs } from "./model";
import { setPrivacy } from "./privacy";

export type DisplayView = "main" | "all";

// Per session: one display in focus, or all of them; the panel shows it and
// changes it.
export const displayViews = createStore<Record<string, DisplayView>>({});

export function setDisplayView(sid: string, view: DisplayView) {
  if (displayViews.get()[sid] !== view) displayViews.set((all) => ({ ...all, [sid]: view }));
}

async function startSession(api: AppApi, o: OpenSession): Promise<void> {
  const prefs = readDisplayPrefs(api.storage);
  const sid = o.info.sessionId;
  const fail = (e: unknown) => api.toast(errorText(e), { kind: "error" });
  setDisplayView(sid, prefs.startOn);
  if (prefs.startOn === "all") {
    await displaysClient(api, sid)?.selectAll().catch(fail);
  } else {
    const main = o.info.displays.find((d) => d.primary) ?? o.info.displays[0];
    if (main && main.id !== o.info.activeDisplayId) {
      try {
        await api.engine?.selectDisplay(sid, main.id);
        api.setSessionInfo(sid, { activeDisplayId: main.id });
      } catch (e) {
        fail(e);
      }
    }
  }
  if (prefs.privacyOnConnect) await setPrivacy(api, sid, true).catch(fail);
}

// Watches the sessions for the whole life of the shell; the returned
// function stops watching.
export function startSessionsAsPreferred(api: AppApi): () => void {
  const started = new Set<string>();
  const sync = () => {
    const open = new Set(api.sessions.filter((s) => s.phase !== "ended").map((s) => s.info.sessionId));
    for (const id of [...started])
      if (!open.has(id)) {
        started.delete(id);
        displayViews.set((all) => {
          const { [id]: _gone, ...rest } = all;
          return rest;
        });
      }
    for (const o of api.sessions) {
      const id = o.info.sessionId;
      if (o.phase !== "live" || started.has(id)) continue;
      started.add(id);
      void startSession(api, o);
    }
  };
  const unsub = api.subscribe(sync);
  sync();
  return unsub;
}
