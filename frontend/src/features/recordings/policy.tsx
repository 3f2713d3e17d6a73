import { useId, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { readDeviceId } from "../../engine/facade";
import type { Text } from "../../i18n/i18n";
import { STRINGS } from "../../i18n/strings";
import type { AppApi } from "../../shell/appapi";
import { useRead } from "../../ui/hooks";
import { ErrorLine, isUnavailable, Unavailable } from "../../ui/kit";
import { recordingsClient } from "./client";

export const POLICY_TEXTS = {
  desktop: { en: "This section needs the desktop app.", zh: "此部分需要桌面应用。" },
  recordAuto: { en: "Record sessions automatically", zh: "自动录制会话" },
  off: { en: "Off", zh: "关闭" },
  always: { en: "Always", zh: "始终" },
  ask: { en: "Ask", zh: "询问" },
  requireIncoming: { en: "Require recording for incoming sessions", zh: "传入会话必须录制" },
  includeAudio: { en: "Record sound", zh: "录制声音" },
  quota: { en: "Space for recordings (GiB)", zh: "录制可用空间（GiB）" },
  retention: { en: "Keep compliance recordings for (days)", zh: "合规录制保留天数" },
  devices: { en: "Per-device rules", zh: "按设备规则" },
  noDevices: { en: "Every device follows the rule above.", zh: "所有设备都遵循上面的规则。" },
  deviceId: { en: "Device ID", zh: "设备 ID" },
  setRule: { en: "Set rule", zh: "设置规则" },
  ruleMode: { en: "Recording for this device", zh: "此设备的录制方式" },
  ruleFor: { en: "Recording for {id}", zh: "{id} 的录制方式" },
  clearRule: { en: "Remove", zh: "移除" },
  needId: { en: "Enter the device ID.", zh: "请输入设备 ID。" },
} satisfies Record<string, Text>;

export type RecordingMode = "off" | "always" | "ask";
export interface DeviceRule {
  deviceId: string;
  mode: RecordingMode;
}
export interface RecordingPolicy {
  auto: RecordingMode;
  devices: DeviceRule[];
  hostMandatory: boolean;
  quotaBytes: number;
  mandatoryRetentionDays: number;
  includeAudio: boolean;
  [k: string]: unknown;
}

const MODES: RecordingMode[] = ["off", "always", "ask"];
const GIB = 1024 ** 3;

// Settings › Record sessions automatically: the whole recording policy.
export function RecordingPolicySettings({ api }: { api: AppApi }) {
  const t = api.t;
  const client = recordingsClient(api);
  const { value, error, reload } = useRead(client && (() => client.policy()), [api.bridge]);
  const [failure, setFailure] = useState<string | null>(null);
  // The typed device ID was refused: its field says so too.
  const [badId, setBadId] = useState(false);
  const failureId = useId();
  const [deviceId, setDeviceId] = useState("");
  const [mode, setMode] = useState<RecordingMode>("always");
  if (!client) return <p class="muted">{t(POLICY_TEXTS.desktop)}</p>;
  if (isUnavailable(error) && !value) return <Unavailable text={error!} />;
  const act = async (op: () => Promise<unknown>) => {
    try {
      await op();
      setFailure(null);
      await reload();
    } catch (e) {
      setFailure(errorText(e));
    }
  };
  const save = (patch: Partial<RecordingPolicy>) => act(() => client.setPolicy({ ...value, ...patch } as RecordingPolicy));
  const setRule = (id: string, m: RecordingMode | null) => act(() => client.setDeviceMode(id, m));
  const numberField = (label: Text, name: string, shown: number | undefined, onValue: (v: number) => void) => (
    <label class="field">
      <span>{t(label)}</span>
      <input
        type="number"
        name={name}
        min={0}
        value={shown ?? ""}
        disabled={!value}
        onChange={(e) => {
          const v = Number((e.target as HTMLInputElement).value);
          if (Number.isFinite(v) && v >= 0) onValue(v);
        }}
      />
    </label>
  );
  return (
    <div class="recording-policy">
      <div class="segmented" role="radiogroup" aria-label={t(POLICY_TEXTS.recordAuto)}>
        {MODES.map((m) => (
          <button
            type="button"
            role="radio"
            key={m}
            aria-checked={value?.auto === m}
            disabled={!value}
            class={value?.auto === m ? "seg active" : "seg"}
            onClick={() => void save({ auto: m })}
          >
            {t(POLICY_TEXTS[m])}
          </button>
        ))}
      </div>
      <label class="row">
        <input
          type="checkbox"
          name="hostMandatory"
          checked={!!value?.hostMandatory}
          disabled={!value}
          onChange={(e) => void save({ hostMandatory: (e.target as HTMLInputElement).checked })}
        />
        {t(POLICY_TEXTS.requireIncoming)}
      </label>
      <label class="row">
        <input
          type="checkbox"
          name="includeAudio"
          checked={value?.includeAudio ?? true}
          disabled={!value}
          onChange={(e) => void save({ includeAudio: (e.target as HTMLInputElement).checked })}
        />
        {t(POLICY_TEXTS.includeAudio)}
      </label>
      <div class="row">
        {numberField(
          POLICY_TEXTS.quota,
          "quotaGiB",
          value ? Math.round((value.quotaBytes / GIB) * 10) / 10 : undefined,
          (v) => void save({ quotaBytes: Math.round(v * GIB) }),
        )}
        {numberField(
          POLICY_TEXTS.retention,
          "retentionDays",
          value?.mandatoryRetentionDays,
          (v) => void save({ mandatoryRetentionDays: Math.min(4294967295, Math.floor(v)) }),
        )}
      </div>
      <p class="muted">{t(POLICY_TEXTS.devices)}</p>
      {value &&
        (value.devices.length === 0 ? (
          <p class="muted small">{t(POLICY_TEXTS.noDevices)}</p>
        ) : (
          <ul class="list policy-rules" data-testid="device-rules">
            {value.devices.map((r, i) => (
              <li key={`${r.deviceId}-${i}`} data-device={r.deviceId}>
                <span class="mono">{r.deviceId}</span>
                <select
                  aria-label={t(POLICY_TEXTS.ruleFor, { id: r.deviceId })}
                  value={r.mode}
                  onChange={(e) => void setRule(r.deviceId, (e.target as HTMLSelectElement).value as RecordingMode)}
                >
                  {MODES.map((m) => (
                    <option key={m} value={m}>
                      {t(POLICY_TEXTS[m])}
                    </option>
                  ))}
                </select>
                <button type="button" class="button small" onClick={() => void setRule(r.deviceId, null)}>
                  {t(POLICY_TEXTS.clearRule)}
                </button>
              </li>
            ))}
          </ul>
        ))}
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          const id = deviceId.trim() ? readDeviceId(deviceId) : null;
          if (id === null) {
            setBadId(true);
            return setFailure(t(deviceId.trim() ? STRINGS["home.badId"] : POLICY_TEXTS.needId));
          }
          void setRule(id, mode).then(() => setDeviceId(""));
        }}
      >
        <input
          name="rule-device"
          aria-label={t(POLICY_TEXTS.deviceId)}
          aria-invalid={badId}
          aria-describedby={badId ? failureId : undefined}
          placeholder={t(POLICY_TEXTS.deviceId)}
          value={deviceId}
          onInput={(e) => {
            setDeviceId((e.target as HTMLInputElement).value);
            setBadId(false);
          }}
        />
        <select
          name="rule-mode"
          aria-label={t(POLICY_TEXTS.ruleMode)}
          value={mode}
          onChange={(e) => setMode((e.target as HTMLSelectElement).value as RecordingMode)}
        >
          {MODES.map((m) => (
            <option key={m} value={m}>
              {t(POLICY_TEXTS[m])}
            </option>
          ))}
        </select>
        <button type="submit" class="button small" disabled={!value}>
          {t(POLICY_TEXTS.setRule)}
        </button>
      </form>
      <ErrorLine text={failure ?? error} id={failureId} />
    </div>
  );
}
