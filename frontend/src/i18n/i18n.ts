// Every text of the interface is an {en, zh} pair. Features bring their own pairs.

export type Locale = "en" | "zh";
export type LocaleChoice = Locale | "system";
export type Text = { en: string; zh: string };

export const LOCALE_KEY = "tr.locale";

export function isLocaleChoice(v: unknown): v is LocaleChoice {
  return v === "en" || v === "zh" || v === "system";
}

// The query's `lang` wins, then the stored choice; "system" reads the browser's languages.
export function resolveLocale(queryLang: string | null, stored: string | null, languages: readonly string[]): Locale {
  if (queryLang === "en" || queryLang === "zh") return queryLang;
  const choice: LocaleChoice = isLocaleChoice(stored) ? stored : "system";
  if (choice !== "system") return choice;
  return languages.some((l) => l.toLowerCase().startsWith("zh")) ? "zh" : "en";
}

export function format(template: string, args: Record<string, string | number> = {}): string {
  return template.replace(/\{(\w+)\}/g, (m, k: string) => (k in args ? String(args[k]) : m));
}

export function pick(text: Text, locale: Locale): string {
  return text[locale] || text.en;
}

export const T = (en: string, zh: string): Text => ({ en, zh });

// A text in one language with its {placeholders} filled.
export function translate(locale: Locale): (text: Text, args?: Record<string, string | number>) => string {
  return (text, args = {}) => format(pick(text, locale), args);
}

// The locale the interface is shown in, for the words of a failure made where
// no `t` reaches (a client's or the bridge's refusal, thrown as a TextError):
// the shell keeps it as the person chose.
let shownLocale_: Locale = "en";
export function setShownLocale(locale: Locale): void {
  shownLocale_ = locale;
}
export function shownLocale(): Locale {
  return shownLocale_;
}
export function shownText(text: Text, args: Record<string, string | number> = {}): string {
  return format(pick(text, shownLocale_), args);
}

// A failure in words of the interface, in the locale shown when it happened;
// its text and arguments stay, to be said again in another.
export class TextError extends Error {
  constructor(
    readonly text: Text,
    readonly args: Record<string, string | number> = {},
    options?: ErrorOptions,
  ) {
    super(shownText(text, args), options);
  }
}

// What a failure said, kept to be drawn in the locale shown when it is drawn:
// the interface's own words with their arguments, or the text it came with.
export type Said = string | { text: Text; args: Record<string, string | number> };
export function saidOf(e: unknown): Said {
  if (e instanceof TextError) return { text: e.text, args: e.args };
  return e instanceof Error ? e.message : String(e);
}
