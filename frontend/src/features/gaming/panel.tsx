import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { saveJson } from "../../base/storage";
import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useApp, useRead } from "../../ui/hooks";
import { notAvailable, Row, Toggle, Unavailable } from "../../ui/kit";
import { gamingClient } from "./client";
import { UNITS } from "../../i18n/units";
import { FPS_CAPS, GAMING_KEY, gamingProfile, readGamingPrefs, type GamingPrefs } from "./model";

export const GS = {
  gaming: T("Gaming", "游戏"),
  gameMode: T("Game mode", "游戏模式"),
  fpsCap: T("Frame-rate cap", "帧率上限"),
  tearing: T("Allow tearing", "允许撕裂"),
  syskeys: T("Send system keys", "发送系统按键"),
  pen: T("Pen and tablet", "笔和数位板"),
  profile: T("Stream profile", "流配置"),
  profileLine: T(
    "{fps} fps · {pacing} · {slices} slices · display wait {wait} µs",
    "{fps} 帧/秒 · {pacing} · {slices} 个切片 · 显示等待 {wait} 微秒",
  ),
  immediate: T("shown as soon as decoded", "解码后立即显示"),
  atVblank: T("newest frame at each refresh", "每次刷新显示最新帧"),

  measure: T("Measure", "测量"),
  liveTest: T("Controller test", "手柄测试"),
  noPads: T("No controller connected", "未连接手柄"),
  mapping: T("Controller mapping", "手柄映射"),
};

// Stores the preferences; a change of game mode or system keys tells the
// program, whose refusal is only logged (the switch stays as chosen).
export function saveGaming(api: AppApi, prev: GamingPrefs, next: GamingPrefs, then?: () => void): void {
  saveJson(api.storage, GAMING_KEY, next);
  const client = gamingClient(api);
  if ((prev.gameMode !== next.gameMode || prev.syskeys !== next.syskeys) && client) {
    client
      .setSyskeys(next.gameMode && next.syskeys)
      .catch((e: unknown) => console.warn("[gaming] system keys:", e))
      .finally(() => then?.());
  }
}

export function GamingPanel({ api }: { api: AppApi }) {
  useApp(api);
  const [prefs, setPrefs] = useState(() => readGamingPrefs(api.storage));
  const [bench, setBench] = useState<string | null>(null);
  const [pad, setPad] = useState<string | null>(null);
  const client = gamingClient(api);
  const status = useRead(client && (() => client.status()), []);
  useEffect(() => {
    if (!client) return;
    return client.onPad((p) => setPad(JSON.stringify(p)));
  }, [api.inShell]);
  const o = api.activeSession;
  // In game mode the switch shows whether the program captures system keys
  // now (a restarted program does not, whatever was stored); out of it, the
  // stored choice that game mode will use.
  // While the program takes a change (up to a few seconds), the switch shows
  // what was asked.
  const [asked, setAsked] = useState<boolean | null>(null);
  const active = status.value?.syskeys_active;
  const held = prefs.gameMode && typeof active === "boolean" ? active : prefs.syskeys;
  const syskeys = asked ?? held;
  const update = (patch: Partial<GamingPrefs>) => {
    const next = { ...prefs, ...patch };
    if (patch.syskeys !== undefined && client) setAsked(patch.syskeys);
    saveGaming(api, { ...prefs, syskeys }, next, () => void status.reload().finally(() => setAsked(null)));
    setPrefs(next);
  };
  const hostRate = o?.info.displays.find((d) => d.id === o.info.activeDisplayId)?.refreshHz || 60;
  const profile = gamingProfile(prefs.fpsCap, hostRate, 60, prefs.tearing);
  const measure = async () => {
    if (!client) return;
    try {
      const r = await client.bench();
      setBench(`p50 ${api.t(UNITS.us, { us: r.p50_us })} · p99 ${api.t(UNITS.us, { us: r.p99_us })}`);
    } catch (e) {
      api.toast(errorText(e), { kind: "error" });
    }
  };
  const pads = status.value?.pads ?? [];
  return (
    <div class="feature" data-testid="gaming-panel">
      <Unavailable inline text={notAvailable(api, status.error)} />
      <Toggle label={api.t(GS.gameMode)} checked={prefs.gameMode} onChange={(v) => update({ gameMode: v })} />
      <Row label={api.t(GS.fpsCap)}>
        <select
          value={String(prefs.fpsCap)}
          aria-label={api.t(GS.fpsCap)}
          onChange={(e) => update({ fpsCap: Number((e.target as HTMLSelectElement).value) })}
        >
          {FPS_CAPS.map((f) => (
            <option key={f} value={String(f)}>
              {f}
            </option>
          ))}
        </select>
      </Row>
      <Toggle label={api.t(GS.tearing)} checked={prefs.tearing} onChange={(v) => update({ tearing: v })} />
      <Toggle label={api.t(GS.syskeys)} checked={syskeys} onChange={(v) => update({ syskeys: v })} />
      <Toggle label={api.t(GS.pen)} checked={prefs.pen} onChange={(v) => update({ pen: v })} />
      <Row label={api.t(GS.profile)}>
        <span data-testid="gaming-profile" data-pacing={profile.pacing}>
          {api.t(GS.profileLine, {
            fps: profile.maxFps,
            pacing: api.t(profile.pacing === "immediate" ? GS.immediate : GS.atVblank),
            slices: profile.slices,
            wait: profile.displayWaitUs,
          })}
        </span>
      </Row>
      <Row label={api.t(GS.liveTest)}>
        <span class="muted small">{pad ?? (pads.length ? pads.map((p) => p.name).join(", ") : api.t(GS.noPads))}</span>
      </Row>
      <div class="feature-actions">
        <button type="button" class="button small" onClick={() => void measure()}>
          {api.t(GS.measure)}
        </button>
        <button type="button" class="button small" onClick={() => api.openPanel("gaming.mapping")}>
          {api.t(GS.mapping)}
        </button>
      </div>
      {bench && (
        <p class="muted small" data-testid="gaming-bench">
          {bench}
        </p>
      )}
    </div>
  );
}
