import { useEffect, useState } from "preact/hooks";
import { useRead } from "../../ui/hooks";
import { ErrorLine } from "../../ui/kit";
import { useAction } from "./action";
import { type EnrolToken, type Group, type GroupPolicy, type FleetClient } from "./client";
import { FLEET_TEXTS, type Translate } from "./texts";
import { dateTimeIn } from "../../i18n/dates";

// Groups with their devices and policies, and enrolment of new devices.
export function DevicesView({
  client,
  t,
  groups,
  reload,
}: {
  client: FleetClient;
  t: Translate;
  groups: Group[];
  reload: () => Promise<void>;
}) {
  const action = useAction();
  const [newGroup, setNewGroup] = useState("");
  const change = async (path: string, body: unknown = {}): Promise<boolean> => {
    const done = (await action.run(() => client.http("POST", path, body))) !== undefined;
    if (done) await reload();
    return done;
  };
  return (
    <>
      {groups.map((g) => (
        <div class="card" key={g.id} data-testid="fleet-group" data-group={g.id}>
          <h2 class="card-title">{g.name}</h2>
          <PolicyRow t={t} group={g} onChange={(policy) => change(`groups/${g.id}/policy`, { policy })} />
          {g.devices.length === 0 ? (
            <p class="muted">{t(FLEET_TEXTS.noDevices)}</p>
          ) : (
            <ul class="list">
              {g.devices.map((d) => (
                <li key={d.id} class="row fleet-device" data-testid="fleet-device">
                  <span class={d.online ? "status-dot online" : "status-dot"} />
                  <span class="row-title">{d.name}</span>
                  <span class="muted mono">{d.id}</span>
                  <span class="muted">{t(d.online ? FLEET_TEXTS.online : FLEET_TEXTS.offline)}</span>
                  {d.osUpdate === "scheduled" && <span class="muted">{t(FLEET_TEXTS.osUpdateScheduled)}</span>}
                  <span class="row-actions">
                    <label class="field inline">
                      <span>{t(FLEET_TEXTS.moveTo)}</span>
                      <select
                        value={d.group}
                        onChange={(e) => void change(`devices/${d.id}/move`, { group: (e.target as HTMLSelectElement).value })}
                      >
                        {groups.map((o) => (
                          <option key={o.id} value={o.id}>
                            {o.name}
                          </option>
                        ))}
                      </select>
                    </label>
                    <button
                      type="button"
                      class="button small"
                      disabled={d.osUpdate === "scheduled"}
                      onClick={() => void change(`devices/${d.id}/os-update`)}
                    >
                      {t(FLEET_TEXTS.osUpdate)}
                    </button>
                  </span>
                </li>
              ))}
            </ul>
          )}
        </div>
      ))}
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (newGroup.trim()) void change("groups", { name: newGroup.trim() }).then(() => setNewGroup(""));
        }}
      >
        <label class="field">
          <span>{t(FLEET_TEXTS.groupName)}</span>
          <input value={newGroup} onInput={(e) => setNewGroup((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" class="button" disabled={!newGroup.trim()}>
          {t(FLEET_TEXTS.newGroup)}
        </button>
      </form>
      <ErrorLine text={action.error} />
      <Enrolment client={client} t={t} groups={groups} />
    </>
  );
}

function PolicyRow({ t, group, onChange }: { t: Translate; group: Group; onChange: (p: GroupPolicy) => Promise<boolean> }) {
  // The choice shows at once; the group's next reading (or a refusal) settles it.
  const [draft, setDraft] = useState<GroupPolicy | null>(null);
  useEffect(() => setDraft(null), [group.policy.approveScripts, group.policy.osUpdates]);
  const p = draft ?? group.policy;
  const change = (next: GroupPolicy) => {
    setDraft(next);
    void onChange(next).then((done) => {
      if (!done) setDraft(null);
    });
  };
  return (
    <div class="row fleet-policy">
      <label class="check">
        <input
          type="checkbox"
          checked={p.approveScripts}
          onChange={(e) => change({ ...p, approveScripts: (e.target as HTMLInputElement).checked })}
        />{" "}
        {t(FLEET_TEXTS.approveScripts)}
      </label>
      <label class="field inline">
        <span>{t(FLEET_TEXTS.osUpdates)}</span>
        <select value={p.osUpdates} onChange={(e) => change({ ...p, osUpdates: (e.target as HTMLSelectElement).value })}>
          <option value="manual">{t(FLEET_TEXTS.osManual)}</option>
          <option value="auto">{t(FLEET_TEXTS.osAuto)}</option>
        </select>
      </label>
    </div>
  );
}

// Enrolment tokens: a new device presents one to join its group.
function Enrolment({ client, t, groups }: { client: FleetClient; t: Translate; groups: Group[] }) {
  // Read again now and then, so a token a device used shows it.
  const tokens = useRead(() => client.get<{ tokens?: EnrolToken[] }>("enroll-tokens"), ["enroll-tokens"], 3000);
  const action = useAction();
  const [group, setGroup] = useState("");
  const [hours, setHours] = useState("24");
  const chosen = group || groups[0]?.id || "";
  const create = async () => {
    const made = await action.run(() => client.http("POST", "enroll-tokens", { group: chosen, hours: Number(hours) || 24 }));
    if (made !== undefined) await tokens.reload();
  };
  const name = (id: string) => groups.find((g) => g.id === id)?.name ?? id;
  const list = tokens.value?.tokens ?? [];
  return (
    <div class="card" data-testid="fleet-enrolment">
      <h2 class="card-title">{t(FLEET_TEXTS.enrolment)}</h2>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <label class="field">
          <span>{t(FLEET_TEXTS.enrolGroup)}</span>
          <select value={chosen} onChange={(e) => setGroup((e.target as HTMLSelectElement).value)}>
            {groups.map((g) => (
              <option key={g.id} value={g.id}>
                {g.name}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>{t(FLEET_TEXTS.enrolHours)}</span>
          <input inputMode="numeric" value={hours} onInput={(e) => setHours((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" class="button primary" disabled={!chosen || action.busy}>
          {t(FLEET_TEXTS.newToken)}
        </button>
      </form>
      {list.length === 0 ? (
        <p class="muted">{t(FLEET_TEXTS.noTokens)}</p>
      ) : (
        <ul class="list">
          {[...list].reverse().map((x) => (
            <li key={x.id} class="row" data-testid="fleet-enrol-token">
              <code class="mono">{x.token}</code>
              <span class="muted">{name(x.group)}</span>
              <span class="muted">
                {x.used ? t(FLEET_TEXTS.tokenUsed) : t(FLEET_TEXTS.tokenExpires, { time: dateTimeIn(t, x.expiresAt) })}
              </span>
            </li>
          ))}
        </ul>
      )}
      <ErrorLine text={action.error ?? tokens.error} />
    </div>
  );
}
