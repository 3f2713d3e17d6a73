import type { Store } from "../base/store";
import { errorText } from "../base/errors";
import type { EngineFacade, SessionDisplay, SessionInfo, SessionPhase, SessionStats, Unsubscribe } from "../engine/facade";
import { secretKindOf } from "../engine/facade";
import { clockText } from "../i18n/dates";
import type { Text } from "../i18n/i18n";
import { STRINGS, type StringKey } from "../i18n/strings";
import { SS } from "../session/strings";
import type { LatencyReport } from "../session/videoframe";
import type { VideoStreamReader } from "../session/videoreader";
import { programWords, type NoticeText, type NotifyInput, type ToastOptions } from "./notifications";
import type { Environment, ShellState } from "./state";

export interface OpenSession {
  info: SessionInfo;
  phase: SessionPhase;
  reason?: string;
  stats: SessionStats | null;
  // When this window received `stats` (its own clock, ms).
  statsAt?: number;
  // The last round trips, oldest first, for the statistics sparkline.
  rtt: number[];
  // The video reader's latest latency report and decoder, and when this
  // window received that report (its own clock, ms).
  video: LatencyReport | null;
  videoAt?: number;
  decoder: string | null;
  // Input → photon p50 and p95 (ms) while latency hiding has samples, and
  // when the newest of them was taken (Date.now() ms).
  photon?: { p50: number; p95: number; at: number };
  // How far behind the picture on the canvas is, as the video reader last
  // said, and when it said so (this window's clock, ms).
  lag?: { ms: number; behind: boolean; at: number };
  // Reconnect was refused for its code: the other computer has a new one.
  needsCode?: boolean;
  // When it ended (ms since the epoch, this computer's clock).
  endedAt?: number;
}

// How long what the video reader last said of the picture stands: it says
// it at least every second while it draws frames.
export const LAG_FRESH_MS = 3000;

// The picture on the canvas as far as this window knows. "behind": the
// reader said so, or frames keep reaching the program (its fresh statistics
// count them) while the reader has said nothing for LAG_FRESH_MS; the age
// then grows with the time since it last spoke. "current": the reader's
// fresh word. "unknown": no word yet, or silence over a still screen (which
// sends nothing new). A figure that is not of now is never "current".
export type PictureState = { kind: "behind" | "current"; ms: number } | { kind: "unknown" };
export function pictureState(o: Pick<OpenSession, "lag" | "stats" | "statsAt">, now: number): PictureState {
  const lag = o.lag;
  if (!lag) return { kind: "unknown" };
  const silentMs = now - lag.at;
  if (silentMs < LAG_FRESH_MS) return { kind: lag.behind ? "behind" : "current", ms: lag.ms };
  const flowing = o.statsAt !== undefined && now - o.statsAt < LAG_FRESH_MS && (o.stats?.fps ?? 0) > 0;
  if (lag.behind || flowing) return { kind: "behind", ms: lag.ms + silentMs };
  return { kind: "unknown" };
}

// A display of a session as far as it is known: the one streamed with the
// size and rate its pictures said (the statistics carry them from the first
// picture on), any other as the program listed it. 0 stands for not known:
// nothing is made up.
export function knownDisplay(o: Pick<OpenSession, "info" | "stats">, d: SessionDisplay): SessionDisplay {
  if (d.id !== o.info.activeDisplayId) return d;
  const s = o.stats;
  const sized = !!s && (s.width ?? 0) > 0 && (s.height ?? 0) > 0;
  return {
    ...d,
    width: sized ? s.width! : d.width,
    height: sized ? s.height! : d.height,
    refreshHz: s && (s.refreshHz ?? 0) > 0 ? +s.refreshHz!.toFixed(2) : d.refreshHz,
  };
}

// What is known of a display's picture: "1280 × 1024 · 60 Hz", or the size
// or the rate alone, or nothing.
export function displayFigures(t: (text: Text, args?: Record<string, string | number>) => string, d: SessionDisplay): string {
  const sized = d.width > 0 && d.height > 0;
  if (sized && d.refreshHz > 0) return t(SS.displaySize, { width: d.width, height: d.height, refreshHz: d.refreshHz });
  if (sized) return t(SS.displaySizeOnly, { width: d.width, height: d.height });
  return d.refreshHz > 0 ? t(SS.displayRateOnly, { refreshHz: d.refreshHz }) : "";
}

