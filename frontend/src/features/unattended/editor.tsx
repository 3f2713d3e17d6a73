import { useEffect, useId, useRef, useState } from "preact/hooks";
import { readDeviceId } from "../../engine/facade";
import { translate, type Locale, type Text } from "../../i18n/i18n";
import { STRINGS } from "../../i18n/strings";
import { checkedDeviceIds, DAY_NAMES, fieldProblems, scheduleText } from "./model";
import { fullConfig, isHexKey, minutesOf, type FullConfig, type Schedule, type UnattendedConfig } from "./client";
import "./unattended.css";
import { dateText } from "../../i18n/dates";

export const EDITOR_TEXTS = {
  general: { en: "Access", zh: "访问" },
  startAtBoot: { en: "Start the host service with the computer", zh: "随电脑启动主机服务" },
  approval: { en: "Approval", zh: "批准方式" },
  passwordOnly: { en: "Device password is enough", zh: "仅需设备密码" },
  passwordAndPhone: { en: "Password and a phone approver", zh: "密码加手机批准" },
  trustedOnly: { en: "Only trusted devices may use the password", zh: "仅受信任设备可使用密码" },
  schedules: { en: "When unattended access is allowed", zh: "允许无人值守访问的时间" },
  always: { en: "At any time (no schedule).", zh: "任何时间（无时间表）。" },
  from: { en: "From", zh: "从" },
  to: { en: "to", zh: "到" },
  wholeDay: { en: "Same start and end: the whole day.", zh: "开始与结束相同：全天。" },
  addSchedule: { en: "Add time window", zh: "添加时间段" },
  badSchedule: { en: "Pick at least one day and both times.", zh: "请至少选择一天，并填写两个时间。" },
  trusted: { en: "Trusted devices", zh: "受信任设备" },
  noTrusted: { en: "No trusted device.", zh: "没有受信任设备。" },
  deviceId: { en: "Device ID", zh: "设备 ID" },
  name: { en: "Name", zh: "名称" },
  autoAccept: { en: "Admit without asking", zh: "无需询问即可接入" },
  added: { en: "added {date}", zh: "添加于 {date}" },
  add: { en: "Add", zh: "添加" },
  remove: { en: "Remove", zh: "移除" },
  needId: { en: "Enter the device ID.", zh: "请输入设备 ID。" },
  blocked: { en: "Blocked devices", zh: "已阻止的设备" },
  noBlocked: { en: "No blocked device.", zh: "没有已阻止的设备。" },
  prompt: { en: "Consent prompt", zh: "同意提示" },
  autoAcceptTrusted: { en: "Trusted devices marked “admit without asking” skip the prompt", zh: "标记为“无需询问”的受信任设备跳过提示" },
  denyUnknown: { en: "Refuse unknown devices that bring no password", zh: "拒绝未提供密码的未知设备" },
  timeoutS: { en: "Seconds to answer", zh: "回答时限（秒）" },
  onTimeout: { en: "When nobody answers", zh: "无人回答时" },
  deny: { en: "Refuse", zh: "拒绝" },
  accept: { en: "Accept", zh: "接受" },
  idle: { en: "Idle sessions", zh: "空闲会话" },
  lockAfterMin: { en: "Lock the computer after idle minutes (0: never)", zh: "空闲多少分钟后锁定电脑（0：从不）" },
  disconnectAfterMin: { en: "End the session after idle minutes", zh: "空闲多少分钟后结束会话" },
  lockOnDisconnect: { en: "Lock the computer when the session ends", zh: "会话结束时锁定电脑" },
  approvers: { en: "Phone approvers", zh: "手机批准人" },
  noApprovers: { en: "No phone approver.", zh: "没有手机批准人。" },
  publicKey: { en: "Public key (hex)", zh: "公钥（十六进制）" },
  badKey: { en: "The public key must be hexadecimal digits.", zh: "公钥必须是十六进制数字。" },
  // What this build does with the settings, said where they are offered.
  limits: {
    en: "Viewers cannot connect with the device password yet: they connect with the one-time code shown on this computer. Of these settings only blocked devices apply to them; the time windows, trusted devices, approval and prompt rules apply to device-password connections only.",
    zh: "查看方暂时还不能用设备密码连接：他们使用本机显示的一次性验证码连接。以下设置中只有“已阻止的设备”对他们生效；时间段、受信任设备、批准方式和提示规则只对设备密码连接生效。",
  },
  noPhoneChannel: {
    en: "No phone can approve yet: with “Password and a phone approver”, every password connection is refused.",
    zh: "暂时还没有手机可以批准：选择“密码加手机批准”时，所有密码连接都会被拒绝。",
  },
  blockedWins: {
    en: "Also blocked: a blocked device is always refused, trusted or not.",
    zh: "也在阻止列表中：已阻止的设备总是被拒绝，无论是否受信任。",
  },
  alsoTrusted: {
    en: "Also trusted: blocking wins, so this device is refused.",
    zh: "也是受信任设备：阻止优先，此设备会被拒绝。",
  },
  save: { en: "Save configuration", zh: "保存配置" },
  revert: { en: "Revert", zh: "还原" },
  saved: { en: "Configuration saved.", zh: "配置已保存。" },
} satisfies Record<string, Text>;

