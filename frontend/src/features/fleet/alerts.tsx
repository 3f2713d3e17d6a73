import { useState } from "preact/hooks";
import { useRead } from "../../ui/hooks";
import { ErrorLine } from "../../ui/kit";
import { useAction } from "./action";
import { type Alert, type AlertRule, type FleetClient } from "./client";
import { FLEET_TEXTS, type Translate } from "./texts";
import { dateTimeIn } from "../../i18n/dates";

// Alerts the rules raised, open or closed, and the rules themselves.
export function AlertsView({ client, t }: { client: FleetClient; t: Translate }) {
  const [open, setOpen] = useState(true);
  const alerts = useRead(() => client.get<{ alerts?: Alert[] }>(`alerts?open=${open}`), [`alerts?open=${open}`], 2000);
  const rules = useRead(() => client.get<{ rules?: AlertRule[] }>("alert-rules"), ["alert-rules"]);
  const action = useAction();
  const [name, setName] = useState("");
  const [kind, setKind] = useState("job-failed");
  const [pattern, setPattern] = useState("");
  const close = async (id: string) => {
    if ((await action.run(() => client.http("POST", `alerts/${id}/close`, {}))) !== undefined) await alerts.reload();
  };
  const addRule = async () => {
    const made = await action.run(() =>
      client.http("POST", "alert-rules", { name: name.trim(), kind, pattern: kind === "output-match" ? pattern : "" }),
    );
    if (made !== undefined) {
      setName("");
      setPattern("");
      await rules.reload();
    }
  };
  const list = alerts.value?.alerts ?? [];
  const ruleList = rules.value?.rules ?? [];
  const kindText = (k: string) => t(k === "job-failed" ? FLEET_TEXTS.kindFailed : FLEET_TEXTS.kindMatch);
  return (
    <>
      <div class="card" data-testid="fleet-alerts">
        <div class="segmented" role="radiogroup">
          {[true, false].map((v) => (
            <button
              type="button"
              role="radio"
              key={String(v)}
              aria-checked={open === v}
              class={open === v ? "seg active" : "seg"}
              onClick={() => setOpen(v)}
            >
              {t(v ? FLEET_TEXTS.openAlerts : FLEET_TEXTS.closedAlerts)}
            </button>
          ))}
        </div>
        {list.length === 0 ? (
          <p class="muted">{t(FLEET_TEXTS.noAlerts)}</p>
        ) : (
          <ul class="list">
            {list.map((a) => (
              <li key={a.id} class="row" data-testid="fleet-alert">
                <span class="row-title">{a.rule}</span>
                <span>{a.message}</span>
                <span class="muted">{a.deviceName}</span>
                <span class="muted">{dateTimeIn(t, a.raisedAt)}</span>
                {a.open && (
                  <span class="row-actions">
                    <button type="button" class="button small" onClick={() => void close(a.id)}>
                      {t(FLEET_TEXTS.closeAlert)}
                    </button>
                  </span>
                )}
              </li>
            ))}
          </ul>
        )}
        <ErrorLine text={alerts.error} />
      </div>
      <div class="card" data-testid="fleet-rules">
        <h2 class="card-title">{t(FLEET_TEXTS.rules)}</h2>
        {ruleList.length === 0 ? (
          <p class="muted">{t(FLEET_TEXTS.noRules)}</p>
        ) : (
          <ul class="list">
            {ruleList.map((r) => (
              <li key={r.id} class="row">
                <span class="row-title">{r.name}</span>
                <span class="muted">
                  {kindText(r.kind)}
                  {r.pattern ? ` "${r.pattern}"` : ""}
                </span>
              </li>
            ))}
          </ul>
        )}
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            void addRule();
          }}
        >
          <label class="field">
            <span>{t(FLEET_TEXTS.ruleName)}</span>
            <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          </label>
          <label class="field">
            <span>{t(FLEET_TEXTS.ruleKind)}</span>
            <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
              <option value="job-failed">{t(FLEET_TEXTS.kindFailed)}</option>
              <option value="output-match">{t(FLEET_TEXTS.kindMatch)}</option>
            </select>
          </label>
          {kind === "output-match" && (
            <label class="field">
              <span>{t(FLEET_TEXTS.pattern)}</span>
              <input value={pattern} onInput={(e) => setPattern((e.target as HTMLInputElement).value)} />
            </label>
          )}
          <button type="submit" class="button" disabled={!name.trim() || (kind === "output-match" && !pattern) || action.busy}>
            {t(FLEET_TEXTS.addRule)}
          </button>
        </form>
        <ErrorLine text={action.error ?? rules.error} />
      </div>
    </>
  );
}
