import { describe, expect, it } from "vitest";
import { buildSlots } from "../../src/features/registry";
import { BUILTIN_NAV, initialRoute, mergeNav, readStoredScreen, resolveRoute } from "../../src/shell/nav";
import { STRINGS } from "../../src/i18n/strings";

describe("routes", () => {
  const items = mergeNav([]);
  const cases: { name: string; query: string; stored: string | null; want: string }[] = [
    { name: "nothing stored", query: "", stored: null, want: "home" },
    { name: "stored item", query: "", stored: "files", want: "files" },
    { name: "stored item that does not exist", query: "", stored: "nope", want: "home" },
    { name: "query screen wins", query: "?screen=fleet", stored: "files", want: "fleet" },
    { name: "query screen that does not exist", query: "?screen=bogus", stored: "files", want: "home" },
    { name: "screen=session keeps the stored item", query: "?screen=session", stored: "ai", want: "ai" },
  ];
  for (const c of cases) {
    it(c.name, () => expect(initialRoute(new URLSearchParams(c.query), c.stored, items)).toBe(c.want));
  }

  it("unknown route ids fall back to Home", () => {
    expect(resolveRoute("unknown", items)).toBe("home");
    expect(resolveRoute(undefined, items)).toBe("home");
  });

  it("reads the stored shell record and ignores junk", () => {
    expect(readStoredScreen('{"screen":"devices"}')).toBe("devices");
    expect(readStoredScreen("{not json")).toBeNull();
    expect(readStoredScreen('{"screen":3}')).toBeNull();
  });

  it("keeps the sidebar's order and keys", () => {
    expect(BUILTIN_NAV.map((n) => `${n.id}:${n.shortcut}:${n.order}:${n.section}`)).toEqual([
      "home:1:100:main",
      "devices:2:200:main",
      "addressBook:3:300:main",
      "history:4:400:main",
      "files:5:500:main",
      "fleet:6:600:main",
      "ai:7:700:main",
      "settings:,:900:footer",
    ]);
  });

  it("a feature route takes over an item; a new id is added by its order", () => {
    const slots = buildSlots(
      [
        {
          id: "x",
          routes: [
            { id: "files", label: { en: "Files", zh: "文件" } },
            { id: "agents", order: 650, label: { en: "Agents", zh: "" } },
          ],
        },
      ],
      () => {},
    );
    const merged = mergeNav(slots.routes);
    expect(merged.map((n) => n.id)).toEqual(["home", "devices", "addressBook", "history", "files", "fleet", "agents", "ai", "settings"]);
    expect(merged.find((n) => n.id === "files")?.label.en).toBe("Files");
    expect(merged.find((n) => n.id === "files")?.order).toBe(500);
  });

  it("an item with no page says it is coming", () => {
    expect(STRINGS["soon.title"].en).toBe("Coming soon");
    expect(STRINGS["soon.body"].en).toBe("This area is being built. Features plug in here as they land.");
  });
});
