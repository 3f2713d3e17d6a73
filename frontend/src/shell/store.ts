import type { Bridge } from "../bridge/bridge";
import type {
  DeviceEntry, EngineFacade, Identity, RecentConnection, SessionInfo, SessionPhase, SessionStats, ThemeChoice, Unsubscribe,
} from "../engine/facade";
import { groupDeviceId, secretKindOf } from "../engine/facade";
import type { FeatureRegistry } from "../features/registry";
import { format, isLocaleChoice, LOCALE_KEY, pick, resolveLocale, type Locale, type LocaleChoice, type Text } from "../i18n/i18n";
import { STRINGS, type StringKey } from "../i18n/strings";
import { createQueuedAppApi, type AppApi, type NotifyInput, type ToastOptions } from "./appapi";
import { newestLink, PENDING_KEY, readPairingText } from "./deeplinks";
import { mergeNav, initialRoute, ONBOARDED_KEY, readStoredScreen, resolveRoute, SHELL_KEY, type NavItem } from "./nav";
import { addNotification, addToast, removeToast, TOAST_MS, type Notification, type Toast } from "./notifications";
import { effectiveTheme, themeChoice, type Theme } from "./theme";
import type { LatencyReport } from "../session/videoframe";
import type { VideoStreamReader } from "../session/videoreader";
import { SS } from "../session/strings";

export const TRAY_SYNC_MS = 15_000;
export const HOST_STATUS_MS = 3_000;

// `host_status` as the program answers it.
export interface HostStatus {
  hosting: boolean;
  inputInjection?: boolean;
  screenCapturePermitted?: boolean;
  // "on", "off" (TR_RDV=off), "unavailable" (no answer at start, none this
  // run), "unreachable" (the host loop's last exchange failed; it retries).
  remote?: string;
  screenSource?: boolean;
}

export type StatusTone = "ready" | "warn" | "error" | "demo";

// What the status line says: "Ready for connections" only while hosting is
// on and the rendezvous service answers.
export function hostingStatus(h: HostStatus | null): { key: StringKey; tone: StatusTone } | null {
  if (!h) return null;
  if (h.remote === "off") return { key: "status.remoteOff", tone: "warn" };
  if (h.remote === "unavailable") return { key: "status.rdvUnavailable", tone: "error" };
  if (!h.hosting) return { key: "status.notHosting", tone: "warn" };
  if (h.remote === "unreachable") return { key: "status.rdvRetrying", tone: "error" };
  return { key: "status.ready", tone: "ready" };
}

export interface OpenSession {
  info: SessionInfo;
  phase: SessionPhase;
  reason?: string;
  stats: SessionStats | null;
  // The last round trips, oldest first, for the statistics sparkline.
  rtt: number[];
  // The video reader's latest latency report and decoder.
  video: LatencyReport | null;
  decoder: string | null;
  // Input → photon p50 and p95 (ms) while latency hiding has samples.
  photon?: { p50: number; p95: number };
}

export const RTT_HISTORY = 40;

export interface ConsentRequest {
  id: string;
  deviceId: string;
  deviceName: string;
  trusted: boolean;
  deadline: number;
}

export interface AgentScope {
  view: boolean;
  control: boolean;
  files: boolean;
  run: boolean;
}

export interface AgentPrompt {
  id: string;
  agent: string;
  scope: AgentScope;
  deadline: number;
}

export type Sheet = null | "palette" | "shortcuts" | "notifications";

export interface ShellState {
  ready: boolean;
  route: string;
  tab: string | null;
  sessions: OpenSession[];
  notifications: Notification[];
  toasts: Toast[];
  sheet: Sheet;
  onboarding: number | null;
  themeChoice: ThemeChoice;
  theme: Theme;
  localeChoice: LocaleChoice;
  locale: Locale;
  identity: Identity | null;
  identityError: string | null;
  devices: DeviceEntry[];
  recent: RecentConnection[];
  consents: ConsentRequest[];
  agentPrompts: AgentPrompt[];
  // A connect request for Home's form: the ID, and the code when a pasted
  // text or link carried one.
  quick: { deviceId: string; code?: string; token: number };
  pairingText: string | null;
  showStats: boolean;
  connecting: boolean;
  // The host asks its person; the connect waits for that answer.
  awaitingAnswer: boolean;
  settingsSection: string | null;
  panel: string | null;
  hostStatus: HostStatus | null;
}

