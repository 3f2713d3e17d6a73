import { describe, expect, it } from "vitest";
import { demoGeometry, fitStream, neighbour, orderDisplays, streamRequest } from "../../src/features/displays/model";
import { diagnostics, meshGrade, orderPaths, shortRemote, type PathInfo } from "../../src/features/mesh/model";
import {
  detectedContent,
  pictureFigures,
  qualityPlan,
  QUALITY_DEFAULTS,
  readQualityPrefs,
  sessionQuality,
} from "../../src/features/quality/model";
import { MemoryStorage } from "./helpers";

describe("quality plan", () => {
  const cases: { name: string; args: Parameters<typeof qualityPlan>; want: ReturnType<typeof qualityPlan> }[] = [
    {
      name: "text preset keeps the peer's 4:4:4 and caps at 30 fps",
      args: ["text", 0.9, 1_000_000, "c444", 60],
      want: { mode: "text", chroma: "c444", fps: 30, qp: [12, 34], scale: 1, sharpen: null },
    },
    {
      name: "balanced, still picture, plenty of bitrate",
      args: ["balanced", 0.1, 10_000_000, "c444", 60],
      want: { mode: "text", chroma: "c444", fps: 60, qp: [16, 38], scale: 1, sharpen: null },
    },
    {
      name: "balanced, still picture, little bitrate: 4:2:0 and 30 fps",
      args: ["balanced", 0.25, 2_000_000, "c444", 60],
      want: { mode: "text", chroma: "c420", fps: 30, qp: [16, 38], scale: 1, sharpen: null },
    },
    {
      name: "quality at 5 Mbps still picture: 4:2:2, 30 fps",
      args: ["quality", 0, 5_000_000, "c422", 120],
      want: { mode: "text", chroma: "c422", fps: 30, qp: [16, 38], scale: 1, sharpen: null },
    },
    {
      name: "speed keeps the display rate and 4:2:0 on text",
      args: ["speed", 0.1, 20_000_000, "c444", 144],
      want: { mode: "text", chroma: "c420", fps: 144, qp: [16, 38], scale: 1, sharpen: null },
    },
    {
      name: "quality in motion below 3 Mbps halves the rate (at least 30)",
      args: ["quality", 0.5, 2_000_000, "c444", 50],
      want: { mode: "motion", chroma: "c420", fps: 30, qp: [18, 42], scale: 1, sharpen: 2 },
    },
    {
      name: "balanced in motion below 3 Mbps scales to 2/3",
      args: ["balanced", 0.5, 2_999_999, "c420", 60],
      want: { mode: "motion", chroma: "c420", fps: 60, qp: [20, 46], scale: 2 / 3, sharpen: 0.5 },
    },
    {
      name: "speed in motion below 6 Mbps scales to 0.75",
      args: ["speed", 0.3, 5_000_000, "c420", 60],
      want: { mode: "motion", chroma: "c420", fps: 60, qp: [24, 48], scale: 0.75, sharpen: 0.5 },
    },
    {
      name: "speed in motion with bitrate to spare",
      args: ["speed", 0.3, 6_000_000, "c420", 60],
      want: { mode: "motion", chroma: "c420", fps: 60, qp: [24, 48], scale: 1, sharpen: 2 },
    },
  ];
  for (const c of cases) it(c.name, () => expect(qualityPlan(...c.args)).toEqual(c.want));

  it("sends quality and text to the session as fidelity", () => {
    expect((["speed", "balanced", "quality", "text"] as const).map(sessionQuality)).toEqual(["speed", "balanced", "fidelity", "fidelity"]);
  });

  it("reads stored preferences, out-of-range fields falling back", () => {
    const s = new MemoryStorage();
    expect(readQualityPrefs(s)).toEqual(QUALITY_DEFAULTS);
    s.setItem("tr.quality.v1", JSON.stringify({ preset: "text", upscale: "off", sharpen: 3, codec: "vp9" }));
    expect(readQualityPrefs(s)).toEqual({ preset: "text", upscale: "off", sharpen: 0.25, codec: "auto" });
    s.setItem("tr.quality.v1", "{not json");
    expect(readQualityPrefs(s)).toEqual(QUALITY_DEFAULTS);
  });
});

