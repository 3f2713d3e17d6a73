import { useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import type { AppApi } from "../../shell/appapi";
import { useRead } from "../../ui/hooks";
import { ErrorLine, isUnavailable, Page, Unavailable } from "../../ui/kit";
import { fleetClient, type FleetClient } from "./client";
import { FleetConnect } from "./connect";
import { FleetShellPanel } from "./shell";
import { AlertsView } from "./alerts";
import { AuditView } from "./audit";
import { DevicesView } from "./devices";
import { JobsView } from "./jobs";
import { PeopleView } from "./people";
import { PushesView } from "./pushes";
import type { Group, Me } from "./client";
import { FLEET_TEXTS, ROLE_TEXTS, type Translate } from "./texts";

export { FLEET_TEXTS } from "./texts";

// Fleet: the program says whether this device is enrolled and where; the
// organisation itself is read through the program's fleet proxy.

const TABS = ["devices", "jobs", "files", "alerts", "audit", "people"] as const;
type Tab = (typeof TABS)[number];
const TAB_TEXTS = {
  devices: FLEET_TEXTS.tabDevices,
  jobs: FLEET_TEXTS.tabJobs,
  files: FLEET_TEXTS.tabFiles,
  alerts: FLEET_TEXTS.tabAlerts,
  audit: FLEET_TEXTS.tabAudit,
  people: FLEET_TEXTS.tabPeople,
};

export function FleetPage({ api }: { api: AppApi }) {
  const t = api.t;
  const client = fleetClient(api);
  const { value, error, reload } = useRead(client && (() => client.connection()), [api.bridge]);
  const [signOutError, setSignOutError] = useState<string | null>(null);
  const title = t(FLEET_TEXTS.fleetTitle);
  if (!client)
    return (
      <Page title={title}>
        <p class="muted">{t(FLEET_TEXTS.desktop)}</p>
      </Page>
    );
  if (isUnavailable(error))
    return (
      <Page title={title}>
        <Unavailable text={error!} />
      </Page>
    );
  return (
    <Page title={title}>
      <div class="card">
        {value?.base ? (
          <div class="row fleet-connection">
            <p>{t(FLEET_TEXTS.fleetServer, { base: value.base })}</p>
            {value.signed_in === true && (
              <button
                type="button"
                class="button small"
                onClick={() =>
                  void client.signOut().then(
                    () => {
                      setSignOutError(null);
                      void reload();
                    },
                    (e) => setSignOutError(errorText(e)),
                  )
                }
              >
                {t(FLEET_TEXTS.disconnect)}
              </button>
            )}
          </div>
        ) : value !== null || error ? (
          <p class="muted">{t(FLEET_TEXTS.fleetNone)}</p>
        ) : (
          <p class="muted">…</p>
        )}
        <ErrorLine text={signOutError} />
      </div>
      {value?.base && value.signed_in === false && <FleetConnect client={client} t={t} onConnected={() => void reload()} />}
      {value?.signed_in === true && <Organisation client={client} t={t} />}
      <ErrorLine text={error} />
    </Page>
  );
}

function Organisation({ client, t }: { client: FleetClient; t: Translate }) {
  const [tab, setTab] = useState<Tab>("devices");
  const me = useRead(() => client.get<Me>("me"), []);
  // Devices live in their groups; several views pick a device from them.
  const groups = useRead(() => client.get<{ groups?: Group[] }>("groups"), [], 3000);
  const list = groups.value?.groups ?? [];
  const role = me.value ? t(ROLE_TEXTS[me.value.role] ?? { en: me.value.role, zh: me.value.role }) : "";
  // The organisation shows once the service took the token; until then its
  // one answer (or why there is none) is all there is to say.
  if (!me.value) return me.error ? <ErrorLine text={me.error} /> : <p class="muted">…</p>;
  return (
    <>
      {me.value && (
        <p class="muted" data-testid="fleet-me">
          {t(FLEET_TEXTS.signedInAs, { name: me.value.name, role, org: me.value.org?.name ?? "" })}
        </p>
      )}
      <div class="segmented" role="tablist">
        {TABS.map((x) => (
          <button
            type="button"
            role="tab"
            key={x}
            aria-selected={tab === x}
            class={tab === x ? "seg active" : "seg"}
            onClick={() => setTab(x)}
          >
            {t(TAB_TEXTS[x])}
          </button>
        ))}
      </div>
      <div data-testid={`fleet-${tab}`} class="fleet-view">
        {tab === "devices" && <DevicesView client={client} t={t} groups={list} reload={groups.reload} />}
        {tab === "jobs" && <JobsView client={client} t={t} groups={list} />}
        {tab === "files" && <PushesView client={client} t={t} groups={list} />}
        {tab === "alerts" && <AlertsView client={client} t={t} />}
        {tab === "audit" && <AuditView client={client} t={t} />}
        {tab === "people" && <PeopleView client={client} t={t} />}
      </div>
      <ErrorLine text={groups.error} />
      <FleetShellPanel client={client} t={t} />
    </>
  );
}