type Props = {
  locale: Locale;
  config: UnattendedConfig;
  // Null once saved, or why the program refused it.
  onSave: (config: UnattendedConfig) => Promise<string | null>;
};

// A refusal of one entry, shown in its row.
function EntryProblem({ text, id }: { text: string | undefined; id?: string }) {
  return text ? (
    <p class="form-error entry-problem" role="alert" id={id} data-entry-problem>
      {text}
    </p>
  ) : null;
}

// A device both trusted and blocked is kept as it was set, and said: the
// block wins.
function BlockWins({ text }: { text: string | null }) {
  return text ? (
    <p class="entry-note small" data-testid="blocked-wins">
      {text}
    </p>
  ) : null;
}

// Every field of the unattended-access configuration, edited as a draft and
// saved whole; the host reads it again for the next connection.
export function ConfigEditor({ locale, config, onSave }: Props) {
  const t = translate(locale);
  const [draft, setDraft] = useState(() => fullConfig(config));
  const [refused, setRefused] = useState<{ fields: Record<string, string>; rest: string } | null>(null);
  const [saved, setSaved] = useState(false);
  const form = useRef<HTMLFormElement>(null);
  useEffect(() => {
    setDraft(fullConfig(config));
  }, [config]);
  // A refusal shows beside its entry, which may be out of view.
  useEffect(() => {
    if (refused) form.current?.querySelector("[data-entry-problem], [data-save-problem]")?.scrollIntoView({ block: "center" });
  }, [refused]);
  const edit = (patch: Partial<FullConfig>) => {
    setDraft({ ...draft, ...patch });
    setSaved(false);
    // Entries may have moved: what was refused is for the program to say again.
    setRefused(null);
  };
  const changed = JSON.stringify(draft) !== JSON.stringify(fullConfig(config));
  const check = (label: Text, on: boolean, set: (v: boolean) => void, name: string) => (
    <label class="row">
      <input type="checkbox" name={name} checked={on} onChange={(e) => set((e.target as HTMLInputElement).checked)} />
      {t(label)}
    </label>
  );
  const num = (label: Text, value: number, set: (v: number) => void, name: string, min = 0) => (
    <label class="field">
      <span>{t(label)}</span>
      <input
        type="number"
        name={name}
        min={min}
        max={4294967295}
        value={value}
        onInput={(e) => {
          const v = Math.floor(Number((e.target as HTMLInputElement).value));
          if (Number.isFinite(v) && v >= min) set(v);
        }}
      />
    </label>
  );

  return (
    <form
      class="unattended-editor"
      data-testid="unattended-editor"
      ref={form}
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        setRefused(null);
        const { config: checked, problems } = checkedDeviceIds(draft, t(STRINGS["home.badId"]));
        if (Object.keys(problems).length > 0) {
          setSaved(false);
          setRefused({ fields: problems, rest: "" });
          return;
        }
        void onSave(checked).then((error) => {
          setSaved(error === null);
          setRefused(error === null ? null : fieldProblems(error));
        });
      }}
    >
      <p class="muted small unattended-limits" role="note" data-testid="unattended-limits">
        {t(EDITOR_TEXTS.limits)}
      </p>
      <fieldset>
        <legend>{t(EDITOR_TEXTS.general)}</legend>
        {check(EDITOR_TEXTS.startAtBoot, draft.startAtBoot, (v) => edit({ startAtBoot: v }), "startAtBoot")}
        <label class="field">
          <span>{t(EDITOR_TEXTS.approval)}</span>
          <select
            name="approval"
            value={draft.approval}
            onChange={(e) => edit({ approval: (e.target as HTMLSelectElement).value as FullConfig["approval"] })}
          >
            <option value="passwordOnly">{t(EDITOR_TEXTS.passwordOnly)}</option>
            <option value="passwordAndPhone">{t(EDITOR_TEXTS.passwordAndPhone)}</option>
          </select>
        </label>
        <p class="muted small" data-testid="no-phone-channel">
          {t(EDITOR_TEXTS.noPhoneChannel)}
        </p>
        {check(EDITOR_TEXTS.trustedOnly, draft.trustedOnly, (v) => edit({ trustedOnly: v }), "trustedOnly")}
      </fieldset>

      <fieldset data-testid="schedules">
        <legend>{t(EDITOR_TEXTS.schedules)}</legend>
        {draft.schedules.length === 0 ? (
          <p class="muted">{t(EDITOR_TEXTS.always)}</p>
        ) : (
          <ul class="list plain">
            {draft.schedules.map((s, i) => (
              <li key={i} class="row spread" data-schedule={i}>
                <span>{scheduleText(s, locale)}</span>
                <button type="button" class="button small" onClick={() => edit({ schedules: draft.schedules.filter((_, j) => j !== i) })}>
                  {t(EDITOR_TEXTS.remove)}
                </button>
              </li>
            ))}
          </ul>
        )}
        <ScheduleForm t={t} locale={locale} onAdd={(s) => edit({ schedules: [...draft.schedules, s] })} />
      </fieldset>

      <fieldset data-testid="trusted">
        <legend>{t(EDITOR_TEXTS.trusted)}</legend>
        {draft.trusted.length === 0 ? (
          <p class="muted">{t(EDITOR_TEXTS.noTrusted)}</p>
        ) : (
          <ul class="list plain">
            {draft.trusted.map((d, i) => (
              <li key={i} class="row spread wrap" data-device={d.deviceId}>
                <span>
                  <span class="row-title">{d.name || d.deviceId}</span> <span class="mono muted">{d.deviceId}</span>{" "}
                  <span class="muted small">{t(EDITOR_TEXTS.added, { date: dateText(d.addedMs, locale) })}</span>
                </span>
                <label class="row small">
                  <input
                    type="checkbox"
                    checked={d.autoAccept}
                    onChange={(e) =>
                      edit({
                        trusted: draft.trusted.map((x, j) => (j === i ? { ...x, autoAccept: (e.target as HTMLInputElement).checked } : x)),
                      })
                    }
                  />
                  {t(EDITOR_TEXTS.autoAccept)}
                </label>
                <button type="button" class="button small" onClick={() => edit({ trusted: draft.trusted.filter((_, j) => j !== i) })}>
                  {t(EDITOR_TEXTS.remove)}
                </button>
                <BlockWins text={draft.blocked.includes(d.deviceId) ? t(EDITOR_TEXTS.blockedWins) : null} />
                <EntryProblem text={refused?.fields[`trusted[${i}]`]} />
              </li>
            ))}
          </ul>
        )}
        <AddRow
          t={t}
          fields={[
            { key: "deviceId", label: EDITOR_TEXTS.deviceId },
            { key: "name", label: EDITOR_TEXTS.name },
          ]}
          flag={EDITOR_TEXTS.autoAccept}
          name="trusted"
          onAdd={(v, flag) => {
            const { id, problem } = typedDeviceId(t, v.deviceId);
            if (id === null) return { field: "deviceId", text: problem };
            edit({
              trusted: [
                ...draft.trusted.filter((d) => d.deviceId !== id),
                { deviceId: id, name: (v.name ?? "").trim(), addedMs: Date.now(), autoAccept: flag },
              ],
            });
            return null;
          }}
        />
      </fieldset>

      <fieldset data-testid="blocked">
        <legend>{t(EDITOR_TEXTS.blocked)}</legend>
        {draft.blocked.length === 0 ? (
          <p class="muted">{t(EDITOR_TEXTS.noBlocked)}</p>
        ) : (
          <ul class="list plain">
            {draft.blocked.map((id, i) => (
              <li key={i} class="row spread wrap" data-device={id}>
                <span class="mono">{id}</span>
                <button type="button" class="button small" onClick={() => edit({ blocked: draft.blocked.filter((_, j) => j !== i) })}>
                  {t(EDITOR_TEXTS.remove)}
                </button>
                <BlockWins text={draft.trusted.some((d) => d.deviceId === id) ? t(EDITOR_TEXTS.alsoTrusted) : null} />
                <EntryProblem text={refused?.fields[`blocked[${i}]`]} />
              </li>
            ))}
          </ul>
        )}
        <AddRow
          t={t}
          fields={[{ key: "deviceId", label: EDITOR_TEXTS.deviceId }]}
          name="blocked"
          onAdd={(v) => {
            const { id, problem } = typedDeviceId(t, v.deviceId);
            if (id === null) return { field: "deviceId", text: problem };
            if (!draft.blocked.includes(id)) edit({ blocked: [...draft.blocked, id] });
            return null;
          }}
        />
      </fieldset>

      <fieldset>
        <legend>{t(EDITOR_TEXTS.prompt)}</legend>
        {check(
          EDITOR_TEXTS.autoAcceptTrusted,
          draft.prompt.autoAcceptTrusted,
          (v) => edit({ prompt: { ...draft.prompt, autoAcceptTrusted: v } }),
          "autoAcceptTrusted",
        )}
        {check(
          EDITOR_TEXTS.denyUnknown,
          draft.prompt.denyUnknown,
          (v) => edit({ prompt: { ...draft.prompt, denyUnknown: v } }),
          "denyUnknown",
        )}
        <div class="row">
          {num(EDITOR_TEXTS.timeoutS, draft.prompt.timeoutS, (v) => edit({ prompt: { ...draft.prompt, timeoutS: v } }), "timeoutS", 1)}
          <label class="field">
            <span>{t(EDITOR_TEXTS.onTimeout)}</span>
            <select
              name="onTimeout"
              value={draft.prompt.onTimeout}
              onChange={(e) => edit({ prompt: { ...draft.prompt, onTimeout: (e.target as HTMLSelectElement).value as "deny" | "accept" } })}
            >
              <option value="deny">{t(EDITOR_TEXTS.deny)}</option>
              <option value="accept">{t(EDITOR_TEXTS.accept)}</option>
            </select>
          </label>
        </div>
      </fieldset>

      <fieldset>
        <legend>{t(EDITOR_TEXTS.idle)}</legend>
        <div class="row">
          {num(
            EDITOR_TEXTS.lockAfterMin,
            draft.idle.lockAfterMin,
            (v) => edit({ idle: { ...draft.idle, lockAfterMin: v } }),
            "lockAfterMin",
          )}
          {num(
            EDITOR_TEXTS.disconnectAfterMin,
            draft.idle.disconnectAfterMin,
            (v) => edit({ idle: { ...draft.idle, disconnectAfterMin: v } }),
            "disconnectAfterMin",
          )}
        </div>
        {check(
          EDITOR_TEXTS.lockOnDisconnect,
          draft.idle.lockOnDisconnect,
          (v) => edit({ idle: { ...draft.idle, lockOnDisconnect: v } }),
          "lockOnDisconnect",
        )}
      </fieldset>

      <fieldset data-testid="approvers">
        <legend>{t(EDITOR_TEXTS.approvers)}</legend>
        {draft.approvers.length === 0 ? (
          <p class="muted">{t(EDITOR_TEXTS.noApprovers)}</p>
        ) : (
          <ul class="list plain">
            {draft.approvers.map((a, i) => (
              <li key={i} class="row spread wrap" data-device={a.deviceId}>
                <span>
                  <span class="row-title">{a.name || a.deviceId}</span> <span class="mono muted">{a.deviceId}</span>
                </span>
                <button type="button" class="button small" onClick={() => edit({ approvers: draft.approvers.filter((_, j) => j !== i) })}>
                  {t(EDITOR_TEXTS.remove)}
                </button>
                <EntryProblem text={refused?.fields[`approvers[${i}]`]} />
              </li>
            ))}
          </ul>
        )}
        <AddRow
          t={t}
          fields={[
            { key: "deviceId", label: EDITOR_TEXTS.deviceId },
            { key: "name", label: EDITOR_TEXTS.name },
            { key: "publicKeyHex", label: EDITOR_TEXTS.publicKey },
          ]}
          name="approver"
          onAdd={(v) => {
            const { id, problem } = typedDeviceId(t, v.deviceId);
            if (id === null) return { field: "deviceId", text: problem };
            const key = (v.publicKeyHex ?? "").trim();
            if (!isHexKey(key)) return { field: "publicKeyHex", text: t(EDITOR_TEXTS.badKey) };
            edit({ approvers: [...draft.approvers, { deviceId: id, name: (v.name ?? "").trim(), publicKeyHex: key.toLowerCase() }] });
            return null;
          }}
        />
      </fieldset>

      {refused?.rest && (
        <p class="form-error" role="alert" data-save-problem>
          {refused.rest}
        </p>
      )}
      <div class="row">
        <button type="submit" class="button primary" data-testid="save-config" disabled={!changed}>
          {t(EDITOR_TEXTS.save)}
        </button>
        <button type="button" class="button" disabled={!changed} onClick={() => setDraft(fullConfig(config))}>
          {t(EDITOR_TEXTS.revert)}
        </button>
        {saved && !changed && (
          <span class="muted" role="status">
            {t(EDITOR_TEXTS.saved)}
          </span>
        )}
      </div>
    </form>
  );
}

