import { useState } from "preact/hooks";
import { saveJson, type KeyValue } from "../../base/storage";
import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useApp } from "../../ui/hooks";
import { Row, Toggle } from "../../ui/kit";
import { UNITS } from "../../i18n/units";
import { LATENCY_KEY, readLatencyPrefs, type LatencyPrefs } from "./model";

export const LS = {
  latency: T("Latency hiding", "延迟隐藏"),
  overlay: T("Show locally drawn regions", "显示本地绘制区域"),
  enabled: T("Draw the pointer, typing and scrolling at once", "立即绘制指针、输入和滚动"),
  delay: T("Input to picture", "输入到画面"),
  noSamples: T("No samples yet: move the pointer over the picture while controlling it.", "还没有样本：控制时在画面上移动指针。"),
};

// Views that follow the switches (the overlay reads them each frame).
export function saveLatency(store: KeyValue, p: LatencyPrefs): void {
  saveJson(store, LATENCY_KEY, p);
}

export function LatencyPanel({ api }: { api: AppApi }) {
  useApp(api);
  const [p, setP] = useState(() => readLatencyPrefs(api.storage));
  const o = api.activeSession;
  const update = (patch: Partial<LatencyPrefs>) => {
    const n = { ...p, ...patch };
    setP(n);
    saveLatency(api.storage, n);
  };
  const photon = o?.photon;
  return (
    <div class="feature" data-testid="latency-panel">
      <Toggle label={api.t(LS.enabled)} checked={p.enabled} onChange={(v) => update({ enabled: v })} />
      <Toggle label={api.t(LS.overlay)} checked={p.debug} testid="latency-debug" onChange={(v) => update({ debug: v })} />
      <Row label={api.t(LS.delay)}>
        {photon ? (
          <code data-testid="latency-estimate">
            {`p50 ${api.t(UNITS.ms, { ms: photon.p50.toFixed(0) })} · p95 ${api.t(UNITS.ms, { ms: photon.p95.toFixed(0) })}`}
          </code>
        ) : (
          <span class="muted small">{api.t(LS.noSamples)}</span>
        )}
      </Row>
    </div>
  );
}
