import { useState } from "preact/hooks";
import type { KeyValue } from "../../shell/store";
import { useShell } from "../../ui/hooks";
import { Row, saveJson, Toggle, type Get } from "../session/common";
import { DISPLAYS_KEY, readDisplayPrefs, type Resolution } from "../session/plan";
import { DS } from "./panel";

const RESOLUTIONS: readonly Resolution[] = ["matchWindow", "native", "points", "custom"];

// Settings › Displays: how a session starts and what it asks the host for.
export function DisplaySettings({ store, get }: { store: KeyValue; get: Get }) {
  const shell = useShell(get());
  const [p, setP] = useState(() => readDisplayPrefs(store));
  const update = (patch: Partial<typeof p>) => { const n = { ...p, ...patch }; setP(n); saveJson(store, DISPLAYS_KEY, n); };
  return (
    <div class="feature">
      <Row label={shell.t(DS.startOn)}>
        <select value={p.startOn} onChange={(e) => update({ startOn: (e.target as HTMLSelectElement).value as typeof p.startOn })}>
          <option value="main">{shell.t(DS.mainDisplay)}</option><option value="all">{shell.t(DS.allDisplays)}</option>
        </select>
      </Row>
      <Row label={shell.t(DS.resolution)}>
        <select value={p.resolution} onChange={(e) => update({ resolution: (e.target as HTMLSelectElement).value as typeof p.resolution })}>
          {RESOLUTIONS.map((r) => <option key={r} value={r}>{shell.t(DS[`resolution.${r}`])}</option>)}
        </select>
      </Row>
      <Toggle label={shell.t(DS.follow)} checked={p.follow} onChange={(v) => update({ follow: v })} />
      <Toggle label={shell.t(DS.privacy)} checked={p.privacyOnConnect} onChange={(v) => update({ privacyOnConnect: v })} />
    </div>
  );
}
