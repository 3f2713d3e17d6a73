import type { Bridge } from "../bridge/bridge";
import { memoryStore, type KeyValue } from "../base/storage";
import type { DeviceEntry, EngineFacade, Identity, RecentConnection, SessionInfo, ThemeChoice } from "../engine/facade";
import { buildSlots, type Slots } from "../features/registry";
import { translate, type Locale, type LocaleChoice, type Text } from "../i18n/i18n";
import type { VideoStreamReader } from "../session/videoreader";
import type { NotifyInput, ToastOptions } from "./notifications";
import type { Question } from "./questions";
import type { OpenSession } from "./sessions";
import type { ShellState } from "./state";

export type { NotifyInput, ToastOptions };
export type QuickConnect = ShellState["quick"];

// What the shell hands to features and their commands: the one object a
// feature knows of the app around it.
export interface AppApi {
  navigate(routeId: string): void;
  openSettings(sectionId?: string): void;
  focusSession(sessionId: string): void;
  openPanel(panelId: string): void;
  openPalette(): void;
  toast(text: string, opts?: ToastOptions): void;
  notify(n: NotifyInput): void;
  // Asks before an act that would end a live session, as quitting does:
  // true once the person chose the act; false on Cancel, or once `still`
  // stops holding while the question is open.
  ask(q: Question, still?: () => boolean): Promise<boolean>;
  // The program learnt something new of a session (its quality, its display).
  setSessionInfo(sessionId: string, patch: Partial<SessionInfo>): void;
  readonly sessions: readonly OpenSession[];
  // The session whose tab is focused.
  readonly activeSession: OpenSession | null;
  readonly locale: Locale;
  readonly engine: EngineFacade | null;
  readonly bridge: Bridge | null;
  // Inside the program's shell with its engine: features call the program;
  // otherwise they show demo data.
  readonly inShell: boolean;
  readonly storage: KeyValue;
  readonly identity: Identity | null;
  // The side panel on show.
  readonly panel: string | null;
  t(text: Text, args?: Record<string, string | number>): string;
  // A text the program gave in its own words (a session's end, a name it
  // made), in the locale shown.
  said(text: string): string;
  // Called on every change of what the shell shows (useApp re-renders with it).
  subscribe(cb: () => void): () => void;
  // The video reader of a session's picture, for features that read the picture.
  videoReader(sessionId: string): VideoStreamReader | null;

  // What the shell's own pages (Home, Devices, Pairing, Settings) show and do.
  readonly identityError: string | null;
  // The rendezvous service has not answered yet (or stopped answering): this
  // computer's ID and code come from it, so Home says so instead.
  readonly rdvNotAnswering: boolean;
  // Meanwhile, what the last attempt to reach it met, in the program's words
  // (the library's text after " Details: "); null before one has ended.
  readonly rdvFailure: string | null;
  readonly devices: readonly DeviceEntry[];
  readonly recent: readonly RecentConnection[];
  readonly connecting: boolean;
  // The host asks its person; the connect waits for that answer.
  readonly awaitingAnswer: boolean;
  readonly quick: QuickConnect;
  readonly pairingText: string | null;
  readonly themeChoice: ThemeChoice;
  readonly localeChoice: LocaleChoice;
  readonly settingsSection: string | null;
  // Every feature's contributions, sorted into the shell's slots.
  readonly slots: Slots;
  rotateCode(announce: boolean): Promise<void>;
  copyIdentity(): Promise<void>;
  connect(deviceId: string, secret: string): Promise<SessionInfo | null>;
  // Gives up the connect under way; false when there was none.
  cancelConnect(): boolean;
  // Home's connect form, filled with this ID (and code).
  quickConnect(deviceId?: string, code?: string): void;
  setTheme(choice: ThemeChoice): Promise<void>;
  setLocale(choice: LocaleChoice): void;
}

type Calls =
  | "navigate"
  | "openSettings"
  | "focusSession"
  | "openPanel"
  | "openPalette"
  | "toast"
  | "notify"
  | "setSessionInfo"
  | "quickConnect"
  | "setLocale";
type Later = "rotateCode" | "copyIdentity" | "connect" | "setTheme" | "ask";
type PageReads =
  | "identityError"
  | "rdvNotAnswering"
  | "rdvFailure"
  | "devices"
  | "recent"
  | "connecting"
  | "awaitingAnswer"
  | "quick"
  | "pairingText"
  | "themeChoice"
  | "localeChoice"
  | "settingsSection"
  | "slots";

