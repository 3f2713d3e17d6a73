import type { KeyValue } from "../../shell/store";
import type { Feature } from "../registry";
import { active, type Get } from "../session/common";
import { AS, AudioPanel, audioStateOf, pushToTalk, sendAudio } from "./panel";
import { AudioSettings } from "./settings";

// Sound in a session: the mute button, the audio panel with its level meter
// and check, push-to-talk, and Settings › Audio.
export function audioFeature(get: Get, store: KeyValue): Feature {
  const inSession = () => active(get()) !== null;
  const toggleHost = () => {
    const o = active(get());
    if (!o) return;
    const s = audioStateOf(o.info.sessionId, store);
    return sendAudio(get, store, o.info.sessionId, { kind: "setMuted", lane: "host", muted: !s.hostMuted });
  };
  return {
    id: "audio",
    setup: () => pushToTalk(get, store),
    toolbar: [
      { id: "audio.mute", order: 230, label: AS.mute, run: toggleHost,
        active: () => { const o = active(get()); return o !== null && audioStateOf(o.info.sessionId, store).hostMuted; } },
      { id: "audio.panel", order: 231, label: AS.audio, panel: "audio.panel" },
    ],
    panels: [{ id: "audio.panel", title: AS.audio, width: 360, component: () => <AudioPanel get={get} store={store} /> }],
    commands: [
      { id: "audio.toggle", title: AS.mute, group: AS.audio, when: inSession, run: toggleHost },
      { id: "audio.muteAll", title: AS.muteAll, group: AS.audio, when: inSession, run: () => {
        const o = active(get());
        if (o) return sendAudio(get, store, o.info.sessionId, { kind: "muteAll", muted: true });
      } },
      { id: "audio.open", title: AS.audio, group: AS.audio, when: inSession, run: (api) => api.openPanel("audio.panel") },
      { id: "audio.settings", title: AS.settings, group: AS.audio, run: (api) => api.openSettings("audio") },
    ],
    settings: [{ id: "audio", order: 450, title: AS.audio, component: () => <AudioSettings get={get} store={store} /> }],
  };
}
