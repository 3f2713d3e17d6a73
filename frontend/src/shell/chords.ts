// Keyboard chords of the shell. The primary modifier is ⌘ on macOS and Ctrl
// elsewhere. Session tabs use ⌃1…⌃9 on macOS; elsewhere Ctrl is already the
// primary modifier (Ctrl+1…8 pick sidebar items), so tabs take Alt+1…9.

export type ChordAction =
  | { type: "palette" }
  | { type: "shortcuts" }
  | { type: "navKey"; key: string }
  | { type: "notifications" }
  | { type: "quickConnect" }
  | { type: "tab"; index: number }
  | { type: "nextTab" }
  | { type: "prevTab" }
  | { type: "backToApp" }
  | { type: "endSession" }
  | { type: "stats" }
  | { type: "fullscreen" };

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function isMacPlatform(platform: string): boolean {
  return /Mac|iPhone|iPad|iPod/.test(platform);
}

export function chordAction(e: KeyLike, mac: boolean): ChordAction | null {
  const primary = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.key === "F11" && !e.ctrlKey && !e.metaKey && !e.altKey) return { type: "fullscreen" };
  if (e.key === "Tab" && e.ctrlKey && !e.metaKey && !e.altKey) return e.shiftKey ? { type: "prevTab" } : { type: "nextTab" };
  const digit = e.code && /^Digit[0-9]$/.test(e.code) ? e.code.slice(5) : /^[0-9]$/.test(key) ? key : null;
  if (digit !== null && digit !== "0") {
    const tabMod = mac ? e.ctrlKey && !e.metaKey && !e.altKey : e.altKey && !e.ctrlKey && !e.metaKey;
    if (tabMod && !e.shiftKey) return { type: "tab", index: Number(digit) - 1 };
  }
  if (!primary || e.altKey) return null;
  if (e.shiftKey) {
    if (key === "n") return { type: "notifications" };
    if (key === "w") return { type: "endSession" };
    if (key === "h") return { type: "stats" };
    if (key === "\\" || key === "|" || e.code === "Backslash") return { type: "backToApp" };
    return null;
  }
  if (key === "k") return { type: "palette" };
  if (key === "/") return { type: "shortcuts" };
  if (key === ",") return { type: "navKey", key: "," };
  if (key === "n") return { type: "quickConnect" };
  if (digit !== null && digit >= "1" && digit <= "8") return { type: "navKey", key: digit };
  return null;
}

export function chordLabel(chord: string, mac: boolean): string {
  return mac ? chord : chord.replace(/⌘/g, "Ctrl+").replace(/⇧/g, "Shift+").replace(/⌃/g, "Alt+");
}
