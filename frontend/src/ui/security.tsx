import { useEffect, useId, useState } from "preact/hooks";
import { errorText } from "../base/errors";
import type { EngineFacade } from "../engine/facade";
import { passwordStrength, PASSWORD_TEXTS } from "../features/unattended/model";
import { translate, type Locale, type Text } from "../i18n/i18n";
import { programText } from "../i18n/program";
import { ErrorLine } from "./kit";

export const SECURITY_TEXTS = {
  security: { en: "Security", zh: "安全" },
  passwordSet: { en: "A device password is set.", zh: "已设置设备密码。" },
  passwordUnset: { en: "No device password yet.", zh: "尚未设置设备密码。" },
  newPassword: { en: "New device password", zh: "新设备密码" },
  setPassword: { en: "Set password", zh: "设置密码" },
  clearPassword: { en: "Remove password", zh: "移除密码" },
  passwordRule: {
    en: "At least 10 characters, of at least two kinds (letters, digits, symbols). Viewers cannot connect with it yet: they use the one-time code shown on this computer.",
    zh: "至少 10 个字符，至少包含两类（字母、数字、符号）。查看方暂时还不能用它连接：他们使用本机显示的一次性验证码。",
  },
} satisfies Record<string, Text>;

// The device password of unattended access: the one form that sets it. The
// rule is checked here before the password goes to the program; the program
// checks it again and its refusal is shown in place.
export function SecuritySettings({ engine, locale }: { engine: EngineFacade; locale: Locale }) {
  const t = translate(locale);
  const [passwordSet, setPasswordSet] = useState<boolean | null>(null);
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const errorId = useId();
  const reread = () => engine.getSettings().then((s) => setPasswordSet(s.unattendedAccess.passwordSet));
  useEffect(() => {
    reread().catch((e: unknown) => setError(errorText(e)));
  }, [engine]);
  const run = async (op: () => Promise<void>) => {
    setError(null);
    setBusy(true);
    try {
      await op();
      await reread();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const submit = (e: Event) => {
    e.preventDefault();
    const verdict = passwordStrength(password);
    if (verdict !== "ok") return setError(t(PASSWORD_TEXTS[verdict]));
    const pw = password;
    setPassword("");
    void run(() => engine.setUnattendedPassword(pw));
  };
  return (
    <div class="security-settings" data-testid="security-settings">
      {passwordSet !== null && <p class="muted">{t(passwordSet ? SECURITY_TEXTS.passwordSet : SECURITY_TEXTS.passwordUnset)}</p>}
      <form class="row" onSubmit={submit}>
        <input
          type="password"
          autoComplete="new-password"
          aria-label={t(SECURITY_TEXTS.newPassword)}
          placeholder={t(SECURITY_TEXTS.newPassword)}
          aria-invalid={error !== null}
          aria-describedby={error !== null ? errorId : undefined}
          value={password}
          onInput={(e) => {
            setPassword((e.target as HTMLInputElement).value);
            // What was said of the last entry is not said of a new one.
            setError(null);
          }}
        />
        <button type="submit" class="button" disabled={busy || passwordStrength(password) === "short"}>
          {t(SECURITY_TEXTS.setPassword)}
        </button>
        {passwordSet && (
          <button type="button" class="button" disabled={busy} onClick={() => void run(() => engine.clearUnattendedPassword())}>
            {t(SECURITY_TEXTS.clearPassword)}
          </button>
        )}
      </form>
      <ErrorLine text={error && programText(error, locale)} id={errorId} />
      <p class="muted small">{t(SECURITY_TEXTS.passwordRule)}</p>
    </div>
  );
}
