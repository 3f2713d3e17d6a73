import type { Bridge } from "../bridge/bridge";
import { errorText } from "../base/errors";
import { createStore, type Store } from "../base/store";
import type { EngineFacade, SessionInfo, ThemeChoice } from "../engine/facade";
import { groupDeviceId } from "../engine/facade";
import type { FeatureRegistry } from "../features/registry";
import { format, isLocaleChoice, LOCALE_KEY, pick, resolveLocale, setShownLocale, type LocaleChoice, type Text } from "../i18n/i18n";
import { programText } from "../i18n/program";
import { STRINGS, type StringKey } from "../i18n/strings";
import type { LatencyReport } from "../session/videoframe";
import { createQueuedAppApi, type AppApi } from "./appapi";
import { ShellClient } from "./client";
import { identityCopyText, newestLink, PENDING_KEY, readPairingText } from "./deeplinks";
import { HOST_STATUS_MS, HOST_STATUS_WAITING_MS, lastHostStatus, type HostStatus } from "./hosting";
import { mergeNav, initialRoute, ONBOARDED_KEY, readStoredScreen, resolveRoute, SHELL_KEY, type NavItem } from "./nav";
import { Notices, type NotifyInput, type ToastOptions } from "./notifications";
import { promptDoneId, readAgentPrompt, readConsent, type AgentScope } from "./prompts";
import { Questions, type Question } from "./questions";
import { isLive, Sessions } from "./sessions";
import type { Environment, Sheet, ShellState } from "./state";
import { effectiveTheme, themeChoice } from "./theme";

export type { Environment, KeyValue, ShellState, Sheet } from "./state";

export const TRAY_SYNC_MS = 15_000;

// The app shell: its state, the parts that own each concern of it (the open
// sessions, notifications and toasts), navigation, theme, language and the
// program's shell events. Components read `state` and subscribe; features
// get `api` and nothing else.
export class Shell {
  private readonly store: Store<ShellState>;
  private subs = new Set<() => void>();
  private cleanups: (() => void)[] = [];
  readonly client: ShellClient | null;
  readonly notices: Notices;
  readonly sessions: Sessions;
  private readonly questions: Questions;
  // Handed to features; calls made before start() are queued and replayed then.
  readonly api: AppApi;
  private readonly queuedApi = createQueuedAppApi();
  private readonly impl: AppApi;

