import type { Bridge } from "../bridge/bridge";
import { memoryStore, type KeyValue } from "../base/storage";
import type { EngineFacade, Identity, SessionInfo } from "../engine/facade";
import { translate, type Locale, type Text } from "../i18n/i18n";
import type { VideoStreamReader } from "../session/videoreader";
import type { NotifyInput, ToastOptions } from "./notifications";
import type { OpenSession } from "./sessions";

export type { NotifyInput, ToastOptions };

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
  // Called on every change of what the shell shows (useApp re-renders with it).
  subscribe(cb: () => void): () => void;
  // The video reader of a session's picture, for features that read the picture.
  videoReader(sessionId: string): VideoStreamReader | null;
}

type Calls = "navigate" | "openSettings" | "focusSession" | "openPanel" | "openPalette" | "toast" | "notify" | "setSessionInfo";
type Call = { [K in Calls]: [K, Parameters<AppApi[K]>] }[Calls];

// An AppApi usable before the shell is up: calls are queued and replayed, in
// order, once the shell attaches; reads give empty values until then.
export function createQueuedAppApi(): { api: AppApi; attach(impl: AppApi): void; pending(): number } {
  let impl: AppApi | null = null;
  const queue: Call[] = [];
  const listeners = new Set<() => void>();
  const fallbackStore = memoryStore();
  const call =
    <K extends Calls>(name: K) =>
    (...args: unknown[]) => {
      if (impl) (impl[name] as (...a: unknown[]) => void)(...args);
      else queue.push([name, args] as unknown as Call);
    };
  const api: AppApi = {
    navigate: call("navigate"),
    openSettings: call("openSettings"),
    focusSession: call("focusSession"),
    openPanel: call("openPanel"),
    openPalette: call("openPalette"),
    toast: call("toast"),
    notify: call("notify"),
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
    subscribe(cb) {
      listeners.add(cb);
      return () => {
        listeners.delete(cb);
      };
    },
    videoReader: (id) => (impl ? impl.videoReader(id) : null),
  };
  return {
    api,
    attach(next: AppApi) {
      impl = next;
      next.subscribe(() => {
        for (const cb of [...listeners]) cb();
      });
      for (const [name, args] of queue.splice(0)) (next[name] as (...a: unknown[]) => void)(...args);
    },
    pending: () => queue.length,
  };
}
