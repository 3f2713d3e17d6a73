import type { Text } from "../i18n/i18n";
import { STRINGS } from "../i18n/strings";
import { DEFAULT_ORDER, type RouteContribution, type Sorted } from "../features/registry";
import type { ComponentType } from "preact";
import type { AppApi } from "./appapi";

export interface NavItem {
  id: string;
  label: Text;
  shortcut?: string;
  order: number;
  section: "main" | "footer";
  icon?: string;
  badge?: () => number | string | null;
  page?: ComponentType<{ api: AppApi }>;
}

export const BUILTIN_NAV: NavItem[] = [
  { id: "home", label: STRINGS["nav.home"], shortcut: "1", order: 100, section: "main", icon: "home" },
  { id: "devices", label: STRINGS["nav.devices"], shortcut: "2", order: 200, section: "main", icon: "devices" },
  { id: "addressBook", label: STRINGS["nav.addressBook"], shortcut: "3", order: 300, section: "main", icon: "book" },
  { id: "history", label: STRINGS["nav.history"], shortcut: "4", order: 400, section: "main", icon: "history" },
  { id: "files", label: STRINGS["nav.files"], shortcut: "5", order: 500, section: "main", icon: "files" },
  { id: "fleet", label: STRINGS["nav.fleet"], shortcut: "6", order: 600, section: "main", icon: "fleet" },
  { id: "ai", label: STRINGS["nav.ai"], shortcut: "7", order: 700, section: "main", icon: "ai" },
  { id: "settings", label: STRINGS["nav.settings"], shortcut: ",", order: 900, section: "footer", icon: "settings" },
];

// A feature route with a built-in id takes the item over (label, icon, page);
// a new id is added with its own order.
export function mergeNav(routes: readonly Sorted<RouteContribution>[]): NavItem[] {
  const items = new Map(BUILTIN_NAV.map((n) => [n.id, { ...n }]));
  for (const r of routes) {
    const base = items.get(r.id);
    if (base) {
      items.set(r.id, {
        ...base,
        label: r.label,
        icon: r.icon ?? base.icon,
        page: r.page,
        badge: r.badge ?? base.badge,
        shortcut: r.shortcut ?? base.shortcut,
      });
    } else {
      items.set(r.id, {
        id: r.id,
        label: r.label,
        shortcut: r.shortcut,
        order: r.order ?? DEFAULT_ORDER,
        section: r.section ?? "main",
        icon: r.icon,
        badge: r.badge,
        page: r.page,
      });
    }
  }
  return [...items.values()].sort((a, b) => a.order - b.order || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

// A route that does not exist falls back to the first item (Home).
export function resolveRoute(id: string | null | undefined, items: readonly NavItem[]): string {
  if (id && items.some((i) => i.id === id)) return id;
  return items[0]?.id ?? "home";
}

export const SHELL_KEY = "tr.shell.v1";
export const ONBOARDED_KEY = "tr.onboarded.v1";

export function readStoredScreen(raw: string | null): string | null {
  if (!raw) return null;
  try {
    const v = JSON.parse(raw) as { screen?: unknown };
    return typeof v.screen === "string" ? v.screen : null;
  } catch {
    return null;
  }
}

// The first sidebar item: the query's `screen` (other than "session"), else the stored one, else Home.
export function initialRoute(query: URLSearchParams, stored: string | null, items: readonly NavItem[]): string {
  const screen = query.get("screen");
  if (screen && screen !== "session" && screen !== "viewer") return resolveRoute(screen, items);
  return resolveRoute(stored, items);
}
