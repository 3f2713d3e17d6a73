import { describe, expect, it } from "vitest";
import {
  DEFAULT_MAPPING,
  gamingProfile,
  mappingProblem,
  readGamingPrefs,
  refusalText,
  type Mapping,
} from "../../src/features/gaming/model";
import { MemoryStorage } from "./helpers";

describe("gaming stream profile", () => {
  const cases: { args: Parameters<typeof gamingProfile>; want: Partial<ReturnType<typeof gamingProfile>> }[] = [
    { args: [240, 60, 144, false], want: { maxFps: 60, pacing: "latest_at_vblank", slices: 2, displayWaitUs: 16666 } },
    { args: [240, 60, 144, true], want: { maxFps: 144, pacing: "immediate", slices: 4, displayWaitUs: 0 } },
    { args: [10, 120, 100, true], want: { maxFps: 30, slices: 2 } },
    { args: [500, 240, 75, false], want: { maxFps: 60 } },
    { args: [120, 144, 144, false], want: { maxFps: 120, slices: 4, displayWaitUs: 6944, jitterFrames: 0, vsync: false } },
    { args: [240, 20, 20, false], want: { maxFps: 30 } },
  ];
  for (const c of cases) it(JSON.stringify(c.args), () => expect(gamingProfile(...c.args)).toMatchObject(c.want));
});

describe("controller mapping", () => {
  const m = (patch: Partial<Mapping>): Mapping => ({ ...DEFAULT_MAPPING, ...patch });
  const cases: { name: string; mapping: Mapping; problem: ReturnType<typeof mappingProblem>; text?: string }[] = [
    { name: "the default passes", mapping: DEFAULT_MAPPING, problem: null },
    { name: "a dropped button passes", mapping: m({ remap: DEFAULT_MAPPING.remap.map((t, i) => (i === 3 ? null : t)) }), problem: null },
    { name: "limits pass", mapping: m({ stick_deadzone: 0.5, trigger_threshold: 0 }), problem: null },
    { name: "too few entries", mapping: m({ remap: [1, 2] }), problem: "remap length", text: "remap must have 21 entries, got 2" },
    {
      name: "a target beyond the buttons",
      mapping: m({ remap: DEFAULT_MAPPING.remap.map((t, i) => (i === 5 ? 21 : t)) }),
      problem: "remap target",
      text: "remap target 21 is not a button",
    },
    {
      name: "dead zone above 0.5",
      mapping: m({ stick_deadzone: 0.51 }),
      problem: "stick_deadzone",
      text: "stick_deadzone must be within 0..=0.5",
    },
    {
      name: "threshold below 0",
      mapping: m({ trigger_threshold: -0.1 }),
      problem: "trigger_threshold",
      text: "trigger_threshold must be within 0..=0.5",
    },
    { name: "the remap is checked first", mapping: m({ remap: [], stick_deadzone: 9 }), problem: "remap length" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(mappingProblem(c.mapping)).toBe(c.problem);
      if (c.text) expect(refusalText(c.mapping, c.problem!)).toBe(c.text);
    });
  }

  it("a stored mapping that is refused or missing is replaced by the default", () => {
    const s = new MemoryStorage();
    s.setItem("tr.gaming.v1", JSON.stringify({ fpsCap: 100, mapping: { remap: [] }, gameMode: true }));
    expect(readGamingPrefs(s)).toMatchObject({ fpsCap: 240, mapping: DEFAULT_MAPPING, gameMode: true, syskeys: true, pen: true });
    const kept = m({ stick_deadzone: 0.2, swap_sticks: true });
    s.setItem("tr.gaming.v1", JSON.stringify({ fpsCap: 144, mapping: kept }));
    expect(readGamingPrefs(s)).toMatchObject({ fpsCap: 144, mapping: kept });
  });
});
