import { useEffect, useState } from "preact/hooks";
import type { KeyValue } from "../../shell/store";
import { errorText } from "../../shell/store";
import { useShell } from "../../ui/hooks";
import { active, Row, saveJson, T, Toggle, Unavailable, useRead, type Get } from "../session/common";
import { GamingClient } from "./client";
import { FPS_CAPS, GAMING_KEY, gamingProfile, readGamingPrefs, type GamingPrefs } from "./model";

export const GS = {
  gaming: T("Gaming", "游戏"),
  gameMode: T("Game mode", "游戏模式"),
  fpsCap: T("Frame-rate cap", "帧率上限"),
  tearing: T("Allow tearing", "允许撕裂"),
  syskeys: T("Send system keys", "发送系统按键"),
  pen: T("Pen and tablet", "笔和数位板"),
  profile: T("Stream profile", "流配置"),
  measure: T("Measure", "测量"),
  liveTest: T("Controller test", "手柄测试"),
  noPads: T("No controller connected", "未连接手柄"),
  mapping: T("Controller mapping", "手柄映射"),
};

// Stores the preferences; a change of game mode or system keys tells the
// program, whose refusal is only logged (the switch stays as chosen).
export function saveGaming(get: Get, store: KeyValue, prev: GamingPrefs, next: GamingPrefs): void {
  saveJson(store, GAMING_KEY, next);
  const shell = get();
  if ((prev.gameMode !== next.gameMode || prev.syskeys !== next.syskeys) && shell.inShell && shell.bridge) {
    new GamingClient(shell.bridge).setSyskeys(next.gameMode && next.syskeys).catch((e: unknown) => console.warn("[gaming] system keys:", e));
  }
}

export function GamingPanel({ get, store }: { get: Get; store: KeyValue }) {
  const shell = useShell(get());
  const [prefs, setPrefs] = useState(() => readGamingPrefs(store));
  const [bench, setBench] = useState<string | null>(null);
  const [pad, setPad] = useState<string | null>(null);
  const status = useRead<{ pads?: { pad: number; name: string }[] }>(shell, "gaming_status", {}, []);
  useEffect(() => {
    if (!shell.inShell || !shell.bridge) return;
    return new GamingClient(shell.bridge).onPad((p) => setPad(JSON.stringify(p)));
  }, [shell.inShell]);
  const o = active(shell);
  const update = (patch: Partial<GamingPrefs>) => {
    const next = { ...prefs, ...patch };
    saveGaming(get, store, prefs, next);
    setPrefs(next);
  };
  const hostRate = o?.info.displays.find((d) => d.id === o.info.activeDisplayId)?.refreshHz || 60;
  const profile = gamingProfile(prefs.fpsCap, hostRate, 60, prefs.tearing);
  const measure = async () => {
    if (!shell.inShell || !shell.bridge) return;
    try {
      const r = await new GamingClient(shell.bridge).bench();
      setBench(`p50 ${r.p50_us} µs · p99 ${r.p99_us} µs`);
    } catch (e) { shell.toast(errorText(e), { kind: "error" }); }
  };
  const pads = status.value?.pads ?? [];
  return (
    <div class="feature" data-testid="gaming-panel">
      <Unavailable shell={shell} error={status.error} />
      <Toggle label={shell.t(GS.gameMode)} checked={prefs.gameMode} onChange={(v) => update({ gameMode: v })} />
      <Row label={shell.t(GS.fpsCap)}>
        <select value={String(prefs.fpsCap)} aria-label={shell.t(GS.fpsCap)} onChange={(e) => update({ fpsCap: Number((e.target as HTMLSelectElement).value) })}>
          {FPS_CAPS.map((f) => <option key={f} value={String(f)}>{f}</option>)}
        </select>
      </Row>
      <Toggle label={shell.t(GS.tearing)} checked={prefs.tearing} onChange={(v) => update({ tearing: v })} />
      <Toggle label={shell.t(GS.syskeys)} checked={prefs.syskeys} onChange={(v) => update({ syskeys: v })} />
      <Toggle label={shell.t(GS.pen)} checked={prefs.pen} onChange={(v) => update({ pen: v })} />
      <Row label={shell.t(GS.profile)}>
        <code data-testid="gaming-profile">{`${profile.maxFps} fps · ${profile.pacing} · ${profile.slices} slices · wait ${profile.displayWaitUs} µs`}</code>
      </Row>
      <Row label={shell.t(GS.liveTest)}>
        <span class="muted small">{pad ?? (pads.length ? pads.map((p) => p.name).join(", ") : shell.t(GS.noPads))}</span>
      </Row>
      <div class="feature-actions">
        <button type="button" class="button small" onClick={() => void measure()}>{shell.t(GS.measure)}</button>
        <button type="button" class="button small" onClick={() => shell.api.openPanel("gaming.mapping")}>{shell.t(GS.mapping)}</button>
      </div>
      {bench && <p class="muted small" data-testid="gaming-bench">{bench}</p>}
    </div>
  );
}