  constructor(
    readonly engine: EngineFacade,
    readonly bridge: Bridge | null,
    readonly registry: FeatureRegistry,
    readonly env: Environment,
  ) {
    const q = env.query;
    const storedLocale = env.storage.getItem(LOCALE_KEY);
    const localeChoice: LocaleChoice = isLocaleChoice(storedLocale) ? storedLocale : "system";
    const tc = themeChoice(q.get("theme"), null);
    const onboarded = env.storage.getItem(ONBOARDED_KEY);
    const sheet: Sheet =
      q.get("palette") === "1"
        ? "palette"
        : q.get("shortcuts") === "1"
          ? "shortcuts"
          : q.get("notifications") === "1"
            ? "notifications"
            : null;
    this.store = createStore<ShellState>({
      ready: false,
      route: initialRoute(q, readStoredScreen(env.storage.getItem(SHELL_KEY)), mergeNav(registry.slots.routes)),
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
      questions: [],
      quick: { deviceId: "", token: 0 },
      pairingText: null,
      showStats: true,
      connecting: false,
      awaitingAnswer: false,
      settingsSection: null,
      panel: null,
      hostStatus: null,
    });
    setShownLocale(this.store.get().locale);
    this.client = bridge ? new ShellClient(bridge) : null;
    this.notices = new Notices(this.store);
    this.questions = new Questions(this.store);
    this.sessions = new Sessions({
      store: this.store,
      engine,
      env,
      t: (key, args) => this.t(key, args),
      said: (text) => this.said(text),
      notify: (n) => this.notify(n),
      toast: (text, opts) => this.toast(text, opts),
      focusTab: (tab) => this.focusTab(tab),
    });
    this.api = this.queuedApi.api;
    const shell = this;
    this.impl = {
      navigate: (id) => this.navigate(id),
      openSettings: (section) => {
        this.navigate("settings");
        this.set({ settingsSection: section ?? null });
      },
      focusSession: (id) => this.focusTab(id),
      openPanel: (id) => this.set({ panel: this.state.panel === id ? null : id }),
      openPalette: () => this.openSheet("palette"),
      toast: (text, opts) => this.toast(text, opts),
      notify: (n) => this.notify(n),
      ask: (q, still) => this.ask(q, still),
      setSessionInfo: (id, patch) => this.setSessionInfo(id, patch),
      get sessions() {
        return shell.state.sessions;
      },
      get activeSession() {
        return shell.state.sessions.find((s) => s.info.sessionId === shell.state.tab) ?? null;
      },
      get locale() {
        return shell.state.locale;
      },
      get inShell() {
        return shell.inShell;
      },
      get identity() {
        return shell.state.identity;
      },
      get panel() {
        return shell.state.panel;
      },
      engine,
      bridge,
      storage: env.storage,
      t: (text, args) => this.t(text, args),
      said: (text) => this.said(text),
      subscribe: (cb) => this.subscribe(cb),
      videoReader: (id) => this.sessions.readers.get(id) ?? null,
      get identityError() {
        return shell.state.identityError;
      },
      get rdvNotAnswering() {
        return shell.state.hostStatus?.remote === "unreachable";
      },
      get rdvFailure() {
        const h = shell.state.hostStatus;
        return h?.remote === "unreachable" ? (h.remoteError ?? null) : null;
      },
      get devices() {
        return shell.state.devices;
      },
      get recent() {
        return shell.state.recent;
      },
      get connecting() {
        return shell.state.connecting;
      },
      get awaitingAnswer() {
        return shell.state.awaitingAnswer;
      },
      get quick() {
        return shell.state.quick;
      },
      get pairingText() {
        return shell.state.pairingText;
      },
      get themeChoice() {
        return shell.state.themeChoice;
      },
      get localeChoice() {
        return shell.state.localeChoice;
      },
      get settingsSection() {
        return shell.state.settingsSection;
      },
      get slots() {
        return shell.registry.slots;
      },
      rotateCode: (announce) => this.rotateCode(announce),
      copyIdentity: () => this.copyIdentity(),
      connect: (deviceId, secret) => this.connect(deviceId, secret),
      cancelConnect: () => this.cancelConnect(),
      quickConnect: (deviceId, code) => this.quickConnect(deviceId, code),
      setTheme: (choice) => this.setTheme(choice),
      setLocale: (choice) => this.setLocale(choice),
    };
    this.cleanups.push(
      this.store.subscribe(() => {
        this.questions.review();
        this.emit();
      }),
      registry.subscribe(() => this.emit()),
    );
  }

  // ---- reading

  get state(): ShellState {
    return this.store.get();
  }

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

  // A text the program gave (a session's end, a name it made), in the locale shown.
  said(text: string): string {
    return programText(text, this.state.locale);
  }

  private set(patch: Partial<ShellState>) {
    this.store.set((s) => ({ ...s, ...patch }));
  }

  private emit() {
    for (const cb of [...this.subs]) cb();
  }

  // ---- start and stop

  async start(): Promise<void> {
    const q = this.env.query;
    this.cleanups.push(
      this.env.onSystemDarkChange(() => this.set({ theme: effectiveTheme(this.state.themeChoice, this.env.systemDark()) })),
    );
    void this.loadIdentity();
    this.engine.getSettings().then(
      (s) => {
        const tc = themeChoice(q.get("theme"), s.theme);
        this.set({ themeChoice: tc, theme: effectiveTheme(tc, this.env.systemDark()) });
      },
      () => {},
    );
    this.engine.listDevices().then(
      (devices) => this.set({ devices }),
      () => {},
    );
    this.engine.listRecent().then(
      (recent) => this.set({ recent }),
      () => {},
    );
    this.cleanups.push(this.engine.onDevicesChanged((devices) => this.set({ devices })));
    // The program keeps every session that ends, whichever side ended it,
    // before it says so (it repeats an ended session's state meanwhile: the
    // list is read again once for each).
    const endedSeen = new Set<string>();
    this.cleanups.push(
      this.engine.onAnySessionEnded((id) => {
        if (endedSeen.has(id)) return;
        endedSeen.add(id);
        this.engine.listRecent().then(
          (recent) => this.set({ recent }),
          () => {},
        );
      }),
    );
    // Features are set up with the shell already behind their api.
    this.queuedApi.attach(this.impl);
    this.registry.start(this.api);
    this.cleanups.push(() => this.registry.stop());
    if (this.inShell && this.client) this.startShellSide(this.client);
    this.set({ ready: true });
    if (q.get("screen") === "session") await this.sessions.openAtStart(q);
  }

