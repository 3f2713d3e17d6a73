import type { Bridge } from "../../bridge/bridge";
import type { AppApi } from "../../shell/appapi";
import type { AudioCmd, AudioPrefs, AudioState, CheckResult, CheckSpec } from "./model";

// The audio commands of the program, typed: one method a command.

export interface AudioDevice {
  name: string;
  isDefault: boolean;
}

export interface AudioDeviceList {
  outputs: AudioDevice[];
  inputs: AudioDevice[];
  systemCapture: string;
}

export interface MeterReading {
  rmsDb: number;
  peakDb: number;
  clipped: boolean;
}

export class AudioClient {
  constructor(private readonly bridge: Bridge) {}

  state(sessionId: string): Promise<AudioState> {
    return this.bridge.invoke<AudioState>("audio_get_state", { sessionId });
  }
  command(sessionId: string, cmd: AudioCmd): Promise<AudioState> {
    return this.bridge.invoke<AudioState>("audio_command", { sessionId, cmd });
  }
  // The defaults new sessions start with, as the program keeps them.
  getDefaults(): Promise<AudioPrefs> {
    return this.bridge.invoke<AudioPrefs>("audio_get_defaults");
  }
  setDefaults(defaults: AudioPrefs): Promise<AudioPrefs> {
    return this.bridge.invoke<AudioPrefs>("audio_set_defaults", { defaults });
  }
  devices(): Promise<AudioDeviceList> {
    return this.bridge.invoke<AudioDeviceList>("audio_devices");
  }
  meterStart(): Promise<void> {
    return this.bridge.invoke<void>("audio_meter_start");
  }
  meterStop(): Promise<void> {
    return this.bridge.invoke<void>("audio_meter_stop");
  }
  onMeter(cb: (m: MeterReading) => void): () => void {
    return this.bridge.listen("audio://meter", (p) => {
      if (p && typeof p === "object") cb(p as MeterReading);
    });
  }
  // The program's word on a session's audio state, whenever it changes.
  onState(cb: (sessionId: string, state: AudioState) => void): () => void {
    return this.bridge.listen("audio://state", (p) => {
      const e = p as { sessionId?: unknown; state?: unknown } | null;
      if (e && typeof e.sessionId === "string" && e.state && typeof e.state === "object") cb(e.sessionId, e.state as AudioState);
    });
  }
  check(spec: CheckSpec): Promise<CheckResult> {
    return this.bridge.invoke<CheckResult>("audio_check", { spec });
  }
}

// The program's audio inside its shell; null elsewhere (the panels then show
// local state and preview figures).
export function audioClient(api: AppApi): AudioClient | null {
  return api.inShell && api.bridge ? new AudioClient(api.bridge) : null;
}