// Live, or live and waiting for its link to answer again: a session whose
// end would end what a person sees and controls (quitting asks before it).
export function isLive(o: Pick<OpenSession, "phase">): boolean {
  return o.phase === "live" || o.phase === "reconnecting";
}

// When each ended session ended, as its tab says it: the time of day, with
// the seconds where two ended tabs of one computer would otherwise read the same.
export function endedTimes(sessions: readonly OpenSession[]): Map<string, string> {
  const ended = sessions.filter((s) => s.phase === "ended" && s.endedAt !== undefined);
  const out = new Map<string, string>();
  for (const s of ended) {
    const short = clockText(s.endedAt!);
    const alike = ended.some((x) => x !== s && x.info.device.name === s.info.device.name && clockText(x.endedAt!) === short);
    out.set(s.info.sessionId, alike ? clockText(s.endedAt!, true) : short);
  }
  return out;
}

// How the program refuses an ID and code that do not go together.
const CODE_REFUSED = "That ID and code do not match.";
export function isCodeRefusal(text: string): boolean {
  return text.startsWith(CODE_REFUSED);
}

export const RTT_HISTORY = 40;

// What the session list needs of the shell around it.
export interface SessionsHost {
  readonly store: Store<ShellState>;
  readonly engine: EngineFacade;
  readonly env: Environment;
  t(key: StringKey | Text, args?: Record<string, string | number>): string;
  // A text the program gave, in the locale shown.
  said(text: string): string;
  notify(n: NotifyInput): void;
  toast(text: string, opts?: ToastOptions): void;
  focusTab(tab: string | null): void;
}

// The open sessions, one tab each: connecting, following each one's state
// and statistics, reconnecting and ending.
export class Sessions {
  private unsubs = new Map<string, Unsubscribe[]>();
  // Reports not yet shown, by session, and the redraw that shows them.
  private statsWaiting = new Map<string, { stats: SessionStats; at: number; rtts: number[] }>();
  private statsTimer: ReturnType<typeof setTimeout> | null = null;
  // What each session was opened with, for Reconnect; in memory only.
  private readonly reconnectWith = new Map<string, { deviceId: string; secret: string }>();
  private connectAttempt = 0;
  // The connect under way, by the name the program knows it by.
  private connectId: string | null = null;
  // The video reader of each open session's view, for features that read the picture.
  readonly readers = new Map<string, VideoStreamReader>();

  constructor(private readonly shell: SessionsHost) {}

  private get state(): ShellState {
    return this.shell.store.get();
  }
  private set(patch: Partial<ShellState>) {
    this.shell.store.set((s) => ({ ...s, ...patch }));
  }
  private get engine(): EngineFacade {
    return this.shell.engine;
  }

  find(id: string): OpenSession | undefined {
    return this.state.sessions.find((s) => s.info.sessionId === id);
  }

  async connect(deviceId: string, secret: string): Promise<SessionInfo | null> {
    const digits = deviceId.replace(/\D/g, "");
    const open = this.state.sessions.find((s) => s.phase !== "ended" && s.info.device.id.replace(/\D/g, "") === digits && digits !== "");
    if (open) {
      this.shell.focusTab(open.info.sessionId);
      return open.info;
    }
    const attempt = ++this.connectAttempt;
    const connectId = newConnectId();
    this.connectId = connectId;
    this.set({ connecting: true });
    try {
      await this.preferDecodableCodec();
      if (attempt !== this.connectAttempt) return null;
      const info = await this.engine.connect({ deviceId, secret, secretKind: secretKindOf(secret), connectId });
      if (attempt !== this.connectAttempt) {
        // Cancelled while on its way: the session that came anyway is not wanted.
        this.engine.endSession(info.sessionId).catch(() => {});
        return null;
      }
      this.reconnectWith.set(info.sessionId, { deviceId, secret });
      this.add(info);
      this.shell.notify({
        title: { text: STRINGS["session.connected"], args: { name: info.device.name } },
        kind: "success",
        toast: false,
      });
      return info;
    } catch (e) {
      if (attempt !== this.connectAttempt) return null;
      throw e;
    } finally {
      if (attempt === this.connectAttempt) {
        this.connectId = null;
        this.set({ connecting: false, awaitingAnswer: false });
      }
    }
  }