type Tr = (x: Text, args?: Record<string, string>) => string;

// A device ID typed into an add row: its digits, or why it is refused.
function typedDeviceId(t: Tr, text = ""): { id: string; problem: null } | { id: null; problem: string } {
  if (!text.trim()) return { id: null, problem: t(EDITOR_TEXTS.needId) };
  const id = readDeviceId(text);
  return id === null ? { id: null, problem: t(STRINGS["home.badId"]) } : { id, problem: null };
}

function ScheduleForm({ t, locale, onAdd }: { t: Tr; locale: Locale; onAdd: (s: Schedule) => void }) {
  const [problem, onProblem] = useState<string | null>(null);
  const [days, setDays] = useState(0);
  const [start, setStart] = useState("09:00");
  const [end, setEnd] = useState("17:00");
  const startMin = minutesOf(start);
  const endMin = minutesOf(end);
  return (
    <div class="schedule-form">
      <div class="row days" role="group">
        {DAY_NAMES.en.map((d, i) => (
          <label key={d} class="day">
            <input
              type="checkbox"
              name={`day-${d}`}
              checked={(days & (1 << i)) !== 0}
              onChange={(e) => setDays((e.target as HTMLInputElement).checked ? days | (1 << i) : days & ~(1 << i))}
            />
            {DAY_NAMES[locale][i]}
          </label>
        ))}
      </div>
      <div class="row">
        <label class="row">
          {t(EDITOR_TEXTS.from)}{" "}
          <input type="time" name="schedule-start" value={start} onInput={(e) => setStart((e.target as HTMLInputElement).value)} />
        </label>
        <label class="row">
          {t(EDITOR_TEXTS.to)}{" "}
          <input type="time" name="schedule-end" value={end} onInput={(e) => setEnd((e.target as HTMLInputElement).value)} />
        </label>
        <button
          type="button"
          class="button small"
          data-testid="add-schedule"
          onClick={() => {
            if (!days || startMin === null || endMin === null) return onProblem(t(EDITOR_TEXTS.badSchedule));
            onProblem(null);
            onAdd({ days, startMin, endMin });
            setDays(0);
          }}
        >
          {t(EDITOR_TEXTS.addSchedule)}
        </button>
      </div>
      {days !== 0 && startMin !== null && endMin !== null && (
        <p class="muted small" data-testid="schedule-preview">
          {scheduleText({ days, startMin, endMin }, locale)}
          {startMin === endMin ? ` · ${t(EDITOR_TEXTS.wholeDay)}` : ""}
        </p>
      )}
      <EntryProblem text={problem ?? undefined} />
    </div>
  );
}