  // The page is going away (closed, reloaded, another address): its sessions
  // would go on with nobody to see or end them, while the other computer
  // still shows someone connected. They end with the page.
  leave(): void {
    for (const id of this.sessions.going()) this.client?.endSessionOnLeave(id);
    this.stop();
  }

  stop(): void {
    for (const c of this.cleanups.splice(0)) c();
    this.questions.stop();
    this.sessions.stop();
    this.notices.stop();
  }

  private startShellSide(client: ShellClient) {
    const syncTray = async () => {
      try {
        const id = await this.engine.getIdentity();
        await client.updateTray(groupDeviceId(id.deviceId), id.oneTimeCode);
      } catch {
        /* the tray keeps what it showed */
      }
    };
    void syncTray();
    const tray = setInterval(syncTray, TRAY_SYNC_MS);
    this.cleanups.push(() => clearInterval(tray));
    // Asked more often while the service is not answering yet: once it does,
    // this computer's ID comes from it and Home shows it at once.
    let host: ReturnType<typeof setTimeout> | undefined;
    let stopped = false;
    const pollHost = async () => {
      await this.refreshHostStatus();
      if (stopped) return;
      const waiting = this.state.hostStatus?.remote === "unreachable";
      host = setTimeout(() => void pollHost(), waiting ? HOST_STATUS_WAITING_MS : HOST_STATUS_MS);
    };
    void pollHost();
    this.cleanups.push(() => {
      stopped = true;
      clearTimeout(host);
    });
    // What another view read (the settings panel, right after its switch).
    this.cleanups.push(lastHostStatus.subscribe(() => this.showHostStatus(lastHostStatus.get())));
    const on: ShellClient["on"] = (event, cb) => {
      const off = client.on(event, cb);
      this.cleanups.push(off);
      return off;
    };
    on("shell://quick-connect", () => this.quickConnect());
    on("shell://palette", () => this.openSheet("palette"));
    on("shell://copy-identity", () => void this.copyIdentity());
    on("shell://incoming", (p) => {
      if (p === true) this.notify({ title: { text: STRINGS["notif.incomingOn"] }, kind: "success" });
      else if (p === false)
        this.notify({ title: { text: STRINGS["notif.incomingOff"] }, body: { text: STRINGS["notif.incomingOffBody"] }, kind: "warning" });
    });
    on("shell://navigate", (p) => {
      if (typeof p === "string") this.navigate(p);
    });
    on("pairing://open", (p) => {
      if (typeof p === "string") this.openPairingLink(p);
    });
    on("host://consent", (p) => {
      const c = readConsent(p, Date.now());
      if (c) this.set({ consents: [...this.state.consents.filter((x) => x.id !== c.id), c] });
    });
    on("connect://waiting", () => {
      if (this.state.connecting) this.set({ awaitingAnswer: true });
    });
    on("agents://prompt", (p) => {
      const a = readAgentPrompt(p, Date.now());
      if (a) this.set({ agentPrompts: [...this.state.agentPrompts.filter((x) => x.id !== a.id), a] });
    });
    on("agents://prompt-done", (p) => {
      const id = promptDoneId(p);
      if (id !== null) this.expireAgent(id);
    });
    void client.takeDeepLinks().then(
      (links) => {
        const link = newestLink(links);
        if (link) this.openPairingLink(link);
      },
      () => {
        /* no links */
      },
    );
  }

  // ---- hosting

  private showHostStatus(h: HostStatus | null): void {
    if (!h) return;
    const old = this.state.hostStatus;
    if (!old || JSON.stringify(old) !== JSON.stringify(h)) this.set({ hostStatus: h });
    // The service answers now (it did not at start, or went away), or it
    // answered between the page's first identity read and this status:
    // this computer's ID and code come from it.
    if (h.remote === "on" && ((old && old.remote !== "on") || this.state.identityError !== null)) void this.loadIdentity();
  }

