import { useEffect, useState } from "preact/hooks";
import type { Text } from "../../i18n/i18n";
import type { Shell } from "../../shell/store";
import { errorText } from "../../shell/store";
import { useShell } from "../../ui/hooks";
import type { Feature } from "../registry";
import { active, T, type Get } from "../session/common";
import { diagnostics, meshGrade, orderPaths, type PathInfo } from "../session/plan";

const FS = {
  mesh: T("Network paths", "网络路径"),
  copyDiag: T("Copy diagnostics", "复制诊断信息"),
  copied: T("Diagnostics copied", "诊断信息已复制"),
  noPaths: T("No path reports yet.", "还没有路径报告。"),
  "grade.good": T("Good connection", "连接良好"),
  "grade.fair": T("Fair connection", "连接一般"),
  "grade.poor": T("Poor connection", "连接较差"),
} satisfies Record<string, Text>;

// ---- mesh

const pathsBySession = new Map<string, PathInfo[]>();

function demoPaths(): PathInfo[] {
  const j = () => Math.round(Math.random() * 40) / 10;
  return [
    { index: 0, kind: "direct", remote: "192.0.2.41:41641", active: true, standby: false, alive: true, srttMs: 18 + j(), minRttMs: 16.2, fwdLossPct: 0.2, rtLossPct: 0.3, scoreMs: 20 },
    { index: 1, kind: "relay", remote: "198.51.100.7:3478", active: false, standby: true, alive: true, srttMs: 41 + j(), minRttMs: 38.9, fwdLossPct: 0, rtLossPct: 0.1, scoreMs: 44 },
    { index: 2, kind: "lan", remote: "[fe80::1c2b:3aff:fe4d:5e6f%en0]:41641", active: false, standby: false, alive: false, srttMs: null, minRttMs: null, fwdLossPct: null, rtLossPct: null, scoreMs: null },
  ];
}

function usePaths(shell: Shell, sid: string): PathInfo[] {
  const [paths, setPaths] = useState<PathInfo[]>(pathsBySession.get(sid) ?? []);
  useEffect(() => {
    if (!sid) return;
    if (shell.engine.source !== "engine") {
      const tick = () => { const p = demoPaths(); pathsBySession.set(sid, p); setPaths(p); };
      tick();
      const t = setInterval(tick, 2000);
      return () => clearInterval(t);
    }
    return shell.engine.onSessionPaths(sid, (p) => { pathsBySession.set(sid, p); setPaths(p); });
  }, [sid]);
  return paths;
}

function MeshChip({ get }: { get: Get }) {
  const shell = useShell(get());
  const o = active(shell);
  const paths = usePaths(shell, o?.info.sessionId ?? "");
  // The last figures of a silent link are not a good connection.
  if (!o || o.phase !== "live" || paths.length === 0) return null;
  const g = meshGrade(paths);
  return (
    <button type="button" class={`mesh-chip ${g}`} data-testid="mesh-chip" onClick={() => shell.api.openPanel("mesh.panel")}>
      {shell.t(FS[`grade.${g}`])}
    </button>
  );
}

function MeshPanel({ get }: { get: Get }) {
  const shell = useShell(get());
  const o = active(shell);
  const paths = usePaths(shell, o?.info.sessionId ?? "");
  if (!o) return null;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(diagnostics(o.info.sessionId, new Date(), paths));
      shell.toast(shell.t(FS.copied), { kind: "success" });
    } catch (e) { shell.toast(errorText(e), { kind: "error" }); }
  };
  return (
    <div class="feature" data-testid="mesh-panel">
      {paths.length === 0 ? <p class="muted">{shell.t(FS.noPaths)}</p> : (
        <ul class="paths">
          {orderPaths(paths).map((p) => (
            <li key={p.index} class={p.active ? "path active" : p.alive ? "path" : "path dead"}>
              <span>{p.active ? "●" : p.standby ? "◐" : "○"} {p.kind}</span>
              <span class="muted small">{p.remote}</span>
              <span class="small">{p.srttMs === null ? "–" : `${p.srttMs.toFixed(1)} ms`}</span>
            </li>
          ))}
        </ul>
      )}
      <button type="button" class="button small" disabled={paths.length === 0} onClick={() => void copy()}>{shell.t(FS.copyDiag)}</button>
    </div>
  );
}

// The network paths of a session: the chip over the picture and the panel.
export function meshFeature(get: Get): Feature {
  const inSession = () => active(get()) !== null;
  return {
      id: "mesh",
      overlays: [{ id: "mesh.chip", when: inSession, component: () => <MeshChip get={get} /> }],
      toolbar: [{ id: "mesh.panel", order: 150, label: FS.mesh, panel: "mesh.panel" }],
      panels: [{ id: "mesh.panel", title: FS.mesh, width: 320, component: () => <MeshPanel get={get} /> }],
    };
}