const EMPTY_SLOTS = buildSlots([], () => {});
type Call = { [K in Calls]: [K, Parameters<AppApi[K]>] }[Calls];

// An AppApi usable before the shell is up: calls are queued and replayed, in
// order, once the shell attaches (those with an answer answer then); reads
// give empty values until then.
export function createQueuedAppApi(): { api: AppApi; attach(impl: AppApi): void; pending(): number } {
  let impl: AppApi | null = null;
  let attached: (api: AppApi) => void = () => {};
  const ready = new Promise<AppApi>((resolve) => (attached = resolve));
  const queue: Call[] = [];
  const listeners = new Set<() => void>();
  const fallbackStore = memoryStore();
  const call =
    <K extends Calls>(name: K) =>
    (...args: unknown[]) => {
      if (impl) (impl[name] as (...a: unknown[]) => void)(...args);
      else queue.push([name, args] as unknown as Call);
    };
  const later =
    <K extends Later>(name: K) =>
    (...args: unknown[]) =>
      (impl ? Promise.resolve(impl) : ready).then((a) => (a[name] as (...x: unknown[]) => unknown)(...args));
  const read = <K extends PageReads>(name: K, empty: AppApi[K]) => ({
    get: () => (impl ? impl[name] : empty),
    enumerable: true,
  });
  const base = {
    navigate: call("navigate"),
    openSettings: call("openSettings"),
    focusSession: call("focusSession"),
    openPanel: call("openPanel"),
    openPalette: call("openPalette"),
    toast: call("toast"),
    notify: call("notify"),
    ask: later("ask") as AppApi["ask"],
    setSessionInfo: call("setSessionInfo"),
    get sessions() {
      return impl ? impl.sessions : [];
    },
    get activeSession() {
      return impl ? impl.activeSession : null;
    },
    get locale() {
      return impl ? impl.locale : "en";
    },
    get engine() {
      return impl ? impl.engine : null;
    },
    get bridge() {
      return impl ? impl.bridge : null;
    },
    get inShell() {
      return impl ? impl.inShell : false;
    },
    get storage() {
      return impl ? impl.storage : fallbackStore;
    },
    get identity() {
      return impl ? impl.identity : null;
    },
    get panel() {
      return impl ? impl.panel : null;
    },
    t: (text, args) => (impl ? impl.t(text, args) : translate("en")(text, args)),
    said: (text) => (impl ? impl.said(text) : text),
    subscribe(cb) {
      listeners.add(cb);
      return () => {
        listeners.delete(cb);
      };
    },
    videoReader: (id) => (impl ? impl.videoReader(id) : null),
    rotateCode: later("rotateCode") as AppApi["rotateCode"],
    copyIdentity: later("copyIdentity") as AppApi["copyIdentity"],
    connect: later("connect") as AppApi["connect"],
    setTheme: later("setTheme") as AppApi["setTheme"],
    cancelConnect: () => (impl ? impl.cancelConnect() : false),
    quickConnect: call("quickConnect"),
    setLocale: call("setLocale"),
  } satisfies Omit<AppApi, PageReads>;
  const api = Object.defineProperties(base, {
    identityError: read("identityError", null),
    rdvNotAnswering: read("rdvNotAnswering", false),
    rdvFailure: read("rdvFailure", null),
    devices: read("devices", []),
    recent: read("recent", []),
    connecting: read("connecting", false),
    awaitingAnswer: read("awaitingAnswer", false),
    quick: read("quick", { deviceId: "", token: 0 }),
    pairingText: read("pairingText", null),
    themeChoice: read("themeChoice", "system"),
    localeChoice: read("localeChoice", "system"),
    settingsSection: read("settingsSection", null),
    slots: read("slots", EMPTY_SLOTS),
  }) as AppApi;
  return {
    api,
    attach(next: AppApi) {
      impl = next;
      attached(next);
      next.subscribe(() => {
        for (const cb of [...listeners]) cb();
      });
      for (const [name, args] of queue.splice(0)) (next[name] as (...a: unknown[]) => void)(...args);
    },
    pending: () => queue.length,
  };
}
