import type { ThemeChoice } from "../engine/facade";

export type Theme = "light" | "dark";

export function isThemeChoice(v: unknown): v is ThemeChoice {
  return v === "light" || v === "dark" || v === "system";
}

// The query's `theme` wins over the engine's setting.
export function themeChoice(queryTheme: string | null, settingsTheme: unknown): ThemeChoice {
  if (isThemeChoice(queryTheme)) return queryTheme;
  return isThemeChoice(settingsTheme) ? settingsTheme : "system";
}

export function effectiveTheme(choice: ThemeChoice, systemDark: boolean): Theme {
  return choice === "system" ? (systemDark ? "dark" : "light") : choice;
}