function AddRow({
  t,
  fields,
  flag,
  name,
  onAdd,
}: {
  t: Tr;
  fields: { key: string; label: Text }[];
  flag?: Text;
  name: string;
  // Why an entry is not added, and the field at fault; null when it is.
  onAdd: (values: Record<string, string>, flag: boolean) => { field: string; text: string } | null;
}) {
  // Why an entry was not added, beside the fields it came from.
  const [problem, onProblem] = useState<{ field: string; text: string } | null>(null);
  const problemId = useId();
  const [values, setValues] = useState<Record<string, string>>({});
  const [on, setOn] = useState(false);
  return (
    <div class="row add-row">
      {fields.map((f) => (
        <input
          key={f.key}
          name={`${name}-${f.key}`}
          aria-label={t(f.label)}
          aria-invalid={problem?.field === f.key}
          aria-describedby={problem?.field === f.key ? problemId : undefined}
          placeholder={t(f.label)}
          value={values[f.key] ?? ""}
          onInput={(e) => setValues({ ...values, [f.key]: (e.target as HTMLInputElement).value })}
        />
      ))}
      {flag && (
        <label class="row small">
          <input type="checkbox" name={`${name}-flag`} checked={on} onChange={(e) => setOn((e.target as HTMLInputElement).checked)} />
          {t(flag)}
        </label>
      )}
      <button
        type="button"
        class="button small"
        data-testid={`add-${name}`}
        onClick={() => {
          const refused = onAdd(values, on);
          onProblem(refused);
          if (!refused) {
            setValues({});
            setOn(false);
          }
        }}
      >
        {t(EDITOR_TEXTS.add)}
      </button>
      <EntryProblem text={problem?.text} id={problemId} />
    </div>
  );
}
