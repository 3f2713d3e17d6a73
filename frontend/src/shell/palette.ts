// Ranking of the command palette's items against what the user typed.

export interface PaletteItem {
  id: string;
  title: string;
  group: string;
  keywords?: string[];
  hint?: string;
  run: () => unknown;
}

// Containment: 1000 − position − length difference / 10. Otherwise the query's
// characters in order: 100 − characters skipped. Otherwise no match (null).
export function scoreItem(query: string, text: string): number | null {
  const q = query.toLowerCase();
  const t = text.toLowerCase();
  if (q === "") return 0;
  const at = t.indexOf(q);
  if (at >= 0) return 1000 - at - (t.length - q.length) / 10;
  let ti = 0;
  let skipped = 0;
  for (const ch of q) {
    const found = t.indexOf(ch, ti);
    if (found < 0) return null;
    skipped += found - ti;
    ti = found + 1;
  }
  return 100 - skipped;
}

export function itemText(item: PaletteItem): string {
  return item.keywords && item.keywords.length > 0 ? `${item.title} ${item.keywords.join(" ")}` : item.title;
}

// With no query every item stays in its given order (shown under its group);
// otherwise matching items, higher scores first, ties in their given order.
export function rankItems(query: string, items: readonly PaletteItem[]): PaletteItem[] {
  const q = query.trim();
  if (q === "") return [...items];
  const scored: { item: PaletteItem; score: number; i: number }[] = [];
  items.forEach((item, i) => {
    const score = scoreItem(q, itemText(item));
    if (score !== null) scored.push({ item, score, i });
  });
  scored.sort((a, b) => b.score - a.score || a.i - b.i);
  return scored.map((s) => s.item);
}
