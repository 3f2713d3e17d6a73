import type { Store } from "../base/store";
import { format, pick, shownLocale, type Locale, type Text } from "../i18n/i18n";
import { programText } from "../i18n/program";
import type { ShellState } from "./state";

// Notifications (kept, newest first, at most 200) and toasts (at most 4 visible).

// A notification's toast: its title, then its body, as a sentence of the
// language shown.
const TITLE_AND_BODY: Text = { en: "{title}: {body}", zh: "{title}：{body}" };

export type NoticeKind = "info" | "success" | "warning" | "error";

// A notification's words kept as their pair, so that they are said in the
// language shown whenever the list is shown; each argument is a text of the
// program (a name it made, why a session ended), said the same way, read
// against `table` where the program's texts of that kind have their own (a
// transfer's failure), else against the program's general texts.
export interface Words {
  text: Text;
  args?: Record<string, string>;
  table?: readonly Text[];
}
export type NoticeText = string | Words;

// A text of the program as a notification's words.
export const programWords = (text: string): Words => ({ text: { en: "{text}", zh: "{text}" }, args: { text } });

export function noticeText(x: NoticeText, locale: Locale): string {
  if (typeof x === "string") return x;
  const args: Record<string, string> = {};
  for (const [k, v] of Object.entries(x.args ?? {})) args[k] = programText(v, locale, x.table);
  return format(pick(x.text, locale), args);
}

export interface NoticeAction {
  label: string;
  run: () => unknown;
}

export interface Notification {
  id: string;
  at: number;
  read: boolean;
  title: NoticeText;
  body?: NoticeText;
  kind: NoticeKind;
  source?: string;
  action?: NoticeAction;
}

export interface Toast {
  id: string;
  text: string;
  kind: NoticeKind;
  duration: number;
  action?: NoticeAction;
}

export const MAX_NOTIFICATIONS = 200;
export const MAX_TOASTS = 4;
export const TOAST_MS = 3200;

export function addNotification(list: readonly Notification[], n: Notification): Notification[] {
  const rest = list.filter((x) => x.id !== n.id);
  return [n, ...rest].slice(0, MAX_NOTIFICATIONS);
}

// Toasts are kept oldest first; a fifth pushes out the oldest.
export function addToast(list: readonly Toast[], t: Toast): Toast[] {
  const next = [...list, t];
  return next.slice(Math.max(0, next.length - MAX_TOASTS));
}

export function removeToast(list: readonly Toast[], id: string): Toast[] {
  return list.filter((t) => t.id !== id);
}

let idCounter = 0;
const nextId = (p: string) => `${p}-${Date.now().toString(36)}-${(idCounter++).toString(36)}`;

export interface ToastOptions {
  kind?: NoticeKind;
  duration?: number;
  action?: NoticeAction;
}

export type NotifyInput = Partial<Omit<Notification, "title">> & { title: NoticeText; toast?: boolean };

type NoticeState = { notifications: Notification[]; toasts: Toast[] };

// The shell's notifications and toasts, each toast gone after its duration.
export class Notices {
  private timers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(private readonly store: Store<ShellState>) {}

  private get state(): NoticeState {
    return this.store.get();
  }
  private set(patch: Partial<NoticeState>) {
    this.store.set((s) => ({ ...s, ...patch }));
  }

  notify(n: NotifyInput): void {
    const full: Notification = {
      id: n.id ?? nextId("n"),
      at: n.at ?? Date.now(),
      read: n.read ?? false,
      title: n.title,
      kind: n.kind ?? "info",
      ...(n.body !== undefined ? { body: n.body } : {}),
      ...(n.source !== undefined ? { source: n.source } : {}),
      ...(n.action !== undefined ? { action: n.action } : {}),
    };
    this.set({ notifications: addNotification(this.state.notifications, full) });
    const locale = shownLocale();
    const title = noticeText(n.title, locale);
    if (n.toast !== false)
      this.toast(n.body ? format(pick(TITLE_AND_BODY, locale), { title, body: noticeText(n.body, locale) }) : title, {
        kind: full.kind,
        ...(n.action ? { action: n.action } : {}),
      });
  }

  markAllRead(): void {
    this.set({ notifications: this.state.notifications.map((n) => ({ ...n, read: true })) });
  }

  toast(text: string, opts: ToastOptions = {}): void {
    const t: Toast = {
      id: nextId("t"),
      text,
      kind: opts.kind ?? "info",
      duration: opts.duration ?? TOAST_MS,
      ...(opts.action ? { action: opts.action } : {}),
    };
    const before = this.state.toasts;
    const after = addToast(before, t);
    for (const old of before) {
      if (!after.includes(old)) this.clearTimer(old.id);
    }
    this.set({ toasts: after });
    this.timers.set(
      t.id,
      setTimeout(() => this.dismiss(t.id), t.duration),
    );
  }

  dismiss(id: string): void {
    this.clearTimer(id);
    this.set({ toasts: removeToast(this.state.toasts, id) });
  }

  stop(): void {
    for (const t of this.timers.values()) clearTimeout(t);
  }

  private clearTimer(id: string) {
    const timer = this.timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(id);
  }
}
