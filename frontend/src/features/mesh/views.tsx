import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { createStore } from "../../base/store";
import { T, type Text } from "../../i18n/i18n";
import { UNITS } from "../../i18n/units";
import { SS } from "../../session/strings";
import type { AppApi } from "../../shell/appapi";
import { pictureState } from "../../shell/sessions";
import { useApp, useNow } from "../../ui/hooks";
import { diagnostics, meshGrade, orderPaths, type PathInfo } from "./model";

export const MESH_TEXTS = {
  mesh: T("Network paths", "网络路径"),
  copyDiag: T("Copy diagnostics", "复制诊断信息"),
  copied: T("Diagnostics copied", "诊断信息已复制"),
  noPaths: T("No path reports yet.", "还没有路径报告。"),
  "grade.good": T("Good connection", "连接良好"),
  "grade.fair": T("Fair connection", "连接一般"),
  "grade.poor": T("Poor connection", "连接较差"),
} satisfies Record<string, Text>;

// The kinds of path the program reports (and the demo's local network).
const KIND_TEXTS: Record<string, Text> = {
  direct: T("direct", "直连"),
  relay: T("relay", "中继"),
  lan: T("local network", "局域网"),
};

// The last paths of each session, for the chip and the panel alike.
const pathsBySession = createStore<Record<string, PathInfo[]>>({});

function demoPaths(): PathInfo[] {
  const j = () => Math.round(Math.random() * 40) / 10;
  return [
    {
      index: 0,
      kind: "direct",
      remote: "192.0.2.41:41641",
      active: true,
      standby: false,
      alive: true,
      srttMs: 18 + j(),
      minRttMs: 16.2,
      fwdLossPct: 0.2,
      rtLossPct: 0.3,
      scoreMs: 20,
    },
    {
      index: 1,
      kind: "relay",
      remote: "198.51.100.7:3478",
      active: false,
      standby: true,
      alive: true,
      srttMs: 41 + j(),
      minRttMs: 38.9,
      fwdLossPct: 0,
      rtLossPct: 0.1,
      scoreMs: 44,
    },
    {
      index: 2,
      kind: "lan",
      remote: "[fe80::1c2b:3aff:fe4d:5e6f%en0]:41641",
      active: false,
      standby: false,
      alive: false,
      srttMs: null,
      minRttMs: null,
      fwdLossPct: null,
      rtLossPct: null,
      scoreMs: null,
    },
  ];
}

function usePaths(api: AppApi, sid: string): PathInfo[] {
  const [paths, setPaths] = useState<PathInfo[]>(pathsBySession.get()[sid] ?? []);
  useEffect(() => {
    const engine = api.engine;
    if (!sid || !engine) return;
    const show = (p: PathInfo[]) => {
      pathsBySession.set((all) => ({ ...all, [sid]: p }));
      setPaths(p);
    };
    if (engine.source !== "engine") {
      const tick = () => show(demoPaths());
      tick();
      const t = setInterval(tick, 2000);
      return () => clearInterval(t);
    }
    return engine.onSessionPaths(sid, show);
  }, [sid]);
  return paths;
}

export function MeshChip({ api }: { api: AppApi }) {
  useApp(api);
  const o = api.activeSession;
  const paths = usePaths(api, o?.info.sessionId ?? "");
  // Drawn again every second: a figure left unrenewed goes stale.
  useNow(1000);
  if (!o || o.phase !== "live") return null;
  // However good the link, a picture that falls behind is not a good
  // connection, nor one whose reader has gone quiet while frames still come.
  if (pictureState(o, Date.now()).kind === "behind")
    return (
      <button type="button" class="mesh-chip poor" data-testid="mesh-chip" onClick={() => api.openPanel("mesh.panel")}>
        {api.t(SS.pictureBehind)}
      </button>
    );
  // The last figures of a silent link are not a good connection.
  if (paths.length === 0) return null;
  const g = meshGrade(paths);
  return (
    <button type="button" class={`mesh-chip ${g}`} data-testid="mesh-chip" onClick={() => api.openPanel("mesh.panel")}>
      {api.t(MESH_TEXTS[`grade.${g}`])}
    </button>
  );
}

export function MeshPanel({ api }: { api: AppApi }) {
  useApp(api);
  const o = api.activeSession;
  const paths = usePaths(api, o?.info.sessionId ?? "");
  if (!o) return null;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(diagnostics(o.info.sessionId, new Date(), paths));
      api.toast(api.t(MESH_TEXTS.copied), { kind: "success" });
    } catch (e) {
      api.toast(errorText(e), { kind: "error" });
    }
  };
  return (
    <div class="feature" data-testid="mesh-panel">
      {paths.length === 0 ? (
        <p class="muted">{api.t(MESH_TEXTS.noPaths)}</p>
      ) : (
        <ul class="paths">
          {orderPaths(paths).map((p) => (
            <li key={p.index} class={p.active ? "path active" : p.alive ? "path" : "path dead"}>
              <span>
                {p.active ? "●" : p.standby ? "◐" : "○"} {KIND_TEXTS[p.kind] ? api.t(KIND_TEXTS[p.kind]!) : p.kind}
              </span>
              <span class="muted small">{p.remote}</span>
              <span class="small">{p.srttMs === null ? "–" : api.t(UNITS.ms, { ms: p.srttMs.toFixed(1) })}</span>
            </li>
          ))}
        </ul>
      )}
      <button type="button" class="button small" disabled={paths.length === 0} onClick={() => void copy()}>
        {api.t(MESH_TEXTS.copyDiag)}
      </button>
    </div>
  );
}
