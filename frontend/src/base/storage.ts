// The web view's local storage as the interface uses it (tests pass a map),
// and readers of stored preferences: a field that is missing, of the wrong
// type or out of range falls back to its default, field by field.

export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// The page's local storage, or a map for this page load where there is none.
export function localStore(): KeyValue {
  try {
    const s = window.localStorage;
    s.getItem("tr.shell.v1");
    return s;
  } catch {
    return memoryStore();
  }
}

export function memoryStore(): KeyValue {
  const m = new Map<string, string>();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v), removeItem: (k) => void m.delete(k) };
}

export function readJson(store: KeyValue, key: string): Record<string, unknown> {
  try {
    const v = JSON.parse(store.getItem(key) ?? "null") as unknown;
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export const saveJson = (store: KeyValue, key: string, v: unknown) => store.setItem(key, JSON.stringify(v));

export const oneOf = <T extends string>(v: unknown, options: readonly T[], fallback: T): T =>
  typeof v === "string" && (options as readonly string[]).includes(v) ? (v as T) : fallback;
export const inRange = (v: unknown, lo: number, hi: number, fallback: number): number =>
  typeof v === "number" && Number.isFinite(v) && v >= lo && v <= hi ? v : fallback;
export const bool = (v: unknown, fallback: boolean): boolean => (typeof v === "boolean" ? v : fallback);
