import { useCallback, useEffect, useReducer, useRef, useState } from "preact/hooks";
import { errorText } from "../base/errors";
import type { Store } from "../base/store";
import type { AppApi } from "../shell/appapi";
import type { Shell } from "../shell/shell";

// Re-renders whenever `subscribe` tells of a change. A change that lands
// between this render and the subscription (effects run later) is caught on
// subscribing, by comparing what the render saw with what is there now.
function useFollow(subscribe: (cb: () => void) => () => void, seen: () => unknown, key: unknown): void {
  const [, force] = useReducer((x: number, _: void) => x + 1, 0);
  const rendered = useRef<unknown>(undefined);
  rendered.current = seen();
  useEffect(() => {
    const unsubscribe = subscribe(() => force());
    if (!sameSeen(seen(), rendered.current)) force();
    return unsubscribe;
  }, [key]);
}

function sameSeen(a: unknown, b: unknown): boolean {
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => Object.is(x, b[i]));
  return Object.is(a, b);
}

// The shell's own views: re-render on every change of its state.
export function useShell(shell: Shell): Shell {
  useFollow(
    (cb) => shell.subscribe(cb),
    () => shell.state,
    shell,
  );
  return shell;
}

// A feature's view: re-renders on every change of what the shell shows.
export function useApp(api: AppApi): AppApi {
  useFollow(
    (cb) => api.subscribe(cb),
    () => [
      api.sessions,
      api.activeSession,
      api.locale,
      api.panel,
      api.identity,
      api.inShell,
      api.identityError,
      api.rdvNotAnswering,
      api.rdvFailure,
      api.devices,
      api.recent,
      api.connecting,
      api.awaitingAnswer,
      api.quick,
      api.pairingText,
      api.themeChoice,
      api.localeChoice,
      api.settingsSection,
      api.slots,
    ],
    api,
  );
  return api;
}

// A store's value, re-rendered on each change.
export function useStore<T>(store: Store<T>): T {
  useFollow(
    (cb) => store.subscribe(cb),
    () => store.get(),
    store,
  );
  return store.get();
}

export interface Read<T> {
  value: T | null;
  error: string | null;
  reload: () => Promise<void>;
}

// A view's read of the program (through its feature's client) or of a
// service: run when `deps` change, and every `everyMs` while shown. A failed
// read keeps the last value and shows its error beside it; an answer that
// comes after the view moved on (or went) is dropped. `read` null: there is
// nothing to read here (outside the program), nothing is called.
export function useRead<T>(read: (() => Promise<T>) | null, deps: readonly unknown[], everyMs = 0): Read<T> {
  const [state, setState] = useState<{ value: T | null; error: string | null }>({ value: null, error: null });
  const latest = useRef(read);
  latest.current = read;
  const round = useRef(0);
  const reload = useCallback(async () => {
    const r = latest.current;
    if (!r) return;
    const mine = round.current;
    try {
      const value = await r();
      if (round.current === mine) setState({ value, error: null });
    } catch (e) {
      if (round.current === mine) setState((s) => ({ value: s.value, error: errorText(e) }));
    }
  }, []);
  const on = read !== null;
  useEffect(() => {
    round.current++;
    if (!on) return;
    void reload();
    const timer = everyMs ? setInterval(() => void reload(), everyMs) : undefined;
    return () => {
      round.current++;
      clearInterval(timer);
    };
  }, [...deps, on, everyMs]);
  return { ...state, reload };
}

// Re-renders every `ms` while mounted (countdowns).
export function useNow(ms: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}