describe("the quality panel's figures from the session's statistics", () => {
  const cases: {
    name: string;
    stats: Parameters<typeof pictureFigures>[0];
    displayHz?: number;
    want: ReturnType<typeof pictureFigures>;
    content: "text" | "motion";
  }[] = [
    {
      name: "before the host has described its picture: still, 4:2:0, the display's rate",
      stats: { rttMs: 1 } as never,
      displayHz: 144,
      want: { movingShare: 0, chroma: "c420", refreshHz: 144 },
      content: "text",
    },
    {
      name: "no statistics yet and no display rate",
      stats: null,
      want: { movingShare: 0, chroma: "c420", refreshHz: 60 },
      content: "text",
    },
    {
      name: "a video playing on a 4:4:4 stream at 120 Hz",
      stats: { movingShare: 0.6, chroma: "c444", refreshHz: 120 },
      displayHz: 60,
      want: { movingShare: 0.6, chroma: "c444", refreshHz: 120 },
      content: "motion",
    },
    {
      name: "exactly a quarter moving is still text",
      stats: { movingShare: 0.25, chroma: "c422", refreshHz: 59.94 },
      want: { movingShare: 0.25, chroma: "c422", refreshHz: 60 },
      content: "text",
    },
    {
      name: "figures out of range or of an unknown kind fall back",
      stats: { movingShare: 7, chroma: "yuv411", refreshHz: 0 },
      displayHz: 75,
      want: { movingShare: 1, chroma: "c420", refreshHz: 75 },
      content: "motion",
    },
    {
      name: "a negative or non-numeric share counts as still",
      stats: { movingShare: -0.5, chroma: null, refreshHz: "144" },
      want: { movingShare: 0, chroma: "c420", refreshHz: 60 },
      content: "text",
    },
  ];
  it.each(cases)("$name", ({ stats, displayHz, want, content }) => {
    const got = pictureFigures(stats, displayHz);
    expect(got).toEqual(want);
    expect(detectedContent(got.movingShare)).toBe(content);
  });

  it("the reported figures change the plan: motion at the host's rate, text with the stream's chroma", () => {
    const motion = pictureFigures({ movingShare: 0.6, chroma: "c444", refreshHz: 120 });
    expect(qualityPlan("balanced", motion.movingShare, 10_000_000, motion.chroma, motion.refreshHz)).toMatchObject({
      mode: "motion",
      chroma: "c420",
      fps: 120,
    });
    const still = pictureFigures({ movingShare: 0.01, chroma: "c444", refreshHz: 120 });
    expect(qualityPlan("balanced", still.movingShare, 10_000_000, still.chroma, still.refreshHz)).toMatchObject({
      mode: "text",
      chroma: "c444",
      fps: 120,
    });
  });

  it("the text preset encodes as text while the panel still says what moves", () => {
    const f = pictureFigures({ movingShare: 0.9, chroma: "c444", refreshHz: 60 });
    expect(detectedContent(f.movingShare)).toBe("motion");
    expect(qualityPlan("text", f.movingShare, 1_000_000, f.chroma, f.refreshHz).mode).toBe("text");
  });
});