  // "Connecting…" stops at once, whatever step the engine is at: the program
  // is told to give the connect up (it answers "The connection was
  // cancelled."), and a session that still arrives is ended. Answers whether
  // there was a connect to cancel.
  cancelConnect(): boolean {
    if (!this.state.connecting) return false;
    this.connectAttempt++;
    const id = this.connectId;
    this.connectId = null;
    this.set({ connecting: false, awaitingAnswer: false });
    if (id) this.engine.endSession(id).catch(() => {});
    return true;
  }

  // A new session to the same computer with what the ended (or silent) one
  // was opened with; the old tab goes once the new one is there, or keeps
  // the reason the new one failed.
  async reconnect(id: string, newSecret?: string): Promise<void> {
    const s = this.find(id);
    const was = this.reconnectWith.get(id);
    if (!s || !was) return;
    // A host that came back may have a new code: the person types it.
    const how = newSecret?.trim() ? { deviceId: was.deviceId, secret: newSecret.trim() } : was;
    this.reconnectWith.set(id, how);
    if (s.phase !== "ended") {
      await this.engine.endSession(id).catch(() => {});
      this.ended(id, s.reason ?? this.shell.t(SS.endedHere), false);
    }
    try {
      const info = await this.connect(how.deviceId, how.secret);
      if (info) this.drop(id, false);
    } catch (e) {
      const reason = errorText(e);
      this.update(id, { reason, needsCode: isCodeRefusal(reason) });
    }
  }

  // A picture this window cannot decode would stay blank: without an HEVC
  // decoder, sessions are asked for H.264.
  private async preferDecodableCodec(): Promise<void> {
    const hevc = this.shell.env.hevcDecoder;
    if (this.engine.source !== "engine" || !hevc) return;
    try {
      if (await hevc()) return;
      const s = await this.engine.getSettings();
      if (s.codec === "hevc" || s.codec === "auto") {
        await this.engine.updateSettings({ codec: "h264" });
        console.info("Tovak Remote: this window has no HEVC decoder; sessions use H.264");
      }
    } catch {
      /* the session starts with what the engine chooses */
    }
  }

  private add(info: SessionInfo) {
    const id = info.sessionId;
    const unsubs = [
      this.engine.onSessionState(id, (u) => {
        if (u.phase === "ended") {
          this.ended(id, u.reason ?? this.shell.t(SS.endedNoReason), true, u.reason ? programWords(u.reason) : { text: SS.endedNoReason });
          // Ended by the other side or the link: the program lets the
          // session go and keeps it among the recent connections.
          this.engine.endSession(id).then(
            () => this.refreshRecent(),
            () => {},
          );
          return;
        }
        // The program repeats the phase with each report: one that changes
        // nothing redraws nothing.
        const now = this.find(id);
        if (now && now.phase === u.phase && now.reason === u.reason) return;
        // A reason belongs to the phase it came with: a live session has none.
        this.set({
          sessions: this.state.sessions.map((x) =>
            x.info.sessionId === id ? { ...withoutReason(x), phase: u.phase, ...(u.reason !== undefined ? { reason: u.reason } : {}) } : x,
          ),
        });
      }),
      this.engine.onSessionStats(id, (stats) => this.statsCame(id, stats)),
    ];
    this.unsubs.set(id, unsubs);
    this.set({
      sessions: [...this.state.sessions, { info, phase: "connecting", stats: null, rtt: [], video: null, decoder: null }],
      tab: id,
    });
  }

  // Reports come four times a second and each redraws the session. A page
  // busy elsewhere (slowed, or drawing a large picture) takes them in one
  // redraw when it gets to them, rather than a redraw each, which it could
  // fall behind on for good.
  private statsCame(id: string, stats: SessionStats) {
    const came = this.statsWaiting.get(id) ?? { stats, at: 0, rtts: [] };
    came.stats = stats;
    came.at = Date.now();
    if (stats.rttMs !== null && Number.isFinite(stats.rttMs)) came.rtts.push(stats.rttMs);
    this.statsWaiting.set(id, came);
    if (this.statsTimer === null) this.statsTimer = setTimeout(() => this.showStats(), 0);
  }

  private showStats() {
    this.statsTimer = null;
    const waiting = this.statsWaiting;
    this.statsWaiting = new Map();
    if (waiting.size === 0) return;
    this.set({
      sessions: this.state.sessions.map((o) => {
        const came = waiting.get(o.info.sessionId);
        if (!came) return o;
        const rtt = came.rtts.length > 0 ? [...o.rtt, ...came.rtts].slice(-RTT_HISTORY) : o.rtt;
        return { ...o, stats: came.stats, statsAt: came.at, rtt };
      }),
    });
  }

