// The paths of a session's link: their grade, their order and the
// diagnostics text.

export interface PathInfo {
  index: number;
  kind: string;
  remote: string;
  active: boolean;
  standby: boolean;
  alive: boolean;
  srttMs: number | null;
  minRttMs: number | null;
  fwdLossPct: number | null;
  rtLossPct: number | null;
  scoreMs: number | null;
}

export type PathGrade = "good" | "fair" | "poor";

export function meshGrade(paths: readonly PathInfo[]): PathGrade {
  const a = paths.find((p) => p.active);
  if (!a) return "poor";
  const v = (a.srttMs ?? Infinity) + 8 * (a.fwdLossPct ?? 0);
  return v < 60 ? "good" : v < 160 ? "fair" : "poor";
}

const rank = (p: PathInfo) => (p.active ? 0 : p.standby ? 1 : p.alive ? 2 : 3);
export function orderPaths(paths: readonly PathInfo[]): PathInfo[] {
  return [...paths].sort((a, b) => rank(a) - rank(b) || (a.scoreMs ?? Infinity) - (b.scoreMs ?? Infinity) || a.index - b.index);
}

// IPv6 addresses over 28 characters keep their first 9 and last 6 characters.
export function shortRemote(remote: string): string {
  return remote.includes(":") && remote.split(":").length > 2 && remote.length > 28 ? `${remote.slice(0, 9)}…${remote.slice(-6)}` : remote;
}

const num = (v: number | null, digits = 1) => (v === null || !Number.isFinite(v) ? "-" : v.toFixed(digits));

export function diagnostics(sessionId: string, at: Date, paths: readonly PathInfo[]): string {
  const lines = [`tovak-remote paths session=${sessionId} at=${at.toISOString()}`];
  for (const p of orderPaths(paths)) {
    const mark = p.active ? "*" : p.standby ? "+" : " ";
    lines.push(
      `${mark} ${p.kind.padEnd(6)} ${shortRemote(p.remote).padEnd(46)} rtt=${num(p.srttMs)} min=${num(p.minRttMs)} fwd=${num(p.fwdLossPct)} rt=${num(p.rtLossPct)} ${p.alive ? "alive" : "dead"}`,
    );
  }
  return lines.join("\n");
}