// Local storage as the shell uses it; tests pass a map.
export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface Environment {
  query: URLSearchParams;
  storage: KeyValue;
  languages: readonly string[];
  systemDark: () => boolean;
  onSystemDarkChange: (cb: () => void) => () => void;
  clipboardWrite: (text: string) => Promise<void>;
  // Whether the web view can decode HEVC; absent: not known, nothing is changed.
  hevcDecoder?: () => Promise<boolean>;
}

let idCounter = 0;
const nextId = (p: string) => `${p}-${Date.now().toString(36)}-${(idCounter++).toString(36)}`;

// The app shell's state and actions. Components read `state` and subscribe.
export class Shell {
  state: ShellState;
  private subs = new Set<() => void>();
  private cleanups: (() => void)[] = [];
  private sessionUnsubs = new Map<string, Unsubscribe[]>();
  // What each session was opened with, for Reconnect; in memory only.
  private readonly reconnectWith = new Map<string, { deviceId: string; secret: string }>();
  private connectAttempt = 0;
  private toastTimers = new Map<string, ReturnType<typeof setTimeout>>();
  // Handed to features; calls made before start() are queued and replayed then.
  readonly api: AppApi;
  private readonly queuedApi = createQueuedAppApi();

  constructor(
    readonly engine: EngineFacade,
    readonly bridge: Bridge | null,
    readonly registry: FeatureRegistry,
    private readonly env: Environment,
  ) {
    const q = env.query;
    const storedLocale = env.storage.getItem(LOCALE_KEY);
    const localeChoice: LocaleChoice = isLocaleChoice(storedLocale) ? storedLocale : "system";
    const tc = themeChoice(q.get("theme"), null);
    const onboarded = env.storage.getItem(ONBOARDED_KEY);
    const sheet: Sheet = q.get("palette") === "1" ? "palette" : q.get("shortcuts") === "1" ? "shortcuts"
      : q.get("notifications") === "1" ? "notifications" : null;
    this.state = {
      ready: false,
      route: initialRoute(q, readStoredScreen(env.storage.getItem(SHELL_KEY)), this.nav()),
      tab: null,
      sessions: [],
      notifications: [],
      toasts: [],
      sheet,
      onboarding: q.get("onboarding") === "1" || (q.get("screen") === null && !onboarded) ? 0 : null,
      themeChoice: tc,
      theme: effectiveTheme(tc, env.systemDark()),
      localeChoice,
      locale: resolveLocale(q.get("lang"), storedLocale, env.languages),
      identity: null,
      identityError: null,
      devices: [],
      recent: [],
      consents: [],
      agentPrompts: [],
      quick: { deviceId: "", token: 0 },
      pairingText: null,
      showStats: true,
      connecting: false,
      awaitingAnswer: false,
      settingsSection: null,
      panel: null,
      hostStatus: null,
    };
    const shell = this;
    this.api = this.queuedApi.api;
    this.impl = {
      navigate: (id) => this.navigate(id),
      openSettings: (section) => { this.navigate("settings"); this.set({ settingsSection: section ?? null }); },
      focusSession: (id) => this.focusTab(id),
      openPanel: (id) => this.set({ panel: this.state.panel === id ? null : id }),
      openPalette: () => this.openSheet("palette"),
      toast: (text, opts) => this.toast(text, opts),
      notify: (n) => this.notify(n),
      get sessions() { return shell.state.sessions.map((s) => s.info); },
      get activeSession() { return shell.state.sessions.find((s) => s.info.sessionId === shell.state.tab)?.info ?? null; },
      get locale() { return shell.state.locale; },
      engine,
      bridge,
    };
    this.cleanups.push(registry.subscribe(() => this.emit()));
  }

  private readonly impl: AppApi;

  // ---- reading

  subscribe(cb: () => void): () => void {
    this.subs.add(cb);
    return () => this.subs.delete(cb);
  }

  get inShell(): boolean {
    return this.bridge !== null && this.engine.source === "engine";
  }

