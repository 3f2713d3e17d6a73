import type { Feature } from "../registry";
import { RECORDING_TEXTS, RecordingsPage } from "./page";
import { POLICY_TEXTS, RecordingPolicySettings } from "./policy";

// The recording library and the recording policy.
export function recordingsFeature(): Feature {
  return {
    id: "recordings",
    routes: [{ id: "recordings", order: 650, label: RECORDING_TEXTS.recordingsTitle, icon: "record", page: RecordingsPage }],
    settings: [{ id: "recording.policy", order: 300, title: POLICY_TEXTS.recordAuto, component: RecordingPolicySettings }],
  };
}
