// GPU upscaling of the session picture: FSR1's edge-adaptive spatial upscaler
// (EASU) into a texture at the size the picture is shown at, then its robust
// contrast-adaptive sharpening (RCAS) onto a WebGL2 canvas laid over the 2D
// picture. The 2D canvas stays the picture of record (screenshots, tests);
// whenever upscaling is not in use the overlay hides and the 2D canvas shows.

export interface Size {
  width: number;
  height: number;
}

export type UpscaleOff = "no-webgl2" | "software-gl" | "demo" | "setting" | "no-frame" | "not-larger" | "context-lost" | "gpu-slow";
export type UpscaleDecision = { on: true; output: Size } | { on: false; why: UpscaleOff };

export interface UpscaleInput {
  webgl2: boolean;
  // The WebGL2 context is emulated on the CPU (SwiftShader, llvmpipe): the
  // passes would take the page's time, and the GL process's, from the stream.
  softwareGl: boolean;
  // The facade is bound to the engine (the demo binding has no picture).
  engine: boolean;
  upscale: "fsr" | "off";
  // The decoded frame; null before the first one.
  frame: Size | null;
  // The box the picture sits in (CSS pixels) and the device pixel ratio.
  box: Size;
  pixelRatio: number;
  contextLost: boolean;
  // The GL has not kept up with the stream (an emulated GL never does at
  // these sizes); upscaling then costs frames rather than improving them.
  gpuSlow: boolean;
  // The GL's largest texture and viewport side.
  maxSide: number;
}

// Whether the overlay upscales, and to what size: only when the picture is
// shown larger than it was decoded (shrinking it is the 2D canvas's job), at
// the letterboxed picture's size in device pixels, kept within the GL's limit.
export function decideUpscale(i: UpscaleInput): UpscaleDecision {
  if (!i.webgl2) return { on: false, why: "no-webgl2" };
  if (i.softwareGl) return { on: false, why: "software-gl" };
  if (!i.engine) return { on: false, why: "demo" };
  if (i.upscale !== "fsr") return { on: false, why: "setting" };
  if (i.contextLost) return { on: false, why: "context-lost" };
  if (i.gpuSlow) return { on: false, why: "gpu-slow" };
  const f = i.frame;
  if (!f || !(f.width > 0 && f.height > 0)) return { on: false, why: "no-frame" };
  const ratio = Number.isFinite(i.pixelRatio) && i.pixelRatio > 0 ? i.pixelRatio : 1;
  const bw = i.box.width * ratio;
  const bh = i.box.height * ratio;
  if (!(bw > 0 && bh > 0)) return { on: false, why: "not-larger" };
  // Letterbox the frame into the box, then keep within the GL's limit.
  let k = Math.min(bw / f.width, bh / f.height);
  k = Math.min(k, i.maxSide / f.width, i.maxSide / f.height);
  const width = Math.floor(f.width * k);
  const height = Math.floor(f.height * k);
  if (width <= f.width && height <= f.height) return { on: false, why: "not-larger" };
  return { on: true, output: { width, height } };
}

const SOFTWARE_GLS: Record<string, string> = {
  swiftshader: "SwiftShader",
  llvmpipe: "llvmpipe",
  softpipe: "softpipe",
  software: "software",
};
const SOFTWARE_GL_NAMES = new RegExp(Object.keys(SOFTWARE_GLS).join("|"), "i");

// The GL that runs on the CPU a renderer name tells of ("SwiftShader",
// "llvmpipe", …), or null for a graphics processor's.
export function softwareRenderer(renderer: string): string | null {
  const m = SOFTWARE_GL_NAMES.exec(renderer);
  return m ? SOFTWARE_GLS[m[0].toLowerCase()]! : null;
}

export function isSoftwareRenderer(renderer: string): boolean {
  return softwareRenderer(renderer) !== null;
}

// RCAS's strength from the "sharpen" setting: FSR1 takes it in stops of
// attenuation (0 is the strongest, each further stop halves it).
export function rcasStrength(sharpen: number): number {
  const s = Number.isFinite(sharpen) ? Math.min(2, Math.max(0, sharpen)) : 0.25;
  return Math.pow(2, -s);
}

const VERTEX = `#version 300 es
// One triangle that covers the viewport; no vertex buffer.
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}`;

