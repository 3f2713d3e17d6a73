// The sound controls of a session as the program keeps them, the stored
// defaults, and the audio check's request and figures.
import { bool, inRange, oneOf, readJson, type KeyValue } from "../../base/storage";
import { translate, type Locale, type Text } from "../../i18n/i18n";
import { UNITS } from "../../i18n/units";

export interface AudioState {
  hostMuted: boolean;
  hostVolume: number;
  micMuted: boolean;
  micVolume: number;
  micMode: "off" | "open" | "pushToTalk";
  pttHeld: boolean;
  echoCancellation: boolean;
  fec: boolean;
  sidetone: boolean;
  // Whether the other computer's sound is heard, as the program tells it
  // (absent: it has not said, and nothing is shown).
  sound?: "playing" | "noOutput" | "noHostSound";
}

export type AudioCmd =
  | { kind: "setMuted"; lane: "host" | "mic"; muted: boolean }
  | { kind: "setVolume"; lane: "host" | "mic"; volume: number }
  | { kind: "setMicMode"; mode: AudioState["micMode"] }
  | { kind: "setPtt"; held: boolean }
  | { kind: "setEchoCancellation"; enabled: boolean }
  | { kind: "setFec"; enabled: boolean }
  | { kind: "muteAll"; muted: boolean };

export interface AudioPrefs {
  hostAudio: boolean;
  hostVolume: number;
  micMode: AudioState["micMode"];
  echoCancellation: boolean;
  fec: boolean;
  pttKey: string;
}
export const AUDIO_KEY = "tr.audio.v1";
export const AUDIO_DEFAULTS: AudioPrefs = {
  hostAudio: true,
  hostVolume: 1,
  micMode: "off",
  echoCancellation: true,
  fec: true,
  pttKey: "Backquote",
};

// The names of keys whose code (KeyboardEvent.code) is not what a person
// reads on the key; a letter, digit or F-key is shown as itself, and a code
// not named here as it is.
const KEY_NAMES: Record<string, Text> = {
  Backquote: { en: "Backquote (`)", zh: "反引号 (`)" },
  Minus: { en: "Minus (-)", zh: "减号 (-)" },
  Equal: { en: "Equals (=)", zh: "等号 (=)" },
  BracketLeft: { en: "Left bracket ([)", zh: "左方括号 ([)" },
  BracketRight: { en: "Right bracket (])", zh: "右方括号 (])" },
  Backslash: { en: "Backslash (\\)", zh: "反斜杠 (\\)" },
  Semicolon: { en: "Semicolon (;)", zh: "分号 (;)" },
  Quote: { en: "Quote (')", zh: "引号 (')" },
  Comma: { en: "Comma (,)", zh: "逗号 (,)" },
  Period: { en: "Full stop (.)", zh: "句号 (.)" },
  Slash: { en: "Slash (/)", zh: "斜杠 (/)" },
  Space: { en: "Space", zh: "空格键" },
  Tab: { en: "Tab", zh: "Tab 键" },
  Enter: { en: "Enter", zh: "回车键" },
  Backspace: { en: "Backspace", zh: "退格键" },
  CapsLock: { en: "Caps Lock", zh: "大写锁定键" },
  ShiftLeft: { en: "Left Shift", zh: "左 Shift" },
  ShiftRight: { en: "Right Shift", zh: "右 Shift" },
  ControlLeft: { en: "Left Ctrl", zh: "左 Ctrl" },
  ControlRight: { en: "Right Ctrl", zh: "右 Ctrl" },
  AltLeft: { en: "Left Alt", zh: "左 Alt" },
  AltRight: { en: "Right Alt", zh: "右 Alt" },
  MetaLeft: { en: "Left Super", zh: "左 Super" },
  MetaRight: { en: "Right Super", zh: "右 Super" },
  ContextMenu: { en: "Menu", zh: "菜单键" },
  ArrowUp: { en: "Up arrow", zh: "上箭头" },
  ArrowDown: { en: "Down arrow", zh: "下箭头" },
  ArrowLeft: { en: "Left arrow", zh: "左箭头" },
  ArrowRight: { en: "Right arrow", zh: "右箭头" },
  PageUp: { en: "Page Up", zh: "Page Up 键" },
  PageDown: { en: "Page Down", zh: "Page Down 键" },
  Home: { en: "Home", zh: "Home 键" },
  End: { en: "End", zh: "End 键" },
  Insert: { en: "Insert", zh: "Insert 键" },
  Delete: { en: "Delete", zh: "Delete 键" },
  Pause: { en: "Pause", zh: "Pause 键" },
  ScrollLock: { en: "Scroll Lock", zh: "滚动锁定键" },
  PrintScreen: { en: "Print Screen", zh: "截屏键" },
  NumLock: { en: "Num Lock", zh: "数字锁定键" },
  NumpadAdd: { en: "Numpad +", zh: "小键盘 +" },
  NumpadSubtract: { en: "Numpad -", zh: "小键盘 -" },
  NumpadMultiply: { en: "Numpad *", zh: "小键盘 *" },
  NumpadDivide: { en: "Numpad /", zh: "小键盘 /" },
  NumpadDecimal: { en: "Numpad .", zh: "小键盘 ." },
  NumpadEnter: { en: "Numpad Enter", zh: "小键盘回车键" },
};