  nav(): NavItem[] {
    return mergeNav(this.registry.slots.routes);
  }

  t(key: StringKey | Text, args?: Record<string, string | number>): string {
    const text = typeof key === "string" ? STRINGS[key] : key;
    return format(pick(text, this.state.locale), args);
  }

  private set(patch: Partial<ShellState>) {
    this.state = { ...this.state, ...patch };
    this.emit();
  }

  private emit() {
    for (const cb of [...this.subs]) cb();
  }

  // ---- start and stop

  async start(): Promise<void> {
    const q = this.env.query;
    this.cleanups.push(this.env.onSystemDarkChange(() => this.set({ theme: effectiveTheme(this.state.themeChoice, this.env.systemDark()) })));
    void this.loadIdentity();
    this.engine.getSettings().then((s) => {
      const tc = themeChoice(q.get("theme"), s.theme);
      this.set({ themeChoice: tc, theme: effectiveTheme(tc, this.env.systemDark()) });
    }, () => {});
    this.engine.listDevices().then((devices) => this.set({ devices }), () => {});
    this.engine.listRecent().then((recent) => this.set({ recent }), () => {});
    this.cleanups.push(this.engine.onDevicesChanged((devices) => this.set({ devices })));
    this.registry.start(this.api);
    this.cleanups.push(() => this.registry.stop());
    if (this.inShell && this.bridge) this.startShellSide(this.bridge);
    this.set({ ready: true });
    this.queuedApi.attach(this.impl);
    if (q.get("screen") === "session") await this.openStartSessions(q);
  }

  // The page is going away (closed, reloaded, another address): its sessions
  // would go on with nobody to see or end them, while the other computer
  // still shows someone connected. They end with the page.
  leave(): void {
    for (const s of this.state.sessions) {
      if (s.phase !== "ended") this.bridge?.invokeOnLeave?.("end_session", { sessionId: s.info.sessionId });
    }
    this.stop();
  }

  stop(): void {
    for (const c of this.cleanups.splice(0)) c();
    for (const u of this.sessionUnsubs.values()) u.forEach((f) => f());
    this.sessionUnsubs.clear();
    for (const t of this.toastTimers.values()) clearTimeout(t);
  }