  update(id: string, patch: Partial<OpenSession>): void {
    if (!this.find(id)) return;
    this.set({ sessions: this.state.sessions.map((s) => (s.info.sessionId === id ? { ...s, ...patch } : s)) });
  }

  setInfo(id: string, patch: Partial<SessionInfo>): void {
    const o = this.find(id);
    if (o) this.update(id, { info: { ...o.info, ...patch } });
  }

  async end(id: string): Promise<void> {
    const s = this.find(id);
    if (!s) return;
    // An ended session's tab only closes: it said why when it ended.
    if (s.phase === "ended") {
      this.drop(id, false);
      return;
    }
    // The tab goes whatever the program answers, so its reports stop here:
    // the end it reports while asked is the one this person made.
    this.stopFollowing(id);
    try {
      await this.engine.endSession(id);
    } catch (e) {
      this.shell.toast(errorText(e), { kind: "error" });
    }
    this.drop(id, true, { text: SS.endedHere });
  }

  // Ended by the other side or the link: the tab stays with the reason and
  // Reconnect until the person closes it.
  private ended(id: string, reason: string, announce: boolean, why: NoticeText = programWords(reason)) {
    const s = this.find(id);
    if (!s || s.phase === "ended") return;
    this.stopFollowing(id);
    this.update(id, { phase: "ended", reason, endedAt: Date.now() });
    if (announce)
      this.shell.notify({
        title: { text: STRINGS["session.ended"], args: { name: s.info.device.name } },
        body: why,
        kind: "info",
      });
  }

  // No more state or statistics of this session reach its tab.
  private stopFollowing(id: string) {
    this.unsubs.get(id)?.forEach((f) => f());
    this.unsubs.delete(id);
    this.statsWaiting.delete(id);
  }

  // Removes the tab and focuses the one now at the same position (or the last).
  private drop(id: string, announce: boolean, why?: NoticeText) {
    const i = this.state.sessions.findIndex((s) => s.info.sessionId === id);
    if (i < 0) return;
    const s = this.state.sessions[i]!;
    this.stopFollowing(id);
    this.reconnectWith.delete(id);
    const sessions = this.state.sessions.filter((x) => x.info.sessionId !== id);
    let tab = this.state.tab;
    if (tab === id) tab = (sessions[i] ?? sessions[sessions.length - 1])?.info.sessionId ?? null;
    this.set({ sessions, tab });
    if (announce)
      this.shell.notify({
        title: { text: STRINGS["session.ended"], args: { name: s.info.device.name } },
        ...(why ? { body: why } : {}),
        kind: "info",
      });
    // The program adds the ended session to Recent.
    this.refreshRecent();
  }

  private refreshRecent() {
    this.engine.listRecent().then(
      (recent) => this.set({ recent }),
      () => {},
    );
  }

  // The sessions a page opened with ?screen=session: with the engine this
  // computer's own, with the demo `tabs` of its devices.
  async openAtStart(q: URLSearchParams): Promise<void> {
    if (this.engine.source === "engine") {
      const id = this.state.identity ?? (await this.engine.getIdentity().catch(() => null));
      if (id) await this.connect(id.deviceId, id.oneTimeCode);
      return;
    }
    const n = Math.max(1, Math.min(9, Number(q.get("tabs") ?? "1") || 1));
    const online = (await this.engine.listDevices()).filter((d) => d.online);
    for (let i = 0; i < n && online.length > 0; i++) {
      const d = online[i % online.length]!;
      await this.connect(d.id, "DEM-000");
    }
  }

  // The ids of the sessions still going.
  going(): string[] {
    return this.state.sessions.filter((s) => s.phase !== "ended").map((s) => s.info.sessionId);
  }

  stop(): void {
    for (const u of this.unsubs.values()) u.forEach((f) => f());
    this.unsubs.clear();
    if (this.statsTimer !== null) clearTimeout(this.statsTimer);
    this.statsTimer = null;
    this.statsWaiting.clear();
  }
}

// A name no other connect of this program has, from any of its windows.
function newConnectId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return `connect-${Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("")}`;
}

function withoutReason(s: OpenSession): OpenSession {
  const { reason: _reason, ...rest } = s;
  return rest;
}
