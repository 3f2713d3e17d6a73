import { describe, expect, it } from "vitest";
import { chordAction, type KeyLike } from "../../src/shell/chords";
import { newestLink, readPairingText } from "../../src/shell/deeplinks";
import { resolveLocale } from "../../src/i18n/i18n";
import { groupDeviceId, readDeviceId } from "../../src/engine/facade";
import { formatIdInput } from "../../src/ui/pages";

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});

describe("keyboard chords", () => {
  const cases: { name: string; e: KeyLike; mac: boolean; want: ReturnType<typeof chordAction> }[] = [
    { name: "Ctrl+K palette", e: key("k", { ctrlKey: true }), mac: false, want: { type: "palette" } },
    { name: "⌘K palette on macOS", e: key("k", { metaKey: true }), mac: true, want: { type: "palette" } },
    { name: "Ctrl+K is not the palette on macOS", e: key("k", { ctrlKey: true }), mac: true, want: null },
    { name: "Ctrl+/ shortcut sheet", e: key("/", { ctrlKey: true }), mac: false, want: { type: "shortcuts" } },
    { name: "Ctrl+3 third sidebar item", e: key("3", { ctrlKey: true, code: "Digit3" }), mac: false, want: { type: "navKey", key: "3" } },
    { name: "Ctrl+9 is not a sidebar item", e: key("9", { ctrlKey: true, code: "Digit9" }), mac: false, want: null },
    { name: "Ctrl+, settings", e: key(",", { ctrlKey: true }), mac: false, want: { type: "navKey", key: "," } },
    { name: "Ctrl+Shift+N notifications", e: key("N", { ctrlKey: true, shiftKey: true }), mac: false, want: { type: "notifications" } },
    { name: "Ctrl+N device-ID field", e: key("n", { ctrlKey: true }), mac: false, want: { type: "quickConnect" } },
    { name: "Alt+2 second session tab", e: key("2", { altKey: true, code: "Digit2" }), mac: false, want: { type: "tab", index: 1 } },
    { name: "⌃2 second session tab on macOS", e: key("2", { ctrlKey: true, code: "Digit2" }), mac: true, want: { type: "tab", index: 1 } },
    { name: "Ctrl+Tab next tab", e: key("Tab", { ctrlKey: true }), mac: false, want: { type: "nextTab" } },
    { name: "Ctrl+Shift+Tab previous tab", e: key("Tab", { ctrlKey: true, shiftKey: true }), mac: false, want: { type: "prevTab" } },
    {
      name: "Ctrl+Shift+\\ back to the app",
      e: key("|", { ctrlKey: true, shiftKey: true, code: "Backslash" }),
      mac: false,
      want: { type: "backToApp" },
    },
    { name: "Ctrl+Shift+W end session", e: key("W", { ctrlKey: true, shiftKey: true }), mac: false, want: { type: "endSession" } },
    { name: "Ctrl+Shift+H statistics", e: key("H", { ctrlKey: true, shiftKey: true }), mac: false, want: { type: "stats" } },
    { name: "F11 full screen", e: key("F11"), mac: false, want: { type: "fullscreen" } },
    { name: "a plain letter does nothing", e: key("k"), mac: false, want: null },
  ];
  for (const c of cases) it(c.name, () => expect(chordAction(c.e, c.mac)).toEqual(c.want));
});

describe("language", () => {
  const cases = [
    { q: "zh", stored: "en", langs: ["en"], want: "zh" },
    { q: null, stored: "zh", langs: ["en"], want: "zh" },
    { q: null, stored: "system", langs: ["de", "zh-TW"], want: "zh" },
    { q: null, stored: null, langs: ["en-US"], want: "en" },
    { q: "fr", stored: "bogus", langs: ["zh-CN"], want: "zh" },
  ];
  for (const c of cases) it(JSON.stringify(c), () => expect(resolveLocale(c.q, c.stored, c.langs)).toBe(c.want));
});

describe("pairing links", () => {
  it("takes the newest queued link", () => {
    expect(newestLink(["a", "b", "c"])).toBe("c");
    expect(newestLink([])).toBeNull();
    expect(newestLink(null)).toBeNull();
  });

  const cases = [
    { text: "tovak://pair?id=123456789&code=abc-123", want: { deviceId: "123456789", code: "ABC-123" } },
    { text: '{"device_id":"123 456 789","code":"ABC123","relay":"r1"}', want: { deviceId: "123456789", code: "ABC-123", ignored: ["r1"] } },
    { text: '{"deviceId":"123456789","code":"ABC-123"}', want: { deviceId: "123456789", code: "ABC-123" } },
    { text: "123 456 789 | ABC-123", want: { deviceId: "123456789", code: "ABC-123" } },
    { text: "123-456-789\nXYZ 987", want: { deviceId: "123456789", code: "XYZ-987" } },
    { text: "pairing://open?id=123456789&code=ABC-123", want: null },
    { text: "12345678 ABC-123", want: null },
    { text: "hello", want: null },
  ];
  for (const c of cases) it(JSON.stringify(c.text), () => expect(readPairingText(c.text)).toEqual(c.want));
});

describe("device IDs", () => {
  it("groups in threes", () => {
    expect(groupDeviceId("123456789")).toBe("123 456 789");
    expect(groupDeviceId("12345")).toBe("12345");
    expect(formatIdInput("12a3456 7890")).toBe("123 456 789");
    expect(formatIdInput("1234")).toBe("123 4");
  });

  it.each([
    ["nine digits", "123456789", "123456789"],
    ["grouped in threes", "123 456 789", "123456789"],
    ["blanks around", "  123 456 789 ", "123456789"],
    ["Home's field as typed", formatIdInput("123456789"), "123456789"],
    ["letters", "12ab", null],
    ["letters among nine digits", "12ab3456789", null],
    ["eight digits", "12345678", null],
    ["ten digits", "1234567890", null],
    ["groups of another size", "1234 56789", null],
    ["dashes", "123-456-789", null],
    ["nothing", "", null],
  ])("reads %s", (_name, text, want) => {
    expect(readDeviceId(text)).toBe(want);
  });
});
