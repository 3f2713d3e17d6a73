import type { Bridge } from "../../bridge/bridge";
import type { AppApi } from "../../shell/appapi";
import { ShellClient } from "../../shell/client";
import type { Recording, RecordingStorage } from "./page";
import type { RecordingPolicy, RecordingMode } from "./policy";
import type { RecordingDigest, SessionSummary } from "./summary";

// The recording commands of the program: the library, its policy, the AI
// summary kept beside a recording, and the recording of a live session.

// A recording's bytes on a fresh channel of the window; `answer` is the
// command's own answer (the whole file, from a program that sends no stream).
export function openRecording(
  bridge: Pick<Bridge, "invoke" | "openChannel">,
  id: string,
  onBytes: (bytes: Uint8Array) => void,
): { answer: Promise<unknown>; close(): void } {
  const channel = bridge.openChannel(onBytes);
  return { answer: bridge.invoke<unknown>("record_open", { id, channel: channel.id }), close: () => channel.close() };
}

export interface RecordRequest {
  sessionId: string;
  deviceId: string;
  deviceName: string;
  codec: "hevc" | "h264";
  width: number;
  height: number;
  mandatory: boolean;
}

export class RecordingsClient {
  constructor(private readonly bridge: Bridge) {}

  list(): Promise<Recording[]> {
    return this.bridge.invoke<Recording[]>("record_list");
  }
  storage(): Promise<RecordingStorage> {
    return this.bridge.invoke<RecordingStorage>("record_storage");
  }
  meta(id: string): Promise<Recording> {
    return this.bridge.invoke<Recording>("record_meta", { id });
  }
  remove(id: string): Promise<unknown> {
    return this.bridge.invoke("record_delete", { id });
  }
  // Where the person chose to save it (the shell's dialog); null: they cancelled.
  async exportOne(r: Recording): Promise<string | null> {
    const dest = await new ShellClient(this.bridge).saveDialog("video", `${r.deviceName ?? "Session"}.mp4`);
    if (dest === null) return null;
    return this.bridge.invoke<string>("record_export", { id: r.id, dest: dest ?? null });
  }
  onChanged(cb: () => void): () => void {
    return this.bridge.listen("recording://changed", () => cb());
  }
  aiSummary(id: string): Promise<SessionSummary | null> {
    return this.bridge.invoke<SessionSummary | null>("record_ai_summary", { id });
  }
  aiDigest(id: string): Promise<RecordingDigest> {
    return this.bridge.invoke<RecordingDigest>("record_ai_digest", { id });
  }
  putAiSummary(id: string, summary: SessionSummary): Promise<unknown> {
    return this.bridge.invoke("record_ai_put_summary", { id, summary });
  }

  policy(): Promise<RecordingPolicy> {
    return this.bridge.invoke<RecordingPolicy>("record_policy_get");
  }
  setPolicy(policy: RecordingPolicy): Promise<unknown> {
    return this.bridge.invoke("record_policy_set", { policy });
  }
  // null mode: the device follows the policy again.
  setDeviceMode(deviceId: string, mode: RecordingMode | null): Promise<unknown> {
    return this.bridge.invoke("record_set_device_mode", mode === null ? { deviceId } : { deviceId, mode });
  }

  // "yes", "mandatory", "ask" or "no" for a session that went live;
  // `peerRequires`: the host requires its sessions recorded.
  decide(deviceId: string, peerRequires: boolean): Promise<string> {
    return this.bridge.invoke<string>("record_decide", { deviceId, peerRequires });
  }
  start(req: RecordRequest): Promise<unknown> {
    return this.bridge.invoke("record_start", { req });
  }
  stop(sessionId: string, sessionEnded: boolean): Promise<unknown> {
    return this.bridge.invoke("record_stop", { sessionId, sessionEnded });
  }
  status(sessionId: string): Promise<unknown> {
    return this.bridge.invoke("record_status", { sessionId });
  }
  // null: the session is not being recorded (or the recording ended meanwhile).
  mark(sessionId: string, kind: "note" | "screenshot", label: string): Promise<unknown> {
    return this.bridge.invoke<unknown>("record_mark", { sessionId, kind, label, detail: null });
  }
  // Each phase report of a session: its phase and whether its host requires it recorded.
  onSessionState(cb: (e: { sessionId: string; phase: string; recordingRequired: boolean }) => void): () => void {
    return this.bridge.listen("session://state", (p) => {
      const e = p as { sessionId?: unknown; phase?: unknown; recordingRequired?: unknown } | null;
      if (e && typeof e.sessionId === "string" && typeof e.phase === "string")
        cb({ sessionId: e.sessionId, phase: e.phase, recordingRequired: e.recordingRequired === true });
    });
  }
  saveScreenshot(sessionId: string, deviceName: string, png: number[]): Promise<string> {
    return this.bridge.invoke<string>("record_save_screenshot", { sessionId, deviceName, png });
  }
}

// The library through the program; null outside it.
export function recordingsClient(api: AppApi): RecordingsClient | null {
  return api.bridge ? new RecordingsClient(api.bridge) : null;
}

// A live session's recording: only inside the program's shell on its engine.
export function sessionRecordingClient(api: AppApi): RecordingsClient | null {
  return api.inShell && api.bridge ? new RecordingsClient(api.bridge) : null;
}
