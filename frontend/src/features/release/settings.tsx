import { useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useRead } from "../../ui/hooks";
import { ErrorLine, isUnavailable } from "../../ui/kit";
import { releaseClient } from "./client";
import { readUpdateCheck } from "./model";

export const RELEASE_TEXTS = {
  desktop: { en: "This page needs the desktop app.", zh: "此页面需要桌面应用。" },
  checkUpdates: { en: "Check for updates", zh: "检查更新" },
  upToDate: { en: "You're up to date.", zh: "已是最新版本。" },
  available: { en: "Version {v} is available.", zh: "版本 {v} 可用。" },
  install: { en: "Install and restart", zh: "安装并重启" },
  updateUnreachable: { en: "Couldn't reach the update server.", zh: "无法连接更新服务器。" },
  updatesOff: {
    en: "Updates are off in this build: it has no key to check them with.",
    zh: "此版本已关闭更新：它没有用于校验更新的密钥。",
  },
  updateFailed: { en: "The update check failed:", zh: "检查更新失败：" },
  crashReports: { en: "Send crash reports", zh: "发送崩溃报告" },
} satisfies Record<string, Text>;

// Settings › Updates and diagnostics.
export function UpdatesSettings({ api }: { api: AppApi }) {
  const t = api.t;
  const client = releaseClient(api);
  const crash = useRead(client && (() => client.crashState()), [api.bridge]);
  const [check, setCheck] = useState<string | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (!client) return <p class="muted">{t(RELEASE_TEXTS.desktop)}</p>;
  const runCheck = async () => {
    setError(null);
    setCheck(null);
    setVersion(null);
    try {
      const found = readUpdateCheck(await client.checkUpdate());
      const detail = (text: string) =>
        found.kind !== "available" && found.kind !== "upToDate" && found.error ? `${text} ${found.error}` : text;
      switch (found.kind) {
        case "available":
          setVersion(found.version);
          return setCheck(t(RELEASE_TEXTS.available, { v: found.version }));
        case "upToDate":
          return setCheck(t(RELEASE_TEXTS.upToDate));
        case "off":
          return setCheck(t(RELEASE_TEXTS.updatesOff));
        case "unreachable":
          return setError(detail(t(RELEASE_TEXTS.updateUnreachable)));
        case "failed":
          return setError(detail(t(RELEASE_TEXTS.updateFailed)));
      }
    } catch (e) {
      const m = errorText(e);
      setError(isUnavailable(m) ? m : `${t(RELEASE_TEXTS.updateUnreachable)} ${m}`);
    }
  };
  const setCrash = async (enabled: boolean) => {
    try {
      await client.setCrashReports(enabled);
      await crash.reload();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div class="updates">
      <div class="row">
        <button type="button" class="button" onClick={() => void runCheck()}>
          {t(RELEASE_TEXTS.checkUpdates)}
        </button>
        {check && <span role="status">{check}</span>}
        {version && (
          <button type="button" class="button primary" onClick={() => void client.installUpdate().catch((e) => setError(errorText(e)))}>
            {t(RELEASE_TEXTS.install)}
          </button>
        )}
      </div>
      <label class="row">
        <input
          type="checkbox"
          data-testid="crash-enabled"
          checked={!!crash.value?.enabled}
          disabled={!crash.value}
          onChange={(e) => void setCrash((e.target as HTMLInputElement).checked)}
        />
        {t(RELEASE_TEXTS.crashReports)}
      </label>
      {crash.value?.lastError && <p class="muted mono">{crash.value.lastError}</p>}
      <ErrorLine text={error ?? crash.error} />
    </div>
  );
}