// EASU: for each output pixel, 12 source pixels around its position are
// weighted by a Lanczos-like kernel that is stretched along the local edge
// (direction and length from the luma gradients of the 2x2 quad around the
// position, blended bilinearly), then the result is clamped to the quad's
// range so that edges do not ring.
const EASU = `#version 300 es
precision highp float;
precision highp int;
uniform sampler2D src;
uniform vec2 srcSize;
uniform vec2 dstSize;
out vec4 color;

vec3 at(ivec2 p) {
  ivec2 hi = ivec2(srcSize) - 1;
  return texelFetch(src, clamp(p, ivec2(0), hi), 0).rgb;
}
float luma(vec3 c) { return c.b * 0.5 + (c.r * 0.5 + c.g); }

void edge(inout vec2 dir, inout float len, float w, float lA, float lB, float lC, float lD, float lE) {
  // lA above, lB left, lC centre, lD right, lE below.
  float dc = lD - lC;
  float cb = lC - lB;
  float lenX = max(abs(dc), abs(cb));
  lenX = lenX > 0.0 ? 1.0 / lenX : 0.0;
  float dirX = lD - lB;
  dir.x += dirX * w;
  lenX = clamp(abs(dirX) * lenX, 0.0, 1.0);
  len += lenX * lenX * w;
  float ec = lE - lC;
  float ca = lC - lA;
  float lenY = max(abs(ec), abs(ca));
  lenY = lenY > 0.0 ? 1.0 / lenY : 0.0;
  float dirY = lE - lA;
  dir.y += dirY * w;
  lenY = clamp(abs(dirY) * lenY, 0.0, 1.0);
  len += lenY * lenY * w;
}

void tap(inout vec3 aC, inout float aW, vec2 off, vec2 dir, vec2 len2, float lob, float clp, vec3 c) {
  vec2 v = vec2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x) * len2;
  float d2 = min(dot(v, v), clp);
  float wB = 0.4 * d2 - 1.0;
  float wA = lob * d2 - 1.0;
  wB *= wB;
  wA *= wA;
  wB = 1.5625 * wB - 0.5625;
  float w = wB * wA;
  aC += c * w;
  aW += w;
}

void main() {
  // Both textures hold the picture top row first, so texel rows and picture
  // rows run the same way here.
  vec2 pp = gl_FragCoord.xy * srcSize / dstSize - 0.5;
  vec2 fp = floor(pp);
  vec2 f = pp - fp;
  ivec2 o = ivec2(fp);
  //     b c
  //   e f g h
  //   i j k l
  //     n o
  vec3 b = at(o + ivec2(0, -1)), c = at(o + ivec2(1, -1));
  vec3 e = at(o + ivec2(-1, 0)), ff = at(o), g = at(o + ivec2(1, 0)), h = at(o + ivec2(2, 0));
  vec3 i = at(o + ivec2(-1, 1)), j = at(o + ivec2(0, 1)), k = at(o + ivec2(1, 1)), l = at(o + ivec2(2, 1));
  vec3 n = at(o + ivec2(0, 2)), oo = at(o + ivec2(1, 2));
  float bL = luma(b), cL = luma(c), eL = luma(e), fL = luma(ff), gL = luma(g), hL = luma(h);
  float iL = luma(i), jL = luma(j), kL = luma(k), lL = luma(l), nL = luma(n), oL = luma(oo);

  vec2 dir = vec2(0.0);
  float len = 0.0;
  edge(dir, len, (1.0 - f.x) * (1.0 - f.y), bL, eL, fL, gL, jL);
  edge(dir, len, f.x * (1.0 - f.y), cL, fL, gL, hL, kL);
  edge(dir, len, (1.0 - f.x) * f.y, fL, iL, jL, kL, nL);
  edge(dir, len, f.x * f.y, gL, jL, kL, lL, oL);

  float dirR = dot(dir, dir);
  bool zero = dirR < 1.0 / 32768.0;
  dir = zero ? vec2(1.0, 0.0) : dir * inversesqrt(dirR);
  len = len * 0.5;
  len *= len;
  float stretch = dot(dir, dir) / max(abs(dir.x), abs(dir.y));
  vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
  float lob = 0.5 + (0.21 - 0.5) * len;
  float clp = 1.0 / lob;

  vec3 aC = vec3(0.0);
  float aW = 0.0;
  tap(aC, aW, vec2(0.0, -1.0) - f, dir, len2, lob, clp, b);
  tap(aC, aW, vec2(1.0, -1.0) - f, dir, len2, lob, clp, c);
  tap(aC, aW, vec2(-1.0, 1.0) - f, dir, len2, lob, clp, i);
  tap(aC, aW, vec2(0.0, 1.0) - f, dir, len2, lob, clp, j);
  tap(aC, aW, vec2(0.0, 0.0) - f, dir, len2, lob, clp, ff);
  tap(aC, aW, vec2(-1.0, 0.0) - f, dir, len2, lob, clp, e);
  tap(aC, aW, vec2(1.0, 1.0) - f, dir, len2, lob, clp, k);
  tap(aC, aW, vec2(2.0, 1.0) - f, dir, len2, lob, clp, l);
  tap(aC, aW, vec2(2.0, 0.0) - f, dir, len2, lob, clp, h);
  tap(aC, aW, vec2(1.0, 0.0) - f, dir, len2, lob, clp, g);
  tap(aC, aW, vec2(1.0, 2.0) - f, dir, len2, lob, clp, oo);
  tap(aC, aW, vec2(0.0, 2.0) - f, dir, len2, lob, clp, n);

  vec3 lo = min(min(ff, g), min(j, k));
  vec3 hi = max(max(ff, g), max(j, k));
  vec3 result = aW != 0.0 ? aC / aW : ff;
  color = vec4(clamp(result, lo, hi), 1.0);
}`;

