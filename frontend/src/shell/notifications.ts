// Notifications (kept, newest first, at most 200) and toasts (at most 4 visible).

export type NoticeKind = "info" | "success" | "warning" | "error";

export interface NoticeAction {
  label: string;
  run: () => unknown;
}

export interface Notification {
  id: string;
  at: number;
  read: boolean;
  title: string;
  body?: string;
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
