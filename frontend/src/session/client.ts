import type { Bridge, Channel } from "../bridge/bridge";
import type { LatencyReport } from "./videoframe";
import type { InputEvent } from "./input";

// The session window's commands: the video byte channel and its clock, key
// frames, latency reports, and the input sent to the other computer.
export class SessionClient {
  constructor(
    private readonly bridge: Pick<Bridge, "invoke" | "openChannel">,
    private readonly sessionId: string,
  ) {}

  videoChannel(onMessage: (bytes: Uint8Array) => void | Promise<unknown>): Channel {
    return this.bridge.openChannel(onMessage);
  }
  // `onAu` is the command's own name for the channel; `channel` is how the
  // bridge contract writes it. The program ignores the key it does not read.
  attachVideo(channel: Channel): Promise<unknown> {
    return this.bridge.invoke("attach_video", { sessionId: this.sessionId, onAu: channel.id, channel: channel.id });
  }
  async engineClockUs(): Promise<number> {
    return Number(await this.bridge.invoke<number>("engine_clock_us"));
  }
  requestKeyframe(): Promise<unknown> {
    return this.bridge.invoke("request_keyframe", { sessionId: this.sessionId });
  }
  logLatency(latency: LatencyReport): Promise<unknown> {
    return this.bridge.invoke("log_video_latency", { sessionId: this.sessionId, latency });
  }
  sendInput(events: InputEvent[]): Promise<unknown> {
    return this.bridge.invoke("session_input", { sessionId: this.sessionId, events });
  }
}
