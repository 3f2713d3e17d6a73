import { useEffect, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import type { Text } from "../../i18n/i18n";
import type { KeyValue, OpenSession, Shell } from "../../shell/store";
import { errorText } from "../../shell/store";

// What every session feature's panels share: the shell getter, reads and
// actions against the program, and the small rows they are laid out in.

export const T = (en: string, zh: string): Text => ({ en, zh });

export type Get = () => Shell;

export const COMMON = {
  unavailable: T("Not available: {error}", "不可用：{error}"),
  demoData: T("Demo values (the program is not connected)", "演示数据（未连接程序）"),
} satisfies Record<string, Text>;

// A read of a back-end command for a panel; outside the shell nothing is called.
export function useRead<T>(shell: Shell, cmd: string, args: Record<string, unknown>, deps: unknown[]): { value: T | null; error: string | null; reload: () => void } {
  const [state, setState] = useState<{ value: T | null; error: string | null }>({ value: null, error: null });
  const [n, setN] = useState(0);
  useEffect(() => {
    if (!shell.inShell || !shell.bridge) return;
    let live = true;
    shell.bridge.invoke<T>(cmd, args).then(
      (value) => { if (live) setState({ value, error: null }); },
      (e) => { if (live) setState({ value: null, error: errorText(e) }); },
    );
    return () => { live = false; };
  }, [...deps, n]);
  return { ...state, reload: () => setN(n + 1) };
}

// A user action: the command's error becomes a toast.
export async function act<T>(shell: Shell, cmd: string, args: Record<string, unknown> = {}): Promise<T | null> {
  if (!shell.inShell || !shell.bridge) return null;
  try {
    return await shell.bridge.invoke<T>(cmd, args);
  } catch (e) {
    shell.toast(errorText(e), { kind: "error" });
    return null;
  }
}

export function Unavailable({ shell, error }: { shell: Shell; error: string | null }) {
  if (error === null) return null;
  return <p class="muted small" data-testid="feature-unavailable">{shell.t(COMMON.unavailable, { error })}</p>;
}

export function Row({ label, children }: { label: string; children: ComponentChildren }) {
  return <div class="feature-row"><span>{label}</span><span>{children}</span></div>;
}

export function Toggle({ checked, onChange, label, testid }: { checked: boolean; onChange: (v: boolean) => void; label: string; testid?: string }) {
  return (
    <label class="check">
      <input type="checkbox" checked={checked} data-testid={testid} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <span>{label}</span>
    </label>
  );
}

export function active(shell: Shell): OpenSession | null {
  return shell.state.sessions.find((s) => s.info.sessionId === shell.state.tab) ?? null;
}

export const saveJson = (store: KeyValue, key: string, v: unknown) => store.setItem(key, JSON.stringify(v));

// Keys typed into a field belong to the field, not to a feature's shortcut.
export function typingInto(t: EventTarget | null): boolean {
  return t instanceof HTMLElement && (t.isContentEditable || t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT");
}
