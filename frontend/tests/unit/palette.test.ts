import { describe, expect, it } from "vitest";
import { rankItems, scoreItem, type PaletteItem } from "../../src/shell/palette";
import { paletteItems } from "../../src/shell/paletteItems";
import { STRINGS } from "../../src/i18n/strings";
import { DemoEngine } from "../../src/engine/demo";
import { makeShell } from "./helpers";

describe("palette scoring", () => {
  const cases: { name: string; query: string; text: string; want: number | null }[] = [
    { name: "contained at the start", query: "home", text: "Home", want: 1000 - 0 - 0 },
    { name: "contained later, longer text", query: "set", text: "Go to Settings", want: 1000 - 6 - (14 - 3) / 10 },
    { name: "case does not matter", query: "FLEET", text: "fleet", want: 1000 },
    { name: "characters in order", query: "fl", text: "File transfer", want: 100 - 1 },
    { name: "in order with gaps", query: "hme", text: "Home", want: 100 - 1 },
    { name: "characters skipped from the start", query: "fr", text: "File transfer", want: 100 - 5 },
    { name: "out of order is hidden", query: "emoh", text: "Home", want: null },
    { name: "missing characters are hidden", query: "xyz", text: "Home", want: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = scoreItem(c.query, c.text);
      if (c.want === null) expect(got).toBeNull();
      else expect(got).toBeCloseTo(c.want, 6);
    });
  }

  const item = (id: string, title: string, keywords: string[] = []): PaletteItem => ({ id, title, group: "g", keywords, run: () => {} });
  const items = [
    item("a", "Settings"),
    item("b", "Switch to dark theme", ["theme", "appearance"]),
    item("c", "Go to Sessions"),
    item("d", "Home"),
  ];

  it("ranks containment over scattered matches, then by position", () => {
    expect(rankItems("se", items).map((i) => i.id)).toEqual(["a", "c", "b"]);
  });

  it("matches keywords as well as the title", () => {
    expect(rankItems("appearance", items).map((i) => i.id)).toEqual(["b"]);
  });

  it("keeps every item in order with no query", () => {
    expect(rankItems("  ", items).map((i) => i.id)).toEqual(["a", "b", "c", "d"]);
  });

  it("a query that matches nothing leaves no item and the empty text", () => {
    expect(rankItems("qqqzz", items)).toEqual([]);
    expect(STRINGS["palette.none"].en).toBe("No matching commands");
  });
});

describe("palette items", () => {
  it("lists navigation, sessions, the shell's commands, feature commands whose when holds, then devices", async () => {
    const { shell, registry } = makeShell(new DemoEngine(), null, "?screen=home");
    registry.register({
      id: "f",
      commands: [
        { id: "shown", title: { en: "Feature shown", zh: "" }, group: { en: "Feature", zh: "" }, run: () => {} },
        { id: "hidden", title: { en: "Feature hidden", zh: "" }, group: { en: "Feature", zh: "" }, when: () => false, run: () => {} },
      ],
    });
    await shell.start();
    await new Promise((r) => setTimeout(r, 0));
    const titles = paletteItems(shell, false).map((i) => `${i.group}|${i.title}|${i.hint ?? ""}`);
    expect(titles.slice(0, 3)).toEqual(["Go to|Home|Ctrl+1", "Go to|Devices|Ctrl+2", "Go to|Connect by ID or link|"]);
    expect(titles).toContain("App|Switch to dark theme|");
    expect(titles).toContain("App|Show the welcome tour|");
    expect(titles).toContain("Feature|Feature shown|");
    expect(titles.some((t) => t.includes("Feature hidden"))).toBe(false);
    expect(titles[titles.length - 1]).toMatch(/^Devices\|Connect to .+\|\d{3} \d{3} \d{3}$/);
    shell.stop();
  });
});
