import type { AppApi } from "../../shell/appapi";
import { chordLabel, isMacPlatform } from "../../shell/chords";
import type { Feature } from "../registry";
import { RECORDING_TEXTS, RecordingsPage } from "./page";
import { POLICY_TEXTS, RecordingPolicySettings } from "./policy";
import {
  addMarker,
  copyScreenshot,
  isRecording,
  REC_TEXTS,
  RecordAsk,
  RecordingOverlay,
  recordingSetup,
  screenshot,
  toggleRecording,
} from "./session";

const inSession = (api: AppApi) => api.activeSession !== null;
const notRecording = (api: AppApi) => inSession(api) && !isRecording(api);
const recordKey = chordLabel("⌘⇧R", typeof navigator !== "undefined" && isMacPlatform(navigator.platform));

// Recording: a live session's recording (the toolbar, the badge over the
// picture, screenshots and markers), the recording library and the policy.
export const feature: Feature = {
  id: "recording",
  setup: recordingSetup,
  routes: [{ id: "recordings", order: 650, label: RECORDING_TEXTS.recordingsTitle, icon: "record", page: RecordingsPage }],
  settings: [{ id: "recording.policy", order: 300, title: POLICY_TEXTS.recordAuto, component: RecordingPolicySettings }],
  overlays: [{ id: "recording.overlay", order: 50, when: inSession, component: RecordingOverlay }],
  toolbar: [
    { id: "recording.ask", order: 59, label: REC_TEXTS.askRecord, component: RecordAsk },
    { id: "recording.toggle", order: 60, label: REC_TEXTS.record, active: isRecording, run: toggleRecording },
    { id: "recording.screenshot", order: 61, label: REC_TEXTS.screenshot, run: screenshot },
    { id: "recording.marker", order: 62, label: REC_TEXTS.marker, run: addMarker },
  ],
  commands: [
    {
      id: "recording.record",
      title: REC_TEXTS.record,
      group: REC_TEXTS.recording,
      when: notRecording,
      hint: recordKey,
      run: toggleRecording,
    },
    { id: "recording.stop", title: REC_TEXTS.stop, group: REC_TEXTS.recording, when: isRecording, hint: recordKey, run: toggleRecording },
    { id: "recording.screenshot", title: REC_TEXTS.screenshot, group: REC_TEXTS.recording, when: inSession, run: screenshot },
    { id: "recording.copyScreenshot", title: REC_TEXTS.copyShot, group: REC_TEXTS.recording, when: inSession, run: copyScreenshot },
    { id: "recording.marker", title: REC_TEXTS.marker, group: REC_TEXTS.recording, when: inSession, run: addMarker },
    {
      id: "recording.library",
      title: RECORDING_TEXTS.recordingsTitle,
      group: REC_TEXTS.recording,
      run: (api) => api.navigate("recordings"),
    },
  ],
};
