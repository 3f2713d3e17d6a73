import { T, translate, type Locale, type Text } from "./i18n";

// One way of writing a moment per language, everywhere, on this computer's
// clock: "16 Dec 2026, 04:38" in English (the month by name, so day and
// month cannot be mistaken for each other; 24 hours, no AM/PM) and
// "2026年12月16日 04:38" in Chinese.
const DATE = T("{day} {mon} {year}", "{year}年{month}月{day}日");
const DATE_TIME = T("{date}, {hh}:{mm}", "{date} {hh}:{mm}");
const MONTHS_EN = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

type Translate = (text: Text, args?: Record<string, string | number>) => string;
const two = (n: number) => String(n).padStart(2, "0");

// The day alone, in the words `t` gives.
export function dateIn(t: Translate, ms: number): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "–";
  return t(DATE, { day: d.getDate(), mon: MONTHS_EN[d.getMonth()]!, month: d.getMonth() + 1, year: d.getFullYear() });
}

// The day and the time of day, in the words `t` gives; with the seconds
// where moments of one minute must be told apart.
export function dateTimeIn(t: Translate, ms: number, seconds = false): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "–";
  return t(DATE_TIME, {
    date: dateIn(t, ms),
    hh: two(d.getHours()),
    mm: seconds ? `${two(d.getMinutes())}:${two(d.getSeconds())}` : two(d.getMinutes()),
  });
}

export const dateText = (ms: number, locale: Locale): string => dateIn(translate(locale), ms);
export const dateTimeText = (ms: number, locale: Locale, seconds = false): string => dateTimeIn(translate(locale), ms, seconds);

// The time of day alone on this computer's clock, the same in both
// languages: "04:38", or "04:38:09" with the seconds.
export function clockText(ms: number, seconds = false): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "–";
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  return seconds ? `${hm}:${two(d.getSeconds())}` : hm;
}