// A key's name for a person, from its code: "KeyA" is "A", "Digit1" "1",
// "Numpad7" "Numpad 7" ("小键盘 7"), "Backquote" "Backquote (`)" ("反引号 (`)").
export function keyName(code: string, locale: Locale): string {
  const named = KEY_NAMES[code];
  if (named) return named[locale];
  const m = /^(?:Key([A-Z])|Digit(\d)|(F\d{1,2}))$/.exec(code);
  if (m) return m[1] ?? m[2] ?? m[3]!;
  const pad = /^Numpad(\d)$/.exec(code);
  if (pad) return `${locale === "zh" ? "小键盘" : "Numpad"} ${pad[1]}`;
  return code;
}

export function readAudioPrefs(store: KeyValue): AudioPrefs {
  return audioPrefsOf(readJson(store, AUDIO_KEY));
}

// Defaults as stored here or as the program answers them; a field missing or
// out of range falls back to its default.
export function audioPrefsOf(x: unknown): AudioPrefs {
  const v = (x && typeof x === "object" ? x : {}) as Record<string, unknown>;
  return {
    hostAudio: bool(v.hostAudio, AUDIO_DEFAULTS.hostAudio),
    hostVolume: inRange(v.hostVolume, 0, 1, AUDIO_DEFAULTS.hostVolume),
    micMode: oneOf(v.micMode, ["off", "open", "pushToTalk"] as const, AUDIO_DEFAULTS.micMode),
    echoCancellation: bool(v.echoCancellation, AUDIO_DEFAULTS.echoCancellation),
    fec: bool(v.fec, AUDIO_DEFAULTS.fec),
    pttKey: typeof v.pttKey === "string" && v.pttKey !== "" ? v.pttKey : AUDIO_DEFAULTS.pttKey,
  };
}

export function initialAudio(p: AudioPrefs): AudioState {
  return {
    hostMuted: !p.hostAudio,
    hostVolume: p.hostVolume,
    micMuted: false,
    micVolume: 1,
    micMode: p.micMode,
    pttHeld: false,
    echoCancellation: p.echoCancellation,
    fec: p.fec,
    sidetone: false,
  };
}

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.max(0, Math.min(1, v)) : 0);

export function applyAudio(s: AudioState, c: AudioCmd): AudioState {
  switch (c.kind) {
    case "setMuted":
      return c.lane === "host" ? { ...s, hostMuted: c.muted } : { ...s, micMuted: c.muted };
    case "setVolume":
      return c.lane === "host" ? { ...s, hostVolume: clamp01(c.volume) } : { ...s, micVolume: clamp01(c.volume) };
    case "setMicMode":
      return { ...s, micMode: c.mode, pttHeld: c.mode !== "off" && s.pttHeld };
    case "setPtt":
      return { ...s, pttHeld: c.held };
    case "setEchoCancellation":
      return { ...s, echoCancellation: c.enabled };
    case "setFec":
      return { ...s, fec: c.enabled };
    case "muteAll":
      return { ...s, hostMuted: c.muted, micMuted: c.muted };
  }
}

export function micLive(s: AudioState): boolean {
  return !s.micMuted && (s.micMode === "open" || (s.micMode === "pushToTalk" && s.pttHeld));
}

// ---- the audio check

