// Game mode: the stream profile a frame-rate cap gives, the controller
// mapping the editor changes (checked by the program, kept here) and the
// stored preferences.
import { bool, readJson, type KeyValue } from "../../base/storage";
import type { Text } from "../../i18n/i18n";

export const FPS_CAPS = [30, 60, 90, 120, 144, 240] as const;

export interface StreamProfile {
  maxFps: number;
  pacing: "immediate" | "latest_at_vblank";
  jitterFrames: 0;
  vsync: false;
  slices: 2 | 4;
  displayWaitUs: number;
}

export function gamingProfile(fpsCap: number, hostRate: number, localRate: number, tearing: boolean): StreamProfile {
  const a = Math.max(30, Math.min(240, fpsCap));
  const s = [...FPS_CAPS].reverse().find((f) => f <= Math.max(30, localRate)) ?? 30;
  const maxFps = tearing ? Math.min(a, s) : Math.min(a, Math.max(30, hostRate), s);
  return {
    maxFps,
    pacing: tearing ? "immediate" : "latest_at_vblank",
    jitterFrames: 0,
    vsync: false,
    slices: maxFps >= 120 ? 4 : 2,
    displayWaitUs: tearing ? 0 : Math.floor(1_000_000 / hostRate),
  };
}

// The controller mapping as the program reads it: entry i of `remap` is the
// button that button i becomes (null: dropped).
export interface Mapping {
  remap: (number | null)[];
  stick_deadzone: number;
  trigger_threshold: number;
  swap_sticks: boolean;
  swap_triggers: boolean;
  invert_ly: boolean;
  invert_ry: boolean;
}

export const REMAP_ENTRIES = 21;
export const MAX_BUTTON = 20;
export const DEFAULT_MAPPING: Mapping = {
  remap: Array.from({ length: REMAP_ENTRIES }, (_, i) => i),
  stick_deadzone: 0.076,
  trigger_threshold: 0.008,
  swap_sticks: false,
  swap_triggers: false,
  invert_ly: false,
  invert_ry: false,
};

// The buttons by their bit, as the controller layout names them.
export const BUTTON_NAMES: readonly Text[] = [
  { en: "A", zh: "A" },
  { en: "B", zh: "B" },
  { en: "X", zh: "X" },
  { en: "Y", zh: "Y" },
  { en: "Left shoulder", zh: "左肩键" },
  { en: "Right shoulder", zh: "右肩键" },
  { en: "Back", zh: "返回键" },
  { en: "Start", zh: "开始键" },
  { en: "Left stick", zh: "左摇杆按下" },
  { en: "Right stick", zh: "右摇杆按下" },
  { en: "D-pad up", zh: "方向键上" },
  { en: "D-pad down", zh: "方向键下" },
  { en: "D-pad left", zh: "方向键左" },
  { en: "D-pad right", zh: "方向键右" },
  { en: "Guide", zh: "主页键" },
  { en: "C", zh: "C" },
  { en: "Z", zh: "Z" },
  { en: "Extra 1", zh: "附加键 1" },
  { en: "Extra 2", zh: "附加键 2" },
  { en: "Extra 3", zh: "附加键 3" },
  { en: "Extra 4", zh: "附加键 4" },
];

export type MappingProblem = "remap length" | "remap target" | "stick_deadzone" | "trigger_threshold";

// Null when the mapping is usable, else why it is refused, checked in the
// program's order.
export function mappingProblem(m: unknown): MappingProblem | null {
  const v = m as Partial<Mapping> | null;
  if (!v || typeof v !== "object" || !Array.isArray(v.remap) || v.remap.length !== REMAP_ENTRIES) return "remap length";
  if (v.remap.some((t) => t !== null && !(Number.isInteger(t) && t >= 0 && t <= MAX_BUTTON))) return "remap target";
  const fraction = (x: unknown) => typeof x === "number" && x >= 0 && x <= 0.5;
  if (!fraction(v.stick_deadzone)) return "stick_deadzone";
  if (!fraction(v.trigger_threshold)) return "trigger_threshold";
  return null;
}

// A stored mapping with its flags filled in from the default.
function fullMapping(v: unknown): Mapping | null {
  if (mappingProblem(v) !== null) return null;
  const m = v as Partial<Mapping>;
  return {
    ...DEFAULT_MAPPING,
    remap: [...m.remap!],
    stick_deadzone: m.stick_deadzone!,
    trigger_threshold: m.trigger_threshold!,
    swap_sticks: bool(m.swap_sticks, false),
    swap_triggers: bool(m.swap_triggers, false),
    invert_ly: bool(m.invert_ly, false),
    invert_ry: bool(m.invert_ry, false),
  };
}

export interface GamingPrefs {
  gameMode: boolean;
  fpsCap: number;
  tearing: boolean;
  syskeys: boolean;
  pen: boolean;
  mapping: Mapping;
}
export const GAMING_KEY = "tr.gaming.v1";

export function readGamingPrefs(store: KeyValue): GamingPrefs {
  const v = readJson(store, GAMING_KEY);
  return {
    gameMode: bool(v.gameMode, false),
    fpsCap: (FPS_CAPS as readonly number[]).includes(v.fpsCap as number) ? (v.fpsCap as number) : 240,
    tearing: bool(v.tearing, false),
    syskeys: bool(v.syskeys, true),
    pen: bool(v.pen, true),
    mapping: fullMapping(v.mapping) ?? DEFAULT_MAPPING,
  };
}

// The refusal in the program's own words, for a check made here.
export function refusalText(m: Mapping, problem: MappingProblem): string {
  switch (problem) {
    case "remap length":
      return `remap must have ${REMAP_ENTRIES} entries, got ${Array.isArray(m.remap) ? m.remap.length : 0}`;
    case "remap target":
      return `remap target ${m.remap.find((t) => t !== null && !(Number.isInteger(t) && t >= 0 && t <= MAX_BUTTON))} is not a button`;
    default:
      return `${problem} must be within 0..=0.5`;
  }
}
