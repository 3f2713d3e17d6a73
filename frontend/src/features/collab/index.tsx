import type { AppApi } from "../../shell/appapi";
import type { Feature } from "../registry";
import { watchHosted } from "./hosted";
import { InkOverlay, inkKeys, inkMode, INK, toggleInk } from "./ink";
import { InvitePanel } from "./invite_panel";
import { holdSessionCollab } from "./live";
import { CollabPanel } from "./panels";
import { COLLAB_TEXTS } from "./texts";

// Collaboration on a session: the ink over the picture and the whiteboard,
// chat, people and invites, and the host's side of the sessions it hosts.
export const feature: Feature = {
  id: "collab",
  setup: (api) => {
    const stops = [inkKeys(), holdSessionCollab(api), watchHosted(api)];
    return () => {
      for (const stop of stops) stop();
    };
  },
  overlays: [{ id: "collab.ink", order: 5, when: (api: AppApi) => api.activeSession !== null && api.inShell, component: InkOverlay }],
  toolbar: [
    { id: "collab.draw", order: 200, label: INK.draw, active: () => inkMode() === "screen", run: toggleInk("screen") },
    { id: "collab.board", order: 205, label: INK.board, active: () => inkMode() === "board", run: toggleInk("board") },
    { id: "collab.chat", order: 210, label: COLLAB_TEXTS.chat, panel: "collab.chat" },
    { id: "collab.people", order: 215, label: COLLAB_TEXTS.people, panel: "collab.people" },
  ],
  panels: [
    { id: "collab.chat", title: COLLAB_TEXTS.chat, width: 360, component: ({ api }) => <CollabPanel api={api} what="chat" /> },
    { id: "collab.people", title: COLLAB_TEXTS.people, width: 360, component: ({ api }) => <CollabPanel api={api} what="people" /> },
    { id: "collab.invite", title: COLLAB_TEXTS.invite, width: 360, component: InvitePanel },
  ],
};