  async refreshHostStatus(): Promise<void> {
    if (!this.client) return;
    try {
      const h = await this.client.hostStatus();
      this.showHostStatus(h);
      lastHostStatus.set(h);
    } catch {
      /* the line keeps what it said */
    }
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
    return identityCopyText(id.deviceId, id.oneTimeCode);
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

  toggleStats(): void {
    this.set({ showStats: !this.state.showStats });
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
    const locale = resolveLocale(this.env.query.get("lang"), choice, this.env.languages);
    setShownLocale(locale);
    this.set({ localeChoice: choice, locale });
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
    this.notices.notify(n);
  }
  toast(text: string, opts?: ToastOptions): void {
    this.notices.toast(text, opts);
  }
  dismissToast(id: string): void {
    this.notices.dismiss(id);
  }
  markAllRead(): void {
    this.notices.markAllRead();
  }

  // ---- sessions

  connect(deviceId: string, secret: string): Promise<SessionInfo | null> {
    return this.sessions.connect(deviceId, secret);
  }
  cancelConnect(): boolean {
    return this.sessions.cancelConnect();
  }
  reconnect(id: string, newSecret?: string): Promise<void> {
    return this.sessions.reconnect(id, newSecret);
  }
  endSession(id: string): Promise<void> {
    return this.sessions.end(id);
  }
  // A tab's close button: a live session ends only once the person says so,
  // as quitting asks; if it ends meanwhile, its tab stays with why. Any
  // other tab closes at once.
  async closeTab(id: string): Promise<void> {
    const session = () => this.state.sessions.find((s) => s.info.sessionId === id);
    const o = session();
    if (!o) return;
    if (isLive(o)) {
      const q = { title: STRINGS["ask.endTab"], detail: STRINGS["ask.endTabDetail"], act: STRINGS["tabs.end"] };
      const still = () => {
        const now = session();
        return now !== undefined && isLive(now);
      };
      if (!(await this.ask({ ...q, args: { name: this.said(o.info.device.name) } }, still))) return;
    }
    return this.sessions.end(id);
  }
  setVideoReport(id: string, video: LatencyReport, decoder: string | null): void {
    this.sessions.update(id, { video, decoder, videoAt: Date.now() });
  }
  setPhoton(id: string, photon: { p50: number; p95: number; at: number }): void {
    this.sessions.update(id, { photon });
  }
  setPictureLag(id: string, lag: { ms: number; behind: boolean }): void {
    this.sessions.update(id, { lag: { ...lag, at: Date.now() } });
  }
  setSessionInfo(id: string, patch: Partial<SessionInfo>): void {
    this.sessions.setInfo(id, patch);
  }

  // ---- pairing links

  openPairingLink(link: string): void {
    if (readPairingText(link)) this.env.storage.removeItem(PENDING_KEY);
    else this.env.storage.setItem(PENDING_KEY, link);
    this.set({ pairingText: link });
    this.navigate("pairing");
  }

  // ---- prompts

  ask(q: Question, still?: () => boolean): Promise<boolean> {
    return this.questions.ask(q, still);
  }

  answerQuestion(id: number, yes: boolean): void {
    this.questions.answer(id, yes);
  }

  answerConsent(id: string, answer: "accept" | "acceptTrust" | "deny"): void {
    if (!this.state.consents.some((c) => c.id === id)) return;
    this.set({ consents: this.state.consents.filter((c) => c.id !== id) });
    this.client?.answerConsent(id, answer).catch(() => {});
  }

  // scope null refuses.
  answerAgent(id: string, scope: AgentScope | null): void {
    if (!this.state.agentPrompts.some((a) => a.id === id)) return;
    this.set({ agentPrompts: this.state.agentPrompts.filter((a) => a.id !== id) });
    this.client?.answerAgent(id, scope).catch(() => {});
  }

  expireAgent(id: string): void {
    this.set({ agentPrompts: this.state.agentPrompts.filter((a) => a.id !== id) });
  }
}