  private async openStartSessions(q: URLSearchParams) {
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

  private startShellSide(bridge: Bridge) {
    const syncTray = async () => {
      try {
        const id = await this.engine.getIdentity();
        await bridge.invoke("shell_tray_update", { deviceId: groupDeviceId(id.deviceId), code: id.oneTimeCode });
      } catch { /* the tray keeps what it showed */ }
    };
    void syncTray();
    const tray = setInterval(syncTray, TRAY_SYNC_MS);
    this.cleanups.push(() => clearInterval(tray));
    void this.refreshHostStatus();
    const host = setInterval(() => void this.refreshHostStatus(), HOST_STATUS_MS);
    this.cleanups.push(() => clearInterval(host));
    const on = (event: string, cb: (p: unknown) => void) => this.cleanups.push(bridge.listen(event, cb));
    on("shell://quick-connect", () => this.quickConnect());
    on("shell://palette", () => this.openSheet("palette"));
    on("shell://copy-identity", () => void this.copyIdentity());
    on("shell://incoming", (p) => {
      if (p === true) this.notify({ title: this.t("notif.incomingOn"), kind: "success" });
      else if (p === false) this.notify({ title: this.t("notif.incomingOff"), body: this.t("notif.incomingOffBody"), kind: "warning" });
    });
    on("shell://navigate", (p) => { if (typeof p === "string") this.navigate(p); });
    on("pairing://open", (p) => { if (typeof p === "string") this.openPairingLink(p); });
    on("host://consent", (p) => this.addConsent(p));
    on("connect://waiting", () => { if (this.state.connecting) this.set({ awaitingAnswer: true }); });
    on("agents://prompt", (p) => this.addAgentPrompt(p));
    on("agents://prompt-done", (p) => {
      const id = typeof p === "string" ? p : (p as { id?: unknown } | null)?.id;
      if (typeof id === "string") this.set({ agentPrompts: this.state.agentPrompts.filter((a) => a.id !== id) });
    });
    void (async () => {
      await bridge.whenListening(5000);
      try {
        const link = newestLink(await bridge.invoke("deep_link_take"));
        if (link) this.openPairingLink(link);
      } catch { /* no links */ }
    })();
  }

  // ---- hosting

  async refreshHostStatus(): Promise<void> {
    if (!this.bridge) return;
    try {
      const h = await this.bridge.invoke<HostStatus>("host_status");
      const old = this.state.hostStatus;
      if (!old || JSON.stringify(old) !== JSON.stringify(h)) this.set({ hostStatus: h });
      // The service answers now (it did not at start, or went away): this
      // computer's ID and code come from it.
      if (old && old.remote !== "on" && h.remote === "on") void this.loadIdentity();
    } catch { /* the line keeps what it said */ }
  }

  // ---- identity

  async loadIdentity(): Promise<void> {
    try {
      const identity = await this.engine.getIdentity();
      this.set({ identity, identityError: null });
    } catch (e) {
      this.set({ identityError: errorText(e) });
    }
  }

  async rotateCode(announce: boolean): Promise<void> {
    try {
      const identity = await this.engine.rotateOneTimeCode();
      this.set({ identity, identityError: null });
      if (announce) this.toast(this.t("home.newCodeIssued"), { kind: "success" });
    } catch (e) {
      this.toast(errorText(e), { kind: "error" });
    }
  }

  identityText(): string | null {
    const id = this.state.identity;
    if (!id) return null;
    return `Tovak Remote\nID: ${groupDeviceId(id.deviceId)}\nCode: ${id.oneTimeCode}`;
  }

  async copyIdentity(): Promise<void> {
    if (!this.state.identity) await this.loadIdentity();
    const text = this.identityText();
    if (!text) return;
    try {
      await this.env.clipboardWrite(text);
      this.toast(this.t("home.copied"), { kind: "success" });
    } catch (e) {
      this.toast(errorText(e), { kind: "error" });
    }
  }

  // ---- navigation

  navigate(id: string): void {
    const route = resolveRoute(id, this.nav());
    this.env.storage.setItem(SHELL_KEY, JSON.stringify({ screen: route }));
    this.set({ route, tab: null, sheet: this.state.sheet === "palette" ? null : this.state.sheet });
  }

  navigateByKey(key: string): void {
    const item = this.nav().find((i) => i.shortcut === key);
    if (item) this.navigate(item.id);
  }

  quickConnect(deviceId = "", code?: string): void {
    this.navigate("home");
    this.set({ quick: { deviceId, ...(code ? { code } : {}), token: this.state.quick.token + 1 } });
  }

  openSheet(sheet: Sheet): void {
    this.set({ sheet });
  }

  focusTab(tab: string | null): void {
    if (tab !== null && !this.state.sessions.some((s) => s.info.sessionId === tab)) return;
    this.set({ tab });
  }

  stepTab(delta: number): void {
    const tabs = [null, ...this.state.sessions.map((s) => s.info.sessionId)];
    const i = tabs.indexOf(this.state.tab);
    const next = tabs[(i + delta + tabs.length) % tabs.length] ?? null;
    this.set({ tab: next });
  }

  focusTabIndex(index: number): void {
    const s = this.state.sessions[index];
    if (s) this.focusTab(s.info.sessionId);
  }

  // ---- theme and language

  async setTheme(choice: ThemeChoice): Promise<void> {
    this.set({ themeChoice: choice, theme: effectiveTheme(choice, this.env.systemDark()) });
    try {
      await this.engine.updateSettings({ theme: choice });
    } catch (e) {
      this.toast(errorText(e), { kind: "error" });
    }
  }

  toggleTheme(): Promise<void> {
    return this.setTheme(this.state.theme === "dark" ? "light" : "dark");
  }

  setLocale(choice: LocaleChoice): void {
    this.env.storage.setItem(LOCALE_KEY, choice);
    this.set({ localeChoice: choice, locale: resolveLocale(this.env.query.get("lang"), choice, this.env.languages) });
  }

  // ---- onboarding

  setOnboardingStep(n: number): void {
    this.set({ onboarding: n });
  }

  restartTour(): void {
    this.set({ onboarding: 0, sheet: null });
  }

  finishOnboarding(): void {
    this.env.storage.setItem(ONBOARDED_KEY, String(Date.now()));
    this.set({ onboarding: null });
  }

  // ---- notifications and toasts

  notify(n: NotifyInput): void {
    const full: Notification = {
      id: n.id ?? nextId("n"), at: n.at ?? Date.now(), read: n.read ?? false, title: n.title, kind: n.kind ?? "info",
      ...(n.body !== undefined ? { body: n.body } : {}),
      ...(n.source !== undefined ? { source: n.source } : {}),
      ...(n.action !== undefined ? { action: n.action } : {}),
    };
    this.set({ notifications: addNotification(this.state.notifications, full) });
    if (n.toast !== false) this.toast(n.body ? `${n.title}: ${n.body}` : n.title, { kind: full.kind, ...(n.action ? { action: n.action } : {}) });
  }

  markAllRead(): void {
    this.set({ notifications: this.state.notifications.map((n) => ({ ...n, read: true })) });
  }

  toast(text: string, opts: ToastOptions = {}): void {
    const t: Toast = { id: nextId("t"), text, kind: opts.kind ?? "info", duration: opts.duration ?? TOAST_MS, ...(opts.action ? { action: opts.action } : {}) };
    const before = this.state.toasts;
    const after = addToast(before, t);
    for (const old of before) {
      if (!after.includes(old)) this.clearToastTimer(old.id);
    }
    this.set({ toasts: after });
    this.toastTimers.set(t.id, setTimeout(() => this.dismissToast(t.id), t.duration));
  }

  dismissToast(id: string): void {
    this.clearToastTimer(id);
    this.set({ toasts: removeToast(this.state.toasts, id) });
  }

  private clearToastTimer(id: string) {
    const timer = this.toastTimers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.toastTimers.delete(id);
  }

  // ---- sessions

  async connect(deviceId: string, secret: string): Promise<SessionInfo | null> {
    const digits = deviceId.replace(/\D/g, "");
    const open = this.state.sessions.find((s) => s.phase !== "ended" && s.info.device.id.replace(/\D/g, "") === digits && digits !== "");
    if (open) {
      this.focusTab(open.info.sessionId);
      return open.info;
    }
    const attempt = ++this.connectAttempt;
    this.set({ connecting: true });
    try {
      await this.preferDecodableCodec();
      const info = await this.engine.connect({ deviceId, secret, secretKind: secretKindOf(secret) });
      if (attempt !== this.connectAttempt) {
        // Cancelled while on its way: the session that came anyway is not wanted.
        this.engine.endSession(info.sessionId).catch(() => {});
        return null;
      }
      this.reconnectWith.set(info.sessionId, { deviceId, secret });
      this.addSession(info);
      this.notify({ title: this.t("session.connected", { name: info.device.name }), kind: "success", toast: false });
      return info;
    } catch (e) {
      if (attempt !== this.connectAttempt) return null;
      throw e;
    } finally {
      if (attempt === this.connectAttempt) this.set({ connecting: false, awaitingAnswer: false });
    }
  }

  // "Connecting…" stops at once, whatever step the engine is at; a session
  // that still arrives is ended.
  cancelConnect(): void {
    if (!this.state.connecting) return;
    this.connectAttempt++;
    this.set({ connecting: false, awaitingAnswer: false });
  }

  // A new session to the same computer with what the ended (or silent) one
  // was opened with; the old tab goes once the new one is there, or keeps
  // the reason the new one failed.
  async reconnect(id: string, newSecret?: string): Promise<void> {
    const s = this.state.sessions.find((x) => x.info.sessionId === id);
    const was = this.reconnectWith.get(id);
    if (!s || !was) return;
    // A host that came back may have a new code: the person types it.
    const how = newSecret?.trim() ? { deviceId: was.deviceId, secret: newSecret.trim() } : was;
    this.reconnectWith.set(id, how);
    if (s.phase !== "ended") {
      await this.engine.endSession(id).catch(() => {});
      this.sessionEnded(id, s.reason ?? this.t(SS.endedHere), false);
    }
    try {
      const info = await this.connect(how.deviceId, how.secret);
      if (info) this.dropSession(id, false);
    } catch (e) {
      this.updateSession(id, { reason: errorText(e) });
    }
  }

  // A picture this window cannot decode would stay blank: without an HEVC
  // decoder, sessions are asked for H.264.
  private async preferDecodableCodec(): Promise<void> {
    if (this.engine.source !== "engine" || !this.env.hevcDecoder) return;
    try {
      if (await this.env.hevcDecoder()) return;
      const s = await this.engine.getSettings();
      if (s.codec === "hevc" || s.codec === "auto") {
        await this.engine.updateSettings({ codec: "h264" });
        console.info("Tovak Remote: this window has no HEVC decoder; sessions use H.264");
      }
    } catch { /* the session starts with what the engine chooses */ }
  }

  private addSession(info: SessionInfo) {
    const id = info.sessionId;
    const unsubs = [
      this.engine.onSessionState(id, (u) => {
        if (u.phase === "ended") {
          this.sessionEnded(id, u.reason ?? this.t(SS.endedNoReason), true);
          return;
        }
        // A reason belongs to the phase it came with: a live session has none.
        this.set({ sessions: this.state.sessions.map((x) => (x.info.sessionId === id
          ? { ...withoutReason(x), phase: u.phase, ...(u.reason !== undefined ? { reason: u.reason } : {}) } : x)) });
      }),
      this.engine.onSessionStats(id, (stats) => {
        const prev = this.state.sessions.find((s) => s.info.sessionId === id)?.rtt ?? [];
        const rtt = stats.rttMs !== null && Number.isFinite(stats.rttMs) ? [...prev, stats.rttMs].slice(-RTT_HISTORY) : prev;
        this.updateSession(id, { stats, rtt });
      }),
    ];
    this.sessionUnsubs.set(id, unsubs);
    this.set({ sessions: [...this.state.sessions, { info, phase: "connecting", stats: null, rtt: [], video: null, decoder: null }], tab: id });
  }

  private updateSession(id: string, patch: Partial<OpenSession>) {
    if (!this.state.sessions.some((s) => s.info.sessionId === id)) return;
    this.set({ sessions: this.state.sessions.map((s) => (s.info.sessionId === id ? { ...s, ...patch } : s)) });
  }

  async endSession(id: string): Promise<void> {
    const s = this.state.sessions.find((x) => x.info.sessionId === id);
    if (!s) return;
    // An ended session's tab only closes: it said why when it ended.
    if (s.phase === "ended") {
      this.dropSession(id, false);
      return;
    }
    // The tab goes whatever the program answers, so its reports stop here:
    // the end it reports while asked is the one this person made.
    this.stopFollowing(id);
    try {
      await this.engine.endSession(id);
    } catch (e) {
      this.toast(errorText(e), { kind: "error" });
    }
    this.dropSession(id, true, this.t(SS.endedHere));
  }

  // Ended by the other side or the link: the tab stays with the reason and
  // Reconnect until the person closes it.
  private sessionEnded(id: string, reason: string, announce: boolean) {
    const s = this.state.sessions.find((x) => x.info.sessionId === id);
    if (!s || s.phase === "ended") return;
    this.stopFollowing(id);
    this.updateSession(id, { phase: "ended", reason });
    if (announce) this.notify({ title: this.t("session.ended", { name: s.info.device.name }), body: reason, kind: "info" });
  }

  // No more state or statistics of this session reach its tab.
  private stopFollowing(id: string) {
    this.sessionUnsubs.get(id)?.forEach((f) => f());
    this.sessionUnsubs.delete(id);
  }

  // Removes the tab and focuses the one now at the same position (or the last).
  private dropSession(id: string, announce: boolean, why?: string) {
    const i = this.state.sessions.findIndex((s) => s.info.sessionId === id);
    if (i < 0) return;
    const s = this.state.sessions[i]!;
    this.stopFollowing(id);
    this.reconnectWith.delete(id);
    const sessions = this.state.sessions.filter((x) => x.info.sessionId !== id);
    let tab = this.state.tab;
    if (tab === id) tab = (sessions[i] ?? sessions[sessions.length - 1])?.info.sessionId ?? null;
    this.set({ sessions, tab });
    if (announce) this.notify({ title: this.t("session.ended", { name: s.info.device.name }), ...(why ? { body: why } : {}), kind: "info" });
    // The program adds the ended session to Recent.
    this.engine.listRecent().then((recent) => this.set({ recent }), () => {});
  }

  // ---- pairing links

  openPairingLink(link: string): void {
    if (readPairingText(link)) this.env.storage.removeItem(PENDING_KEY);
    else this.env.storage.setItem(PENDING_KEY, link);
    this.set({ pairingText: link });
    this.navigate("pairing");
  }

  // ---- prompts

  private addConsent(p: unknown) {
    const e = p as { id?: unknown; deviceId?: unknown; deviceName?: unknown; trusted?: unknown; timeoutS?: unknown } | null;
    if (!e || typeof e.id !== "string") return;
    const timeoutS = typeof e.timeoutS === "number" && e.timeoutS > 0 ? e.timeoutS : 30;
    const c: ConsentRequest = {
      id: e.id, deviceId: String(e.deviceId ?? ""), deviceName: String(e.deviceName ?? e.deviceId ?? ""),
      trusted: e.trusted === true, deadline: Date.now() + timeoutS * 1000,
    };
    this.set({ consents: [...this.state.consents.filter((x) => x.id !== c.id), c] });
  }

  answerConsent(id: string, answer: "accept" | "acceptTrust" | "deny"): void {
    if (!this.state.consents.some((c) => c.id === id)) return;
    this.set({ consents: this.state.consents.filter((c) => c.id !== id) });
    this.bridge?.invoke("host_consent_answer", { id, answer }).catch(() => {});
  }

  private addAgentPrompt(p: unknown) {
    const e = p as { id?: unknown; agent?: unknown; agentName?: unknown; wanted?: unknown; scope?: unknown; timeoutS?: unknown } | null;
    if (!e || typeof e.id !== "string") return;
    // The program sends the scope it asks for as `wanted`.
    const s = (e.wanted ?? e.scope ?? {}) as Partial<AgentScope>;
    const agentName = typeof e.agentName === "string" ? e.agentName
      : typeof e.agent === "string" ? e.agent
      : typeof (e.agent as { name?: unknown } | null)?.name === "string" ? (e.agent as { name: string }).name : "An AI agent";
    const timeoutS = typeof e.timeoutS === "number" && e.timeoutS > 0 ? e.timeoutS : 30;
    const prompt: AgentPrompt = {
      id: e.id, agent: agentName,
      scope: { view: true, control: s.control === true, files: s.files === true, run: s.run === true },
      deadline: Date.now() + timeoutS * 1000,
    };
    this.set({ agentPrompts: [...this.state.agentPrompts.filter((x) => x.id !== prompt.id), prompt] });
  }

  // scope null refuses.
  answerAgent(id: string, scope: AgentScope | null): void {
    if (!this.state.agentPrompts.some((a) => a.id === id)) return;
    this.set({ agentPrompts: this.state.agentPrompts.filter((a) => a.id !== id) });
    this.bridge?.invoke("agents_prompt_answer", { id, scope }).catch(() => {});
  }

  expireAgent(id: string): void {
    this.set({ agentPrompts: this.state.agentPrompts.filter((a) => a.id !== id) });
  }

  // The video reader of each open session's view, for features that read the picture.
  readonly readers = new Map<string, VideoStreamReader>();

  setVideoReport(id: string, video: LatencyReport, decoder: string | null): void {
    this.updateSession(id, { video, decoder });
  }

  setPhoton(id: string, photon: { p50: number; p95: number }): void {
    this.updateSession(id, { photon });
  }

  setSessionInfo(id: string, patch: Partial<SessionInfo>): void {
    const o = this.state.sessions.find((s) => s.info.sessionId === id);
    if (o) this.updateSession(id, { info: { ...o.info, ...patch } });
  }

  toggleStats(): void {
    this.set({ showStats: !this.state.showStats });
  }
}

function withoutReason(s: OpenSession): OpenSession {
  const { reason: _reason, ...rest } = s;
  return rest;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return String(e);
}
