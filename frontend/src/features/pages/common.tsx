import { useEffect, useState } from "preact/hooks";
import type { Bridge } from "../../bridge/bridge";
import { pick, type Locale, type Text } from "../../i18n/i18n";

export const errorMessage = (e: unknown): string => (e instanceof Error ? e.message : String(e));

// A command's answer with its error kept in place: a failed reload keeps the
// last value and shows the error next to it.
export function useCommand<T>(bridge: Bridge | null, cmd: string, args: Record<string, unknown> = {},
  everyMs = 0): { value: T | null; error: string | null; reload: () => Promise<void> } {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = async () => {
    if (!bridge) return;
    try {
      setValue(await bridge.invoke<T>(cmd, args));
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  useEffect(() => {
    void reload();
    if (!everyMs || !bridge) return;
    const t = setInterval(() => void reload(), everyMs);
    return () => clearInterval(t);
  }, [bridge, cmd]);
  return { value, error, reload };
}

export function translator(locale: Locale) {
  return (x: Text, args: Record<string, string | number> = {}) =>
    pick(x, locale).replace(/\{(\w+)\}/g, (m, k: string) => (k in args ? String(args[k]) : m));
}

export function ErrorLine({ text }: { text: string | null }) {
  return text ? <p class="form-error" role="alert">{text}</p> : null;
}

// A subsystem whose commands answer "… is not available yet" shows that
// plainly, not as a failure.
export function isUnavailable(error: string | null): boolean {
  return !!error && /is not available yet/.test(error);
}

export function Unavailable({ text }: { text: string }) {
  return <p class="muted unavailable" data-testid="unavailable">{text}</p>;
}

export function Page({ title, children }: { title: string; children: preact.ComponentChildren }) {
  return <section class="page"><h1>{title}</h1>{children}</section>;
}