describe("stream fit", () => {
  const d5k = { width: 5120, height: 2880, bounds: { x: 0, y: 0, width: 2560, height: 1440 }, refreshHz: 60 };
  const cases: {
    name: string;
    d: Parameters<typeof fitStream>[0];
    ask: Parameters<typeof fitStream>[1];
    want: ReturnType<typeof fitStream>;
  }[] = [
    {
      name: "a 1000 × 700 window at ratio 2 on a 5K display asks 2000 × 1124",
      d: d5k,
      ask: { resolution: "matchWindow", refreshHz: 0, window: { width: 1000, height: 700, pixelRatio: 2 } },
      want: { width: 2000, height: 1124, refreshHz: 60, scale: 2000 / 2560, limitedBy: null },
    },
    {
      name: "a window ratio that is not a number counts as 1",
      d: d5k,
      ask: { resolution: "matchWindow", refreshHz: 0, window: { width: 1600, height: 900, pixelRatio: Number.NaN } },
      want: { width: 1600, height: 900, refreshHz: 60, scale: 0.625, limitedBy: null },
    },
    {
      name: "native",
      d: d5k,
      ask: { resolution: "native", refreshHz: 0 },
      want: { width: 5120, height: 2880, refreshHz: 60, scale: 2, limitedBy: null },
    },
    {
      name: "points",
      d: d5k,
      ask: { resolution: "points", refreshHz: 30 },
      want: { width: 2560, height: 1440, refreshHz: 30, scale: 1, limitedBy: null },
    },
    {
      name: "custom wider than the display is capped by it",
      d: d5k,
      ask: { resolution: "custom", refreshHz: 0, custom: { width: 7680, height: 4320 } },
      want: { width: 5120, height: 2880, refreshHz: 60, scale: 2, limitedBy: "display" },
    },
    {
      name: "a rate above the display's is capped by it",
      d: d5k,
      ask: { resolution: "points", refreshHz: 144 },
      want: { width: 2560, height: 1440, refreshHz: 60, scale: 1, limitedBy: null },
    },
    {
      name: "8192 × 8192 at 240 Hz is reduced for the pixel rate",
      d: { width: 8192, height: 8192, bounds: { x: 0, y: 0, width: 8192, height: 8192 }, refreshHz: 240 },
      ask: { resolution: "native", refreshHz: 0 },
      want: { width: 4096, height: 4096, refreshHz: 126, scale: 0.5, limitedBy: "pixel-rate" },
    },
    {
      name: "a wide display beyond 8192 is fitted by the encoder",
      d: { width: 10240, height: 4320, bounds: { x: 0, y: 0, width: 10240, height: 4320 }, refreshHz: 30 },
      ask: { resolution: "native", refreshHz: 0 },
      want: { width: 8192, height: 3456, refreshHz: 30, scale: 0.8, limitedBy: "encoder" },
    },
    {
      name: "5K at 240 Hz scales both sides down for the pixel rate",
      d: { ...d5k, refreshHz: 240 },
      ask: { resolution: "native", refreshHz: 0 },
      want: { width: 3964, height: 2230, refreshHz: 240, scale: 3964 / 2560, limitedBy: "pixel-rate" },
    },
    {
      name: "4K at 240 Hz stays under the pixel rate",
      d: { width: 3840, height: 2160, bounds: { x: 0, y: 0, width: 3840, height: 2160 }, refreshHz: 240 },
      ask: { resolution: "native", refreshHz: 0 },
      want: { width: 3840, height: 2160, refreshHz: 240, scale: 1, limitedBy: null },
    },
  ];
  for (const c of cases) it(c.name, () => expect(fitStream(c.d, c.ask)).toEqual(c.want));

  it("writes the request as the program reads it", () => {
    expect(streamRequest({ resolution: "matchWindow", refreshHz: 0, window: { width: 1000, height: 700, pixelRatio: 2 } })).toEqual({
      resolution: { kind: "matchWindow", width: 1000, height: 700, devicePixelRatio: 2 },
      refreshHz: 0,
    });
    expect(streamRequest({ resolution: "custom", refreshHz: 60, custom: { width: 1280, height: 720 } })).toEqual({
      resolution: { kind: "fixed", width: 1280, height: 720 },
      refreshHz: 60,
    });
    expect(streamRequest({ resolution: "native", refreshHz: 0 })).toEqual({ resolution: { kind: "native" }, refreshHz: 0 });
  });

  it("arranges the demo displays side by side and moves between them with the arrows", () => {
    const g = demoGeometry([
      { id: "a", name: "A", width: 1920, height: 1080, refreshHz: 60, primary: false },
      { id: "b", name: "B", width: 5120, height: 2880, refreshHz: 60, primary: true },
      { id: "c", name: "C", width: 1920, height: 1080, refreshHz: 60, primary: false },
    ]);
    expect(g.map((d) => d.bounds)).toEqual([
      { x: 0, y: 0, width: 1920, height: 1080 },
      { x: 1920, y: 0, width: 2560, height: 1440 },
      { x: 4480, y: 0, width: 1920, height: 1080 },
    ]);
    expect(orderDisplays(g).map((d) => d.id)).toEqual(["b", "a", "c"]);
    expect(neighbour(g, "a", "right")?.id).toBe("b");
    expect(neighbour(g, "b", "left")?.id).toBe("a");
    expect(neighbour(g, "c", "right")).toBeNull();
    expect(neighbour(g, "a", "down")).toBeNull();
  });
});

