// When a live session is recorded: what the policy's decision and the host's
// requirement make of it. Pure rules, no bridge.

// A session's recording as the toolbar, the ask bar and the badge show it.
export interface RecState {
  decided: boolean;
  recording: boolean;
  mandatory: boolean;
  // The policy says "ask" and the person has not answered yet.
  ask: boolean;
  // The recording stopped by itself (a write failed, the disk is full): why.
  stopped?: string;
}

export type RecordStep = { kind: "start"; mandatory: boolean } | { kind: "ask" } | { kind: "none" };

// What a session that went live does: `decision` is record_decide's answer
// (null when it failed), `required` the session's recordingRequired. A host
// that requires recording is recorded whatever this computer's policy says.
export function decisionStep(decision: string | null, required: boolean): RecordStep {
  if (required || decision === "mandatory") return { kind: "start", mandatory: true };
  if (decision === "yes") return { kind: "start", mandatory: false };
  if (decision === "ask") return { kind: "ask" };
  return { kind: "none" };
}

// A later live report with recordingRequired: a session not yet recorded as
// mandatory starts (or becomes) a mandatory recording; until its decision
// is in, the decision takes care of it.
export function requiredStep(state: RecState | undefined, required: boolean): RecordStep {
  if (!required || !state?.decided || (state.recording && state.mandatory)) return { kind: "none" };
  return { kind: "start", mandatory: true };
}
