import type { Bridge, Channel } from "../../src/bridge/bridge";
import { FeatureRegistry } from "../../src/features/registry";
import type { EngineFacade } from "../../src/engine/facade";
import { Shell, type Environment, type KeyValue } from "../../src/shell/shell";

export class MemoryStorage implements KeyValue {
  map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

// A bridge that answers from a table and records every call.
export class FakeBridge implements Bridge {
  readonly label = "main";
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  listeners = new Map<string, Set<(p: unknown, event: string) => void>>();
  constructor(private answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {}
  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const a = this.answers[cmd];
    if (!a) throw new Error(`no answer for ${cmd}`);
    return a(args) as T;
  }
  listen(event: string, cb: (p: unknown, event: string) => void) {
    let s = this.listeners.get(event);
    if (!s) this.listeners.set(event, (s = new Set()));
    s.add(cb);
    return () => {
      s.delete(cb);
    };
  }
  fire(event: string, payload: unknown) {
    for (const [name, set] of this.listeners) {
      const hit = name === event || (name.endsWith("*") && event.startsWith(name.slice(0, -1)));
      if (hit) for (const cb of [...set]) cb(payload, event);
    }
  }
  openChannel(): Channel {
    return { id: 1, close() {} };
  }
  async whenListening() {
    return true;
  }
  close() {}
}

export function makeEnv(query = "", storage = new MemoryStorage()): Environment & { storage: MemoryStorage; clipboard: string[] } {
  const clipboard: string[] = [];
  return {
    query: new URLSearchParams(query),
    storage,
    languages: ["en-GB"],
    systemDark: () => false,
    onSystemDarkChange: () => () => {},
    clipboardWrite: async (t) => {
      clipboard.push(t);
    },
    clipboard,
  };
}

export function makeShell(engine: EngineFacade, bridge: Bridge | null, query = "", storage = new MemoryStorage()) {
  const env = makeEnv(query, storage);
  const registry = new FeatureRegistry(() => {});
  registry.register({ id: "core", routes: [{ id: "pairing", order: 250, label: { en: "Connect by ID or link", zh: "" } }] });
  return { shell: new Shell(engine, bridge, registry, env), env, registry };
}

export async function flush(n = 10) {
  for (let i = 0; i < n; i++) await Promise.resolve();
}
