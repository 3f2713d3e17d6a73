import { useState } from "preact/hooks";
import { saveJson } from "../../base/storage";
import type { AppApi } from "../../shell/appapi";
import { useApp } from "../../ui/hooks";
import { Row, Toggle } from "../../ui/kit";
import { DISPLAYS_KEY, readDisplayPrefs, type Resolution } from "./model";
import { DS } from "./panel";

const RESOLUTIONS: readonly Resolution[] = ["matchWindow", "native", "points", "custom"];

// Settings › Displays: how a session starts and what it asks the host for.
export function DisplaySettings({ api }: { api: AppApi }) {
  useApp(api);
  const [p, setP] = useState(() => readDisplayPrefs(api.storage));
  const update = (patch: Partial<typeof p>) => {
    const n = { ...p, ...patch };
    setP(n);
    saveJson(api.storage, DISPLAYS_KEY, n);
  };
  return (
    <div class="feature">
      <Row label={api.t(DS.startOn)}>
        <select
          aria-label={api.t(DS.startOn)}
          value={p.startOn}
          onChange={(e) => update({ startOn: (e.target as HTMLSelectElement).value as typeof p.startOn })}
        >
          <option value="main">{api.t(DS.mainDisplay)}</option>
          <option value="all">{api.t(DS.allDisplays)}</option>
        </select>
      </Row>
      <Row label={api.t(DS.resolution)}>
        <select
          aria-label={api.t(DS.resolution)}
          value={p.resolution}
          onChange={(e) => update({ resolution: (e.target as HTMLSelectElement).value as typeof p.resolution })}
        >
          {RESOLUTIONS.map((r) => (
            <option key={r} value={r}>
              {api.t(DS[`resolution.${r}`])}
            </option>
          ))}
        </select>
      </Row>
      <Toggle label={api.t(DS.follow)} checked={p.follow} onChange={(v) => update({ follow: v })} />
      <Toggle label={api.t(DS.privacy)} checked={p.privacyOnConnect} onChange={(v) => update({ privacyOnConnect: v })} />
    </div>
  );
}
