import { describe, expect, it } from "vitest";
import { decideUpscale, isSoftwareRenderer, rcasStrength, softwareRenderer, type UpscaleInput } from "../../src/session/upscale";
import { noUpscaleText } from "../../src/features/quality/views";
import { translate } from "../../src/i18n/i18n";

const base: UpscaleInput = {
  webgl2: true,
  softwareGl: false,
  engine: true,
  upscale: "fsr",
  frame: { width: 1920, height: 1080 },
  box: { width: 1280, height: 800 },
  pixelRatio: 2,
  contextLost: false,
  gpuSlow: false,
  maxSide: 8192,
};

describe("when the picture is upscaled on the GPU", () => {
  const cases: { name: string; patch: Partial<UpscaleInput>; want: ReturnType<typeof decideUpscale> }[] = [
    // 1280 × 800 at ratio 2 is 2560 × 1600; 16:9 inside it is 2560 × 1440.
    { name: "a 1080p picture in a larger box on a 2× screen", patch: {}, want: { on: true, output: { width: 2560, height: 1440 } } },
    {
      name: "a tall box letterboxes top and bottom",
      patch: { box: { width: 1000, height: 2000 }, pixelRatio: 1, frame: { width: 640, height: 360 } },
      want: { on: true, output: { width: 1000, height: 562 } },
    },
    {
      name: "a wide box letterboxes left and right",
      patch: { box: { width: 3000, height: 1200 }, pixelRatio: 1 },
      want: { on: true, output: { width: 2133, height: 1200 } },
    },
    {
      name: "the GL's limit bounds the output",
      patch: { box: { width: 6000, height: 4000 }, maxSide: 4096 },
      want: { on: true, output: { width: 4096, height: 2304 } },
    },
    {
      name: "a picture shown at its own size or smaller is left to the 2D canvas",
      patch: { pixelRatio: 1 },
      want: { on: false, why: "not-larger" },
    },
    { name: "exactly the stream's size", patch: { box: { width: 960, height: 540 } }, want: { on: false, why: "not-larger" } },
    { name: "a missing pixel ratio counts as 1", patch: { pixelRatio: Number.NaN }, want: { on: false, why: "not-larger" } },
    { name: "a hidden view (empty box)", patch: { box: { width: 0, height: 0 } }, want: { on: false, why: "not-larger" } },
    { name: "switched off in the settings", patch: { upscale: "off" }, want: { on: false, why: "setting" } },
    { name: "no WebGL2", patch: { webgl2: false }, want: { on: false, why: "no-webgl2" } },
    { name: "a GL emulated on the CPU", patch: { softwareGl: true }, want: { on: false, why: "software-gl" } },
    { name: "the demo binding has no picture", patch: { engine: false }, want: { on: false, why: "demo" } },
    { name: "the GL context was lost", patch: { contextLost: true }, want: { on: false, why: "context-lost" } },
    { name: "the GL does not keep up with the stream", patch: { gpuSlow: true }, want: { on: false, why: "gpu-slow" } },
    { name: "before the first frame", patch: { frame: null }, want: { on: false, why: "no-frame" } },
    { name: "a frame without a size", patch: { frame: { width: 0, height: 1080 } }, want: { on: false, why: "no-frame" } },
  ];
  for (const c of cases) it(c.name, () => expect(decideUpscale({ ...base, ...c.patch })).toEqual(c.want));
});

describe("GLs that run on the CPU", () => {
  const cases: [string, string | null][] = [
    ["ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", "SwiftShader"],
    ["llvmpipe (LLVM 15.0.6, 256 bits)", "llvmpipe"],
    ["Mesa softpipe", "softpipe"],
    ["Google SwiftShader", "SwiftShader"],
    ["Microsoft Basic Render Driver (Software)", "software"],
    ["Mesa Intel(R) UHD Graphics 620 (KBL GT2)", null],
    ["ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0)", null],
    ["AMD Radeon RX 6800 (radeonsi, navi21, LLVM 15.0.6, DRM 3.49)", null],
    ["", null],
  ];
  for (const [name, want] of cases)
    it(name || "(no name)", () => {
      expect(softwareRenderer(name)).toBe(want);
      expect(isSoftwareRenderer(name)).toBe(want !== null);
    });
});

describe("why GPU upscaling is off", () => {
  it.each([
    ["en", { kind: "none" }, "This webview has no WebGL2, so GPU upscaling is off."],
    [
      "en",
      { kind: "software", renderer: "SwiftShader" },
      "This webview's WebGL2 runs only in software (SwiftShader), so GPU upscaling is off: it would stall the picture.",
    ],
    ["zh", { kind: "none" }, "此网页视图没有 WebGL2，因此 GPU 超分辨率已关闭。"],
    [
      "zh",
      { kind: "software", renderer: "llvmpipe" },
      "此网页视图的 WebGL2 只以软件方式运行（llvmpipe），因此 GPU 超分辨率已关闭：它会让画面卡顿。",
    ],
  ] as const)("%s %j", (locale, support, want) => {
    expect(noUpscaleText(translate(locale), support)).toBe(want);
  });
});

describe("sharpening strength", () => {
  const cases: [number, number][] = [
    [0, 1],
    [0.25, 2 ** -0.25],
    [1, 0.5],
    [2, 0.25],
    [-1, 1],
    [5, 0.25],
    [Number.NaN, 2 ** -0.25],
  ];
  for (const [sharpen, want] of cases) it(`sharpen ${sharpen} → ${want}`, () => expect(rcasStrength(sharpen)).toBeCloseTo(want, 12));
});
