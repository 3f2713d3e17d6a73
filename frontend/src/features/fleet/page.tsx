import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { ErrorLine, isUnavailable, Page, translator, Unavailable, useCommand } from "../pages/common";
import { FleetShellPanel } from "../pages/fleetshell";

export const FLEET_TEXTS = {
  desktop: { en: "This page needs the desktop app.", zh: "此页面需要桌面应用。" },
  fleetTitle: { en: "Fleet", zh: "设备群" },
  fleetNone: { en: "This device is not enrolled in an organisation.", zh: "此设备未加入任何组织。" },
  fleetServer: { en: "Organisation server: {base}", zh: "组织服务器：{base}" },
} satisfies Record<string, Text>;

// Fleet: the program says whether this device is enrolled and where.
interface FleetConnection { base?: string | null; enrolled?: boolean; signed_in?: boolean; [k: string]: unknown }

export function FleetPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const { value, error } = useCommand<FleetConnection | null>(api.bridge, "fleet_connection");
  const title = t(FLEET_TEXTS.fleetTitle);
  if (!api.bridge) return <Page title={title}><p class="muted">{t(FLEET_TEXTS.desktop)}</p></Page>;
  if (isUnavailable(error)) return <Page title={title}><Unavailable text={error!} /></Page>;
  return (
    <Page title={title}>
      <div class="card">
        {value?.base ? <p>{t(FLEET_TEXTS.fleetServer, { base: value.base })}</p> : value !== null || error ? <p class="muted">{t(FLEET_TEXTS.fleetNone)}</p> : <p class="muted">…</p>}
      </div>
      {value?.signed_in === true && <FleetShellPanel bridge={api.bridge} locale={api.locale} />}
      <ErrorLine text={error} />
    </Page>
  );
}
