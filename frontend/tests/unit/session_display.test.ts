// What a session's Display menu and the placeholder before the first picture
// say of a remote screen: the size and rate its pictures said, once they
// said them, and nothing made up before.
import { describe, expect, it } from "vitest";
import type { SessionDisplay, SessionInfo, SessionStats } from "../../src/engine/facade";
import { format, type Text } from "../../src/i18n/i18n";
import { displayFigures, knownDisplay } from "../../src/shell/sessions";

const t = (text: Text, args?: Record<string, string | number>) => format(text.en, args);
const STREAMED: SessionDisplay = { id: "remote-0", name: "Screen of Box", width: 0, height: 0, refreshHz: 0, primary: true };
const STATS: SessionStats = { at: 1, rttMs: 2, fps: 30, bitrateKbps: 900, lossPct: 0 };

describe("a remote screen's figures", () => {
  it.each([
    ["before the first picture: nothing", STREAMED, null, ""],
    ["statistics before a picture said anything", STREAMED, STATS, ""],
    ["the size and rate the pictures said", STREAMED, { ...STATS, width: 1280, height: 1024, refreshHz: 60 }, "1280 × 1024 · 60 Hz"],
    [
      "a rate the display gives in fractions",
      STREAMED,
      { ...STATS, width: 1600, height: 1000, refreshHz: 59.9400024 },
      "1600 × 1000 · 59.94 Hz",
    ],
    ["a display that says no rate: the size alone", STREAMED, { ...STATS, width: 1280, height: 1024 }, "1280 × 1024"],
    ["an older host, which says no size: the rate alone", STREAMED, { ...STATS, refreshHz: 60 }, "60 Hz"],
    [
      "a display not streamed keeps what the program listed",
      { ...STREAMED, id: "remote-1", width: 2560, height: 1440, refreshHz: 144 },
      { ...STATS, width: 1280, height: 1024, refreshHz: 60 },
      "2560 × 1440 · 144 Hz",
    ],
  ] satisfies [string, SessionDisplay, SessionStats | null, string][])("%s", (_name, display, stats, said) => {
    const o = { info: { activeDisplayId: "remote-0" } as SessionInfo, stats };
    expect(displayFigures(t, knownDisplay(o, display))).toBe(said);
  });
});
