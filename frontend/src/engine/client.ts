import { BridgeError, type Bridge } from "../bridge/bridge";
import type {
  ClipboardFilesOffer,
  ConnectRequest,
  DeviceEntry,
  EngineFacade,
  Identity,
  PathStats,
  Quality,
  RecentConnection,
  SessionInfo,
  SessionStateUpdate,
  SessionStats,
  Settings,
  SettingsPatch,
  Unsubscribe,
} from "./facade";

// The facade bound to the program's engine: each operation is one engine
// command over the bridge, each subscription one of the engine's events.
export class EngineBinding implements EngineFacade {
  readonly source = "engine" as const;

  constructor(private readonly bridge: Bridge) {}

  getIdentity(): Promise<Identity> {
    return this.bridge.invoke<Identity>("get_identity");
  }
  rotateOneTimeCode(): Promise<Identity> {
    return this.bridge.invoke<Identity>("rotate_one_time_code");
  }
  async listDevices(): Promise<DeviceEntry[]> {
    return (await this.bridge.invoke<DeviceEntry[] | null>("list_devices")) ?? [];
  }
  async listRecent(): Promise<RecentConnection[]> {
    return (await this.bridge.invoke<RecentConnection[] | null>("list_recent")) ?? [];
  }

  onDevicesChanged(cb: (d: DeviceEntry[]) => void): Unsubscribe {
    return this.bridge.listen("devices://changed", (p) => {
      if (Array.isArray(p)) cb(p as DeviceEntry[]);
    });
  }

  connect(req: ConnectRequest): Promise<SessionInfo> {
    return this.bridge.invoke<SessionInfo>("connect", {
      req: {
        deviceId: req.deviceId,
        secret: req.secret,
        secretKind: req.secretKind,
        ...(req.connectId !== undefined ? { connectId: req.connectId } : {}),
      },
    });
  }

  async endSession(sessionId: string): Promise<void> {
    await this.bridge.invoke("end_session", { sessionId });
  }

  onSessionState(sessionId: string, cb: (s: SessionStateUpdate) => void): Unsubscribe {
    return this.bridge.listen("session://state", (p) => {
      const e = p as { sessionId?: unknown; phase?: unknown; reason?: unknown; recordingRequired?: unknown } | null;
      if (!e || e.sessionId !== sessionId || typeof e.phase !== "string") return;
      const update: SessionStateUpdate = { phase: e.phase as SessionStateUpdate["phase"] };
      if (typeof e.reason === "string") update.reason = e.reason;
      if (e.recordingRequired === true) update.recordingRequired = true;
      cb(update);
    });
  }

  onAnySessionEnded(cb: (sessionId: string) => void): Unsubscribe {
    return this.bridge.listen("session://state", (p) => {
      const e = p as { sessionId?: unknown; phase?: unknown } | null;
      if (e && typeof e.sessionId === "string" && e.phase === "ended") cb(e.sessionId);
    });
  }

  onSessionStats(sessionId: string, cb: (s: SessionStats) => void): Unsubscribe {
    return this.bridge.listen("session://stats", (p) => {
      const e = p as (SessionStats & { sessionId?: unknown }) | null;
      if (!e || e.sessionId !== sessionId) return;
      const stats: SessionStats = { at: e.at, rttMs: e.rttMs, fps: e.fps, bitrateKbps: e.bitrateKbps, lossPct: e.lossPct };
      if (e.pipelineMs !== undefined) stats.pipelineMs = e.pipelineMs;
      if (typeof e.movingShare === "number") stats.movingShare = e.movingShare;
      if (typeof e.refreshHz === "number") stats.refreshHz = e.refreshHz;
      if (typeof e.chroma === "string") stats.chroma = e.chroma;
      if (typeof e.width === "number" && typeof e.height === "number") {
        stats.width = e.width;
        stats.height = e.height;
      }
      cb(stats);
    });
  }

  onSessionPaths(sessionId: string, cb: (paths: PathStats[]) => void): Unsubscribe {
    return this.bridge.listen("session://paths", (p) => {
      const e = p as { sessionId?: unknown; paths?: unknown } | null;
      if (e && e.sessionId === sessionId && Array.isArray(e.paths)) cb(e.paths as PathStats[]);
    });
  }

  async setQuality(sessionId: string, quality: Quality): Promise<void> {
    await this.bridge.invoke("set_quality", { sessionId, quality });
  }
  async selectDisplay(sessionId: string, displayId: string): Promise<void> {
    await this.bridge.invoke("select_display", { sessionId, displayId });
  }
  async syncClipboard(sessionId: string): Promise<void> {
    await this.bridge.invoke("sync_clipboard", { sessionId });
  }
  async sendFiles(sessionId: string, paths: string[]): Promise<void> {
    await this.bridge.invoke("send_files", { req: { sessionId, paths } });
  }
  async sendKeyCombo(sessionId: string, keys: string[]): Promise<void> {
    await this.bridge.invoke("send_key_combo", { sessionId, keys });
  }
  sendClipboardFiles(sessionId: string): Promise<unknown> {
    return this.bridge.invoke("clipboard_files_send", { sessionId });
  }

  onClipboardFiles(cb: (o: ClipboardFilesOffer) => void): Unsubscribe {
    return this.bridge.listen("clipboard://files", (p) => {
      if (p && typeof p === "object" && typeof (p as { sessionId?: unknown }).sessionId === "string") cb(p as ClipboardFilesOffer);
    });
  }

  pasteClipboardFiles(sessionId: string, offerId: string, dir: string): Promise<unknown> {
    return this.bridge.invoke("clipboard_files_paste", { sessionId, offerId, dir });
  }

  getSettings(): Promise<Settings> {
    return this.bridge.invoke<Settings>("get_settings");
  }
  updateSettings(patch: SettingsPatch): Promise<Settings> {
    return this.bridge.invoke<Settings>("update_settings", { patch });
  }
  // The password goes to the program for this one call and is never kept
  // here. The unattended-access service keeps it (the engine's own command
  // only says the service is elsewhere); get_settings then shows it as set.
  async setUnattendedPassword(password: string): Promise<void> {
    await this.bridge.invoke("unattended_set_password", { password });
  }
  async clearUnattendedPassword(): Promise<void> {
    await this.bridge.invoke("unattended_clear_password");
  }
}

// Whether a program answers on the bridge: null when it does, else why not.
// A program that answers with an error (its engine failed to start) counts as
// answering, so the page shows that error instead of a make-believe connection.
export async function unreachableReason(bridge: Bridge): Promise<string | null> {
  try {
    await bridge.invoke("get_identity");
  } catch (e) {
    if (e instanceof BridgeError && e.kind === "unreachable") return e.message;
  }
  return null;
}
