import type { KeyValue } from "../base/storage";
import type { DeviceEntry, Identity, RecentConnection, ThemeChoice } from "../engine/facade";
import type { Locale, LocaleChoice } from "../i18n/i18n";
import type { HostStatus } from "./hosting";
import type { Notification, Toast } from "./notifications";
import type { AgentPrompt, ConsentRequest } from "./prompts";
import type { OpenQuestion } from "./questions";
import type { OpenSession } from "./sessions";
import type { Theme } from "./theme";

export type { KeyValue };

export type Sheet = null | "palette" | "shortcuts" | "notifications";

// Everything the app shell shows, one value: components read it and
// subscribe; each part of the shell replaces the fields it owns.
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
  // Asked before an act that would end a live session; the first shows.
  questions: OpenQuestion[];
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

// What the shell takes from the page it runs in; tests pass their own.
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
