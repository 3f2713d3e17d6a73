import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import {
  shellLine,
  unattendedClient,
  wakeSummary,
  withEnabled,
  type ServicePlanReply,
  type UnattendedStatus,
  type WakeReadiness,
} from "./client";
import { keyStoreText, normaliseMac } from "./model";
import { ConfigEditor } from "./editor";

export const TEXTS = {
  title: { en: "Security & unattended", zh: "安全与无人值守" },
  badMac: {
    en: "Enter a MAC address like 00:11:22:aa:bb:cc (not a group address).",
    zh: "请输入形如 00:11:22:aa:bb:cc 的 MAC 地址（不能是组地址）。",
  },
  description: {
    en: "Set who may connect when nobody is at this computer. Viewers cannot connect with the device password yet: they use the one-time code shown on this computer.",
    zh: "设置无人在电脑前时谁可以连接。查看方暂时还不能用设备密码连接：他们使用本机显示的一次性验证码。",
  },
  enabled: { en: "Allow unattended access", zh: "允许无人值守访问" },
  passwordWhere: {
    en: "The device password is set under Settings › Security.",
    zh: "设备密码在“设置 › 安全”中设置。",
  },
  service: { en: "Host service", zh: "主机服务" },
  installed: { en: "Installed", zh: "已安装" },
  notInstalled: { en: "Not installed", zh: "未安装" },
  showPlan: { en: "Show install steps", zh: "显示安装步骤" },
  planIntro: { en: "Write these files, then run as root:", zh: "写入这些文件，然后以 root 身份运行：" },
  wol: { en: "Wake-on-LAN", zh: "网络唤醒" },
  mac: { en: "MAC address of the computer to wake", zh: "要唤醒的电脑的 MAC 地址" },
  wake: { en: "Wake", zh: "唤醒" },
  check: { en: "Check this computer", zh: "检查本机" },
} satisfies Record<string, Text>;

export function UnattendedSettings({ api }: { api: AppApi }) {
  const t = api.t;
  const [status, setStatus] = useState<UnattendedStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [plan, setPlan] = useState<ServicePlanReply | null>(null);
  const [mac, setMac] = useState("");
  const [wakeText, setWakeText] = useState<string | null>(null);
  // What went wrong with a wake or a check, beside the address it is about.
  const [wolProblem, setWolProblem] = useState<string | null>(null);
  const [readiness, setReadiness] = useState<WakeReadiness | null>(null);
  const client = unattendedClient(api);

  const run = async <T,>(op: () => Promise<T>, then: (v: T) => void) => {
    setError(null);
    try {
      then(await op());
    } catch (e) {
      setError(errorText(e));
    }
  };

  const wol = async <T,>(op: () => Promise<T>, then: (v: T) => void) => {
    setWolProblem(null);
    try {
      then(await op());
    } catch (e) {
      setWolProblem(errorText(e));
    }
  };

  useEffect(() => {
    if (client) void run(() => client.state(), setStatus);
  }, [api.bridge]);

  if (!client) return <p class="muted">{t(TEXTS.description)}</p>;
  const keys = status && keyStoreText(status);
  return (
    <div class="unattended-settings">
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {status && (
        <>
          <label class="row">
            <input
              type="checkbox"
              checked={status.config.enabled}
              onChange={(e) => void run(() => client.save(withEnabled(status.config, (e.target as HTMLInputElement).checked)), setStatus)}
            />
            {t(TEXTS.enabled)}
          </label>
          <p class="muted">{t(TEXTS.passwordWhere)}</p>
          {keys && (
            <p class="muted" data-testid="key-store">
              {t(keys.text, { path: keys.path ?? "" })}
            </p>
          )}
          <ConfigEditor
            locale={api.locale}
            config={status.config}
            onSave={async (config) => {
              setError(null);
              try {
                setStatus(await client.save(config));
                return null;
              } catch (e) {
                // The editor shows it beside what was refused.
                return errorText(e);
              }
            }}
          />
          <h3>{t(TEXTS.service)}</h3>
          <p class="muted">{t(status.service.installed ? TEXTS.installed : TEXTS.notInstalled)}</p>
          <button type="button" class="button small" onClick={() => void run(() => client.servicePlan(), setPlan)}>
            {t(TEXTS.showPlan)}
          </button>
          {plan && (
            <div class="service-plan">
              <p>{t(TEXTS.planIntro)}</p>
              <ul>
                {plan.files.map((f, i) => (
                  <li key={f}>
                    <code>{f}</code>
                    {plan.contents?.[i] !== undefined && <pre class="plan-file">{plan.contents[i]}</pre>}
                  </li>
                ))}
              </ul>
              <pre>{plan.activate.map(shellLine).join("\n")}</pre>
            </div>
          )}
        </>
      )}
      <h3>{t(TEXTS.wol)}</h3>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          const normal = normaliseMac(mac);
          if (!normal) return setWolProblem(t(TEXTS.badMac));
          void wol(
            () => client.wolWake(normal),
            (r) => setWakeText(wakeSummary(r, t)),
          );
        }}
      >
        <input
          name="wol-mac"
          aria-label={t(TEXTS.mac)}
          aria-invalid={wolProblem !== null}
          aria-describedby={wolProblem ? "wol-problem" : undefined}
          placeholder="aa:bb:cc:dd:ee:ff"
          value={mac}
          onInput={(e) => {
            setMac((e.target as HTMLInputElement).value);
            setWolProblem(null);
          }}
        />
        <button type="submit" class="button" disabled={!mac.trim()}>
          {t(TEXTS.wake)}
        </button>
        <button type="button" class="button" onClick={() => void wol(() => client.wolCheck(), setReadiness)}>
          {t(TEXTS.check)}
        </button>
      </form>
      {wolProblem && (
        <p class="form-error" role="alert" id="wol-problem" data-testid="wol-problem">
          {wolProblem}
        </p>
      )}
      {wakeText && <pre class="wake-result">{wakeText}</pre>}
      {readiness && (
        <ul class="wake-findings">
          {readiness.findings.map((f) => (
            <li key={f.id} class={`finding ${f.level}`}>
              {f.detail}
              {f.fix && (
                <>
                  {" "}
                  — <code>{f.fix}</code>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
