import type { AppApi } from "../../shell/appapi";
import type { Feature } from "../registry";
import { AS, AudioPanel, audioStateOf, pushToTalk, sendAudio } from "./panel";
import { AudioSettings } from "./settings";

// Sound in a session: the mute button, the audio panel with its level meter
// and check, push-to-talk, and Settings › Audio.
export const feature: Feature = {
  id: "audio",
  setup: (api) => pushToTalk(api),
  toolbar: [
    {
      id: "audio.mute",
      order: 230,
      label: AS.mute,
      run: (api) => toggleHost(api),
      active: (api) => {
        const o = api.activeSession;
        return o !== null && audioStateOf(api, o.info.sessionId).hostMuted;
      },
    },
    { id: "audio.panel", order: 231, label: AS.audio, panel: "audio.panel" },
  ],
  panels: [{ id: "audio.panel", title: AS.audio, width: 360, component: AudioPanel }],
  commands: [
    { id: "audio.toggle", title: AS.mute, group: AS.audio, when: inSession, run: (api) => toggleHost(api) },
    {
      id: "audio.muteAll",
      title: AS.muteAll,
      group: AS.audio,
      when: inSession,
      run: (api) => {
        const o = api.activeSession;
        if (o) return sendAudio(api, o.info.sessionId, { kind: "muteAll", muted: true });
      },
    },
    { id: "audio.open", title: AS.audio, group: AS.audio, when: inSession, run: (api) => api.openPanel("audio.panel") },
    { id: "audio.settings", title: AS.settings, group: AS.audio, run: (api) => api.openSettings("audio") },
  ],
  settings: [{ id: "audio", order: 450, title: AS.audio, component: AudioSettings }],
};

function inSession(api: AppApi): boolean {
  return api.activeSession !== null;
}

function toggleHost(api: AppApi) {
  const o = api.activeSession;
  if (!o) return;
  const s = audioStateOf(api, o.info.sessionId);
  return sendAudio(api, o.info.sessionId, { kind: "setMuted", lane: "host", muted: !s.hostMuted });
}