describe("mesh paths", () => {
  const p = (over: Partial<PathInfo>): PathInfo => ({
    index: 0,
    kind: "direct",
    remote: "192.0.2.7:41000",
    active: false,
    standby: false,
    alive: true,
    srttMs: 20,
    minRttMs: 18,
    fwdLossPct: 0,
    rtLossPct: 0,
    scoreMs: 20,
    ...over,
  });
  const grades: { name: string; paths: PathInfo[]; want: string }[] = [
    { name: "no active path", paths: [p({})], want: "poor" },
    { name: "fast and clean", paths: [p({ active: true, srttMs: 30, fwdLossPct: 3.6 })], want: "good" },
    { name: "loss weighs 8 ms per percent", paths: [p({ active: true, srttMs: 30, fwdLossPct: 3.75 })], want: "fair" },
    { name: "slow", paths: [p({ active: true, srttMs: 159.9 })], want: "fair" },
    { name: "too slow", paths: [p({ active: true, srttMs: 160 })], want: "poor" },
  ];
  for (const c of grades) it(`grade: ${c.name}`, () => expect(meshGrade(c.paths)).toBe(c.want));

  const paths = [
    p({ index: 0, alive: false, scoreMs: 5 }),
    p({ index: 1, kind: "relay", scoreMs: 90 }),
    p({ index: 2, standby: true, scoreMs: 70 }),
    p({ index: 3, scoreMs: 40 }),
    p({ index: 4, active: true, scoreMs: 99 }),
    p({ index: 5, scoreMs: 40 }),
  ];
  it("orders active, standby, alive, dead, then by score, then index", () => {
    expect(orderPaths(paths).map((x) => x.index)).toEqual([4, 2, 3, 5, 1, 0]);
  });

  it("writes the diagnostics lines", () => {
    const v6 = "[2001:db8:85a3:1:2:8a2e:370:7334]:41000";
    const text = diagnostics("s-9", new Date(Date.UTC(2026, 11, 13, 18, 0, 0)), [
      p({ index: 0, active: true, kind: "direct", srttMs: 12.345, minRttMs: 10, fwdLossPct: 0.5, rtLossPct: 1 }),
      p({ index: 1, standby: true, kind: "relay", remote: v6, srttMs: null }),
      p({ index: 2, alive: false, kind: "lan" }),
    ]);
    expect(text.split("\n")).toEqual([
      "tovak-remote paths session=s-9 at=2026-12-13T18:00:00.000Z",
      `* direct ${"192.0.2.7:41000".padEnd(46)} rtt=12.3 min=10.0 fwd=0.5 rt=1.0 alive`,
      `+ relay  ${"[2001:db8…:41000".padEnd(46)} rtt=- min=18.0 fwd=0.0 rt=0.0 alive`,
      `  lan    ${"192.0.2.7:41000".padEnd(46)} rtt=20.0 min=18.0 fwd=0.0 rt=0.0 dead`,
    ]);
    expect(shortRemote("[::1]:9")).toBe("[::1]:9");
    expect(shortRemote("a-very-long-host-name.example.org:41000")).toBe("a-very-long-host-name.example.org:41000");
  });
});
