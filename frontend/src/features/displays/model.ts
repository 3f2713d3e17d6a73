// The host's displays as the program lists them, turned into the geometry
// the arrangement and the stream request work on, and the privacy screen's
// state as the panel and overlay tell it.
import type { DisplayGeometry } from "../session/plan";

// One entry of `display_list` (and the answer of `display_virtual_add`).
export interface ProgramDisplay {
  id: string;
  name: string;
  bounds: { x: number; y: number; w: number; h: number };
  pixelWidth: number;
  pixelHeight: number;
  scale: number;
  refreshHz: number;
  primary: boolean;
  builtin: boolean;
  isVirtual: boolean;
}

export type HostDisplay = DisplayGeometry & { isVirtual: boolean };

export function fromProgram(list: unknown): HostDisplay[] | null {
  if (!Array.isArray(list)) return null;
  const out: HostDisplay[] = [];
  for (const raw of list as Partial<ProgramDisplay>[]) {
    const b = raw?.bounds;
    if (!raw || typeof raw.id !== "string" || !b || typeof b.w !== "number" || typeof b.h !== "number") continue;
    out.push({
      id: raw.id, name: typeof raw.name === "string" ? raw.name : raw.id,
      width: Number(raw.pixelWidth) || b.w, height: Number(raw.pixelHeight) || b.h,
      bounds: { x: Number(b.x) || 0, y: Number(b.y) || 0, width: b.w, height: b.h },
      refreshHz: Number(raw.refreshHz) || 60, primary: raw.primary === true, isVirtual: raw.isVirtual === true,
    });
  }
  return out;
}

export interface PrivacyState {
  active: boolean;
  remainingMs: number | null;
  endReason: "hotkey" | "deadline" | "requested" | "shutdown" | null;
  inputLocked: boolean;
  shielded: string[];
}

export const PRIVACY_OFF: PrivacyState = { active: false, remainingMs: null, endReason: null, inputLocked: false, shielded: [] };

// Whole hours left, rounded up, for "Ends on its own after {h} h.".
export function hoursLeft(remainingMs: number | null): number | null {
  return remainingMs === null || !(remainingMs > 0) ? null : Math.ceil(remainingMs / 3_600_000);
}

export const END_REASONS: Record<NonNullable<PrivacyState["endReason"]>, string> = {
  hotkey: "Esc was pressed three times at the remote computer",
  deadline: "its time ran out",
  requested: "it was turned off from here",
  shutdown: "the program stopped",
};

export interface VirtualAsk {
  width: number;
  height: number;
  refreshHz: number;
}

export const VIRTUAL_DEFAULT: VirtualAsk = { width: 1920, height: 1080, refreshHz: 60 };
