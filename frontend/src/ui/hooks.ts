import { useEffect, useReducer, useState } from "preact/hooks";
import type { Shell } from "../shell/store";

export function useShell(shell: Shell): Shell {
  const [, force] = useReducer((x: number, _: void) => x + 1, 0);
  useEffect(() => shell.subscribe(() => force()), [shell]);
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
