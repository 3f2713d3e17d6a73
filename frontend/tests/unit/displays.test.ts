import { describe, expect, it } from "vitest";
import { fitStream, fromProgram, hoursLeft } from "../../src/features/displays/model";

describe("the host's displays from the program", () => {
  const listed = [
    {
      id: "x11:1",
      name: "DP-1",
      bounds: { x: 0, y: 0, w: 2560, h: 1440 },
      pixelWidth: 5120,
      pixelHeight: 2880,
      scale: 2,
      refreshHz: 60,
      primary: true,
      builtin: false,
      isVirtual: false,
      modes: [],
    },
    {
      id: "x11:monitor:7",
      name: "TOVAK-VIRTUAL-1",
      bounds: { x: 2560, y: 0, w: 1280, h: 720 },
      pixelWidth: 1280,
      pixelHeight: 720,
      scale: 1,
      refreshHz: 30,
      primary: false,
      builtin: false,
      isVirtual: true,
      modes: [],
    },
    { id: 5, name: "not a display" },
  ];

  it("reads the program's bounds and pixel sizes into the arrangement's geometry", () => {
    expect(fromProgram(listed)).toEqual([
      {
        id: "x11:1",
        name: "DP-1",
        width: 5120,
        height: 2880,
        bounds: { x: 0, y: 0, width: 2560, height: 1440 },
        refreshHz: 60,
        primary: true,
        isVirtual: false,
      },
      {
        id: "x11:monitor:7",
        name: "TOVAK-VIRTUAL-1",
        width: 1280,
        height: 720,
        bounds: { x: 2560, y: 0, width: 1280, height: 720 },
        refreshHz: 30,
        primary: false,
        isVirtual: true,
      },
    ]);
    expect(fromProgram({ error: 1 })).toBeNull();
  });

  it("asks a 5K display for 2000 × 1124 from a 1000 × 700 window at ratio 2", () => {
    const [d5k] = fromProgram(listed)!;
    expect(fitStream(d5k!, { resolution: "matchWindow", refreshHz: 0, window: { width: 1000, height: 700, pixelRatio: 2 } })).toMatchObject(
      { width: 2000, height: 1124, refreshHz: 60 },
    );
  });

  it("tells the privacy screen's hours left, rounded up", () => {
    expect([hoursLeft(null), hoursLeft(0), hoursLeft(1), hoursLeft(3_600_000), hoursLeft(3_600_001)]).toEqual([null, null, 1, 1, 2]);
  });
});
