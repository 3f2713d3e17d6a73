import { useState } from "preact/hooks";
import { fleetErrorText } from "./client";

// One change at a time: its failure is shown in place, its success clears it.
export function useAction(): { error: string | null; busy: boolean; run: <T>(call: () => Promise<T>) => Promise<T | undefined> } {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async <T>(call: () => Promise<T>): Promise<T | undefined> => {
    setBusy(true);
    try {
      const v = await call();
      setError(null);
      return v;
    } catch (e) {
      setError(fleetErrorText(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  return { error, busy, run };
}
