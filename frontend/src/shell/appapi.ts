import type { Bridge } from "../bridge/bridge";
import type { EngineFacade, SessionInfo } from "../engine/facade";
import type { Locale } from "../i18n/i18n";
import type { Notification, NoticeAction, NoticeKind } from "./notifications";

export interface ToastOptions {
  kind?: NoticeKind;
  duration?: number;
  action?: NoticeAction;
}

export type NotifyInput = Partial<Omit<Notification, "title">> & { title: string; toast?: boolean };

// What the shell hands to features and their commands.
export interface AppApi {
  navigate(routeId: string): void;
  openSettings(sectionId?: string): void;
  focusSession(sessionId: string): void;
  openPanel(panelId: string): void;
  openPalette(): void;
  toast(text: string, opts?: ToastOptions): void;
  notify(n: NotifyInput): void;
  readonly sessions: readonly SessionInfo[];
  readonly activeSession: SessionInfo | null;
  readonly locale: Locale;
  readonly engine: EngineFacade | null;
  readonly bridge: Bridge | null;
}

type Call = { [K in keyof AppApi]: AppApi[K] extends (...a: infer A) => void ? [K, A] : never }[keyof AppApi];

// An AppApi usable before the shell is up: calls are queued and replayed, in
// order, once the shell attaches; reads give empty values until then.
export function createQueuedAppApi(): { api: AppApi; attach(impl: AppApi): void; pending(): number } {
  let impl: AppApi | null = null;
  const queue: Call[] = [];
  const call = <K extends Call[0]>(name: K) =>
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
    get sessions() { return impl ? impl.sessions : []; },
    get activeSession() { return impl ? impl.activeSession : null; },
    get locale() { return impl ? impl.locale : "en"; },
    get engine() { return impl ? impl.engine : null; },
    get bridge() { return impl ? impl.bridge : null; },
  };
  return {
    api,
    attach(next: AppApi) {
      impl = next;
      for (const [name, args] of queue.splice(0)) (next[name] as (...a: unknown[]) => void)(...args);
    },
    pending: () => queue.length,
  };
}