// The check's request: the whole audio path of a session in simulated time,
// under the chosen loss, with this session's repair settings.
export interface CheckSpec {
  lossPct: number;
  burst: number;
  rttMs: number;
  jitterMs: number;
  seconds: number;
  frameMs: number;
  red: boolean;
  fec: boolean;
  redDist: number;
  seed: number;
  parityEvery: number;
  feedLoss: boolean;
}

export function checkSpec(lossPct: number, fec: boolean): CheckSpec {
  // Adaptive redundancy (redDist 0) with the loss fed back, as a session runs.
  return {
    lossPct,
    burst: 1,
    rttMs: 40,
    jitterMs: 5,
    seconds: 6,
    frameMs: 20,
    red: true,
    fec,
    redDist: 0,
    seed: 1,
    parityEvery: 0,
    feedLoss: true,
  };
}

export interface CheckResult {
  p50Ms: number | null;
  p95Ms: number | null;
  gapPct: number;
  repairedPct: number;
  mos: number | null;
  wireLossPct: number;
  kbps: number;
  markersSeen: number;
  markersMissing: number;
  maxPlcRun: number;
}

// Shown outside the program: fixed figures for 0, 5 and 15 % loss, the 5 %
// ones for any other.
const PREVIEW: Record<number, CheckResult> = {
  0: {
    p50Ms: 62,
    p95Ms: 66,
    gapPct: 0,
    repairedPct: 0,
    mos: 4.36,
    wireLossPct: 0,
    kbps: 104,
    markersSeen: 8,
    markersMissing: 0,
    maxPlcRun: 0,
  },
  5: {
    p50Ms: 64,
    p95Ms: 70,
    gapPct: 0.3,
    repairedPct: 4.7,
    mos: 4.26,
    wireLossPct: 5,
    kbps: 196,
    markersSeen: 8,
    markersMissing: 0,
    maxPlcRun: 1,
  },
  15: {
    p50Ms: 70,
    p95Ms: 84,
    gapPct: 2.1,
    repairedPct: 12.6,
    mos: 4.02,
    wireLossPct: 15,
    kbps: 198,
    markersSeen: 7,
    markersMissing: 1,
    maxPlcRun: 2,
  },
};
export function previewCheck(lossPct: number): CheckResult {
  return PREVIEW[lossPct] ?? PREVIEW[5]!;
}

// What the panel says while the other computer's sound is not heard.
export const SOUND_TEXTS = {
  noOutput: {
    en: "No sound: this computer's sound output is not available. It comes back once the sound service is running again.",
    zh: "没有声音：本机的声音输出不可用。声音服务恢复运行后会自动恢复。",
  },
  noHostSound: {
    en: "No sound: the other computer is not sending any. It comes back once its sound service is running again.",
    zh: "没有声音：另一台电脑没有发送声音。其声音服务恢复运行后会自动恢复。",
  },
} satisfies Record<string, Text>;

export function hostSoundNote(s: AudioState): Text | null {
  return s.sound === "noOutput" || s.sound === "noHostSound" ? SOUND_TEXTS[s.sound] : null;
}

// The figures as the panel shows them, in the order it shows them.
export const FIGURE_TEXTS = {
  latency: { en: "Latency", zh: "延迟" },
  gaps: { en: "Gaps", zh: "断续" },
  repaired: { en: "Repaired frames", zh: "修复的帧" },
  mos: { en: "MOS", zh: "MOS 评分" },
  bitrate: { en: "Bitrate", zh: "码率" },
} satisfies Record<string, Text>;

export function checkFigures(r: CheckResult, locale: Locale = "en"): { id: keyof typeof FIGURE_TEXTS; label: Text; value: string }[] {
  const t = translate(locale);
  const ms = (v: number | null) => (v === null ? "–" : t(UNITS.ms, { ms: +v.toFixed(1) }));
  return [
    { id: "latency", label: FIGURE_TEXTS.latency, value: `${ms(r.p50Ms)} (95 %: ${ms(r.p95Ms)})` },
    { id: "gaps", label: FIGURE_TEXTS.gaps, value: `${+r.gapPct.toFixed(2)} %` },
    { id: "repaired", label: FIGURE_TEXTS.repaired, value: `${+r.repairedPct.toFixed(2)} %` },
    { id: "mos", label: FIGURE_TEXTS.mos, value: r.mos === null ? "–" : r.mos.toFixed(2) },
    { id: "bitrate", label: FIGURE_TEXTS.bitrate, value: `${Math.round(r.kbps)} kbit/s` },
  ];
}