// RCAS: sharpens with a negative lobe on the four neighbours, limited so that
// no channel leaves the range its cross of five pixels allows.
const RCAS = `#version 300 es
precision highp float;
precision highp int;
uniform sampler2D src;
uniform float strength;
out vec4 color;

vec3 at(ivec2 p) {
  ivec2 hi = textureSize(src, 0) - 1;
  return texelFetch(src, clamp(p, ivec2(0), hi), 0).rgb;
}

void main() {
  // The canvas counts rows from the bottom; the scaled texture from the top.
  ivec2 p = ivec2(int(gl_FragCoord.x), textureSize(src, 0).y - 1 - int(gl_FragCoord.y));
  //   b
  // d e f
  //   h
  vec3 b = at(p + ivec2(0, 1)), d = at(p + ivec2(-1, 0)), e = at(p), f = at(p + ivec2(1, 0)), h = at(p + ivec2(0, -1));
  vec3 mn4 = min(min(b, d), min(f, h));
  vec3 mx4 = max(max(b, d), max(f, h));
  vec3 hitMin = min(mn4, e) / max(4.0 * mx4, vec3(1.0 / 65536.0));
  vec3 hitMax = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, vec3(-1.0 / 65536.0));
  vec3 lobeRGB = max(-hitMin, hitMax);
  float lobe = max(-(0.25 - 1.0 / 16.0), min(max(lobeRGB.r, max(lobeRGB.g, lobeRGB.b)), 0.0)) * strength;
  vec3 c = (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
  color = vec4(clamp(c, 0.0, 1.0), 1.0);
}`;

function compile(gl: WebGL2RenderingContext, fragment: string): WebGLProgram {
  const program = gl.createProgram();
  if (!program) throw new Error("WebGL2: no program object");
  for (const [type, source] of [
    [gl.VERTEX_SHADER, VERTEX],
    [gl.FRAGMENT_SHADER, fragment],
  ] as const) {
    const s = gl.createShader(type);
    if (!s) throw new Error("WebGL2: no shader object");
    gl.shaderSource(s, source);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS) && !gl.isContextLost()) {
      throw new Error(`WebGL2 shader: ${gl.getShaderInfoLog(s) ?? "does not compile"}`);
    }
    gl.attachShader(program, s);
    gl.deleteShader(s);
  }
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS) && !gl.isContextLost()) {
    throw new Error(`WebGL2 program: ${gl.getProgramInfoLog(program) ?? "does not link"}`);
  }
  return program;
}

function texture(gl: WebGL2RenderingContext): WebGLTexture {
  const t = gl.createTexture();
  if (!t) throw new Error("WebGL2: no texture object");
  gl.bindTexture(gl.TEXTURE_2D, t);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  return t;
}

// The two passes on one WebGL2 canvas. `create` answers null when the canvas
// gives no WebGL2 context.
export class Upscaler {
  private readonly easu: WebGLProgram;
  private readonly rcas: WebGLProgram;
  private readonly source: WebGLTexture;
  private readonly scaled: WebGLTexture;
  private readonly fbo: WebGLFramebuffer;
  private scaledSize: Size = { width: 0, height: 0 };
  private fence: WebGLSync | null = null;
  readonly maxSide: number;
  // The GL's renderer name (unmasked where the web view tells it).
  readonly renderer: string;

