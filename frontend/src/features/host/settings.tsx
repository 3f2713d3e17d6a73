import { useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { errorMessage, ErrorLine, isUnavailable, translator, Unavailable, useCommand } from "../pages/common";

export const HOST_TEXTS = {
  hostDesktop: { en: "Hosting needs the desktop app.", zh: "托管需要桌面应用。" },
  allowRemote: { en: "Allow remote access", zh: "允许远程访问" },
  accepting: { en: "Accepting connections", zh: "正在接受连接" },
  notAccepting: { en: "No longer accepting connections", zh: "不再接受连接" },
} satisfies Record<string, Text>;

// Settings › Allow remote access.
interface HostStatus { hosting?: boolean; inputInjection?: boolean; screenCapturePermitted?: boolean; screenSource?: boolean }

export function RemoteHostSettings({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const { value, error, reload } = useCommand<HostStatus>(api.bridge, "host_status", {}, 3000);
  const [note, setNote] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  if (!api.bridge) return <p class="muted">{t(HOST_TEXTS.hostDesktop)}</p>;
  if (isUnavailable(error) && !value) return <Unavailable text={error!} />;
  const enabled = !!value?.hosting;
  const toggle = async (on: boolean) => {
    try {
      await api.bridge!.invoke("host_set_enabled", { enabled: on });
      setFailure(null);
      setNote(t(on ? HOST_TEXTS.accepting : HOST_TEXTS.notAccepting));
      await reload();
    } catch (e) {
      setFailure(errorMessage(e));
    }
  };
  return (
    <div class="remote-host">
      <label class="row">
        <input type="checkbox" data-testid="host-enabled" checked={enabled} disabled={!value}
          onChange={(e) => void toggle((e.target as HTMLInputElement).checked)} />
        {t(HOST_TEXTS.allowRemote)}
      </label>
      {note && <p class="muted" role="status">{note}</p>}
      {value?.inputInjection === false && <p class="muted">Remote mouse and keyboard are ignored until input injection is allowed on this X display (XTest).</p>}
      {value?.screenCapturePermitted === false && <p class="muted" data-testid="host-pattern">Screen capture is not available; viewers will see a test pattern instead of the screen.</p>}
      {value?.screenCapturePermitted !== false && value?.screenSource === false && (
        <p class="muted" data-testid="host-pattern">Tovak Remote was started without TR_SOURCE=screen; viewers will see a test pattern instead of the screen.</p>
      )}
      <ErrorLine text={failure ?? error} />
    </div>
  );
}
