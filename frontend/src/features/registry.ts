import type { ComponentType } from "preact";
import type { Text } from "../i18n/i18n";
import type { AppApi } from "../shell/appapi";

// Every area of the interface plugs in through a feature: a record of
// contributions to seven slots. Each slot stays sorted by order, then id; when
// two features contribute the same id to a slot, the later one wins.

export const SLOTS = ["routes", "settings", "commands", "toolbar", "panels", "overlays", "deviceActions"] as const;
export type SlotName = (typeof SLOTS)[number];

export const DEFAULT_ORDER = 500;

export interface Contribution {
  id: string;
  order?: number;
}

export interface RouteContribution extends Contribution {
  label: Text;
  icon?: string;
  shortcut?: string;
  badge?: () => number | string | null;
  page?: ComponentType<{ api: AppApi }>;
  section?: "main" | "footer";
}

export interface SettingsContribution extends Contribution {
  title: Text;
  description?: Text;
  component?: ComponentType<{ api: AppApi }>;
}

export interface CommandContribution extends Contribution {
  title: Text;
  group: Text;
  keywords?: string[];
  hint?: string;
  when?: (api: AppApi) => boolean;
  run: (api: AppApi) => unknown;
}

export interface ToolbarContribution extends Contribution {
  label: Text;
  panel?: string;
  run?: (api: AppApi) => unknown;
  active?: (api: AppApi) => boolean;
  // Drawn in the session bar instead of a button (a question the bar puts to
  // the person); it shows nothing while it has nothing to ask.
  component?: ComponentType<{ api: AppApi; sessionId: string }>;
}

export interface PanelContribution extends Contribution {
  title: Text;
  width: number;
  component?: ComponentType<{ api: AppApi }>;
}

export interface OverlayContribution extends Contribution {
  when?: (api: AppApi) => boolean;
  component?: ComponentType<{ api: AppApi }>;
}

export interface DeviceActionContribution extends Contribution {
  label: Text;
  run: (api: AppApi, deviceId: string) => unknown;
}

export interface SlotTypes {
  routes: RouteContribution;
  settings: SettingsContribution;
  commands: CommandContribution;
  toolbar: ToolbarContribution;
  panels: PanelContribution;
  overlays: OverlayContribution;
  deviceActions: DeviceActionContribution;
}

export type Feature = {
  id: string;
  strings?: Record<string, Text>;
  setup?: (api: AppApi) => void | (() => void);
} & { [S in SlotName]?: SlotTypes[S][] };

export type Sorted<T> = T & { order: number; feature: string };
export type Slots = { [S in SlotName]: Sorted<SlotTypes[S]>[] };

export type Logger = (message: string, error?: unknown) => void;

export function buildSlots(features: readonly Feature[], log: Logger): Slots {
  const out = {} as Record<SlotName, Sorted<Contribution>[]>;
  for (const slot of SLOTS) {
    const byId = new Map<string, Sorted<Contribution>>();
    for (const f of features) {
      for (const c of (f[slot] ?? []) as Contribution[]) {
        const prev = byId.get(c.id);
        if (prev) log(`[features] ${slot} id "${c.id}" from "${f.id}" replaces one from "${prev.feature}"`);
        byId.set(c.id, { ...c, order: c.order ?? DEFAULT_ORDER, feature: f.id });
      }
    }
    out[slot] = [...byId.values()].sort((a, b) => a.order - b.order || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }
  return out as unknown as Slots;
}

export class FeatureRegistry {
  private features: Feature[] = [];
  private slotsCache: Slots;
  private subs = new Set<() => void>();
  private cleanups = new Map<string, () => void>();
  private api: AppApi | null = null;

  constructor(private readonly log: Logger = (m, e) => console.warn(m, e ?? "")) {
    this.slotsCache = buildSlots([], log);
  }

  get slots(): Slots {
    return this.slotsCache;
  }

  list(): readonly Feature[] {
    return this.features;
  }

  // A feature registered again under the same id replaces its earlier self.
  register(feature: Feature): void {
    this.runCleanup(feature.id);
    this.features = [...this.features.filter((f) => f.id !== feature.id), feature];
    this.rebuild();
    if (this.api) this.runSetup(feature, this.api);
  }

  unregister(id: string): void {
    this.runCleanup(id);
    this.features = this.features.filter((f) => f.id !== id);
    this.rebuild();
  }

  subscribe(cb: () => void): () => void {
    this.subs.add(cb);
    return () => this.subs.delete(cb);
  }

  // Hands the app to every feature once; later registrations are set up as they come.
  start(api: AppApi): void {
    if (this.api) return;
    this.api = api;
    for (const f of this.features) this.runSetup(f, api);
  }

  stop(): void {
    for (const id of [...this.cleanups.keys()]) this.runCleanup(id);
    this.api = null;
  }

  strings(): Record<string, Text> {
    return Object.assign({}, ...this.features.map((f) => f.strings ?? {}));
  }

  private runSetup(f: Feature, api: AppApi) {
    if (!f.setup) return;
    try {
      const cleanup = f.setup(api);
      if (typeof cleanup === "function") this.cleanups.set(f.id, cleanup);
    } catch (e) {
      this.log(`[features] setup of "${f.id}" failed`, e);
    }
  }

  private runCleanup(id: string) {
    const c = this.cleanups.get(id);
    this.cleanups.delete(id);
    if (!c) return;
    try {
      c();
    } catch (e) {
      this.log(`[features] clean-up of "${id}" failed`, e);
    }
  }

  private rebuild() {
    this.slotsCache = buildSlots(this.features, this.log);
    for (const cb of [...this.subs]) cb();
  }
}
