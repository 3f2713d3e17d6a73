import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import type { Shell } from "../shell/store";

// Re-renders on every change of the shell's state. A change that lands between
// this render and the subscription (effects run later) is caught on subscribing.
export function useShell(shell: Shell): Shell {
  const [, force] = useReducer((x: number, _: void) => x + 1, 0);
  const rendered = useRef(shell.state);
  rendered.current = shell.state;
  useEffect(() => {
    const unsubscribe = shell.subscribe(() => force());
    if (shell.state !== rendered.current) force();
    return unsubscribe;
  }, [shell]);
  return shell;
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
