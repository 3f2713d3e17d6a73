import { useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useApp } from "../../ui/hooks";
import { Row, Toggle } from "../../ui/kit";
import { gamingClient } from "./client";
import { BUTTON_NAMES, DEFAULT_MAPPING, MAX_BUTTON, mappingProblem, readGamingPrefs, refusalText, type Mapping } from "./model";
import { saveGaming } from "./panel";

const MS = {
  deadzone: T("Stick dead zone", "摇杆死区"),
  threshold: T("Trigger threshold", "扳机阈值"),
  swapSticks: T("Swap the sticks", "交换摇杆"),
  swapTriggers: T("Swap the triggers", "交换扳机"),
  invertLy: T("Invert the left stick's vertical axis", "反转左摇杆纵轴"),
  invertRy: T("Invert the right stick's vertical axis", "反转右摇杆纵轴"),
  none: T("Nothing", "无"),
  save: T("Save mapping", "保存映射"),
  reset: T("Default mapping", "默认映射"),
  saved: T("Controller mapping saved", "手柄映射已保存"),
  refused: T("Mapping refused: {why}", "映射被拒绝：{why}"),
};

// The controller mapping editor (a session panel and a settings section):
// each button's target, the dead zone and trigger threshold, the swaps. A
// mapping the program refuses is shown with its reason and not kept.
export function MappingEditor({ api }: { api: AppApi }) {
  useApp(api);
  const [draft, setDraft] = useState<Mapping>(() => readGamingPrefs(api.storage).mapping);
  const [refusal, setRefusal] = useState<string | null>(null);
  const change = (patch: Partial<Mapping>) => {
    setDraft((d) => ({ ...d, ...patch }));
    setRefusal(null);
  };
  const save = async () => {
    const mapping = draft;
    const client = gamingClient(api);
    if (client) {
      try {
        await client.setMapping(mapping);
      } catch (e) {
        const why = errorText(e);
        console.warn("[gaming] mapping:", why);
        setRefusal(why);
        api.toast(api.t(MS.refused, { why }), { kind: "error" });
        return;
      }
    } else {
      const problem = mappingProblem(mapping);
      if (problem !== null) {
        setRefusal(refusalText(mapping, problem));
        return;
      }
    }
    const prev = readGamingPrefs(api.storage);
    saveGaming(api, prev, { ...prev, mapping });
    setRefusal(null);
    api.toast(api.t(MS.saved), { kind: "success" });
  };
  const fraction = (label: string, key: "stick_deadzone" | "trigger_threshold") => (
    <Row label={label}>
      <input
        type="number"
        min="0"
        max="1"
        step="0.01"
        value={draft[key]}
        aria-label={label}
        data-testid={`mapping-${key}`}
        onInput={(e) => change({ [key]: Number((e.target as HTMLInputElement).value) })}
      />
    </Row>
  );
  return (
    <div class="feature mapping" data-testid="gaming-mapping">
      <div class="mapping-grid">
        {BUTTON_NAMES.map((button, i) => (
          <Row key={button.en} label={api.t(button)}>
            <select
              value={draft.remap[i] === null || draft.remap[i] === undefined ? "" : String(draft.remap[i])}
              aria-label={api.t(button)}
              data-testid={`mapping-button-${i}`}
              onChange={(e) => {
                const v = (e.target as HTMLSelectElement).value;
                const remap = [...draft.remap];
                remap[i] = v === "" ? null : Number(v);
                change({ remap });
              }}
            >
              <option value="">{api.t(MS.none)}</option>
              {BUTTON_NAMES.slice(0, MAX_BUTTON + 1).map((n, t) => (
                <option key={n.en} value={String(t)}>
                  {api.t(n)}
                </option>
              ))}
            </select>
          </Row>
        ))}
      </div>
      {fraction(api.t(MS.deadzone), "stick_deadzone")}
      {fraction(api.t(MS.threshold), "trigger_threshold")}
      <Toggle label={api.t(MS.swapSticks)} checked={draft.swap_sticks} onChange={(v) => change({ swap_sticks: v })} />
      <Toggle label={api.t(MS.swapTriggers)} checked={draft.swap_triggers} onChange={(v) => change({ swap_triggers: v })} />
      <Toggle label={api.t(MS.invertLy)} checked={draft.invert_ly} onChange={(v) => change({ invert_ly: v })} />
      <Toggle label={api.t(MS.invertRy)} checked={draft.invert_ry} onChange={(v) => change({ invert_ry: v })} />
      {refusal && (
        <p class="danger-text small" role="alert" data-testid="mapping-refusal">
          {api.t(MS.refused, { why: refusal })}
        </p>
      )}
      <div class="feature-actions">
        <button type="button" class="button small" data-testid="mapping-save" onClick={() => void save()}>
          {api.t(MS.save)}
        </button>
        <button type="button" class="button small" onClick={() => change({ ...DEFAULT_MAPPING, remap: [...DEFAULT_MAPPING.remap] })}>
          {api.t(MS.reset)}
        </button>
      </div>
    </div>
  );
}
