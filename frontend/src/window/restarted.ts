// A page whose key the program no longer takes: the program was restarted
// (or the page was opened without its key). Nothing the page sends works
// again, so it says so over everything it shows; the program's own window
// reloads itself once, which gives it the new run's key.
import type { KeyRefusal } from "../bridge/bridge";
import type { Text } from "../i18n/i18n";

export const RESTART_TEXTS = {
  window: {
    en: "Tovak Remote was restarted and this window could not reconnect. Close it and open it again from Tovak Remote.",
    zh: "Tovak Remote 已重新启动，此窗口无法重新连接。请关闭它，然后从 Tovak Remote 重新打开。",
  },
  restarted: {
    en: "Tovak Remote was restarted, so this page can no longer reach it. Open the new address the program printed when it started (on its standard output, after “Open this address in a browser on this computer:”).",
    zh: "Tovak Remote 已重新启动，此页面已无法连接它。请打开程序启动时打印的新地址（在其标准输出中，“Open this address in a browser on this computer:”之后）。",
  },
  missingKey: {
    en: "This page has no key for Tovak Remote. Open the address the program printed when it started (on its standard output, after “Open this address in a browser on this computer:”), or use its window.",
    zh: "此页面没有 Tovak Remote 的密钥。请打开程序启动时打印的地址（在其标准输出中，“Open this address in a browser on this computer:”之后），或使用其窗口。",
  },
} satisfies Record<string, Text>;

// The time within which a second refusal after the window reloaded itself
// is not answered by another reload (a key that still does not work).
export const RELOAD_GUARD_MS = 30_000;
export const RELOADED_AT_KEY = "tr.restartReloadAt";

export type RestartStep = { reload: true } | { reload: false; text: Text };

// What a page does when its key is refused.
export function restartStep(why: KeyRefusal, inWindow: boolean, reloadedAt: number | null, now: number): RestartStep {
  if (!inWindow) return { reload: false, text: why === "missing-key" ? RESTART_TEXTS.missingKey : RESTART_TEXTS.restarted };
  if (reloadedAt !== null && now - reloadedAt >= 0 && now - reloadedAt < RELOAD_GUARD_MS)
    return { reload: false, text: RESTART_TEXTS.window };
  return { reload: true };
}