  private constructor(private readonly gl: WebGL2RenderingContext) {
    this.easu = compile(gl, EASU);
    this.rcas = compile(gl, RCAS);
    this.source = texture(gl);
    this.scaled = texture(gl);
    const fbo = gl.createFramebuffer();
    if (!fbo) throw new Error("WebGL2: no framebuffer object");
    this.fbo = fbo;
    const dims = gl.getParameter(gl.MAX_VIEWPORT_DIMS) as Int32Array | null;
    const tex = Number(gl.getParameter(gl.MAX_TEXTURE_SIZE)) || 4096;
    this.maxSide = Math.min(tex, dims ? Math.min(dims[0]!, dims[1]!) : tex);
    const info = gl.getExtension("WEBGL_debug_renderer_info");
    this.renderer = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? "");
  }

  static create(canvas: HTMLCanvasElement): Upscaler | null {
    const gl = canvas.getContext("webgl2", {
      alpha: false,
      antialias: false,
      depth: false,
      stencil: false,
      desynchronized: true,
      premultipliedAlpha: false,
    });
    if (!gl) return null;
    return new Upscaler(gl);
  }

  get lost(): boolean {
    return this.gl.isContextLost();
  }

  // Whether the GL has finished the last picture (the next may be drawn).
  idle(): boolean {
    const gl = this.gl;
    if (!this.fence) return true;
    if (gl.getSyncParameter(this.fence, gl.SYNC_STATUS) !== gl.SIGNALED && !gl.isContextLost()) return false;
    gl.deleteSync(this.fence);
    this.fence = null;
    return true;
  }

  // Upscales the picture (a decoded frame, or its RGBA pixels: uploading
  // those is far cheaper where the GL is emulated) to `output` and sharpens
  // it onto the canvas.
  draw(picture: { frame: VideoFrame | null; pixels: ImageData | null }, frameSize: Size, output: Size, strength: number): void {
    const gl = this.gl;
    const canvas = gl.canvas as HTMLCanvasElement;
    if (canvas.width !== output.width || canvas.height !== output.height) {
      canvas.width = output.width;
      canvas.height = output.height;
    }
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.source);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    if (picture.pixels) {
      gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
      gl.texImage2D(
        gl.TEXTURE_2D,
        0,
        gl.RGBA8,
        picture.pixels.width,
        picture.pixels.height,
        0,
        gl.RGBA,
        gl.UNSIGNED_BYTE,
        picture.pixels.data,
      );
    } else if (picture.frame) {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, gl.RGBA, gl.UNSIGNED_BYTE, picture.frame);
    } else {
      return;
    }

    gl.bindTexture(gl.TEXTURE_2D, this.scaled);
    if (this.scaledSize.width !== output.width || this.scaledSize.height !== output.height) {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, output.width, output.height, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
      this.scaledSize = { ...output };
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, this.scaled, 0);
    gl.viewport(0, 0, output.width, output.height);
    gl.useProgram(this.easu);
    gl.bindTexture(gl.TEXTURE_2D, this.source);
    gl.uniform1i(gl.getUniformLocation(this.easu, "src"), 0);
    gl.uniform2f(gl.getUniformLocation(this.easu, "srcSize"), frameSize.width, frameSize.height);
    gl.uniform2f(gl.getUniformLocation(this.easu, "dstSize"), output.width, output.height);
    gl.drawArrays(gl.TRIANGLES, 0, 3);

    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, output.width, output.height);
    gl.useProgram(this.rcas);
    gl.bindTexture(gl.TEXTURE_2D, this.scaled);
    gl.uniform1i(gl.getUniformLocation(this.rcas, "src"), 0);
    gl.uniform1f(gl.getUniformLocation(this.rcas, "strength"), strength);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    this.fence = gl.fenceSync(gl.SYNC_GPU_COMMANDS_COMPLETE, 0);
    gl.flush();
  }

  dispose(): void {
    const gl = this.gl;
    if (this.fence) gl.deleteSync(this.fence);
    gl.deleteProgram(this.easu);
    gl.deleteProgram(this.rcas);
    gl.deleteTexture(this.source);
    gl.deleteTexture(this.scaled);
    gl.deleteFramebuffer(this.fbo);
    gl.getExtension("WEBGL_lose_context")?.loseContext();
  }
}
