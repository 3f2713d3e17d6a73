import { useState } from "preact/hooks";
import { useRead } from "../../ui/hooks";
import { ErrorLine } from "../../ui/kit";
import { useAction } from "./action";
import { type Person, type Team, type FleetClient } from "./client";
import { FLEET_TEXTS, ROLE_TEXTS, type Translate } from "./texts";

// The organisation's people with their roles, and its teams.
export function PeopleView({ client, t }: { client: FleetClient; t: Translate }) {
  const people = useRead(() => client.get<{ people?: Person[] }>("people"), ["people"]);
  const teams = useRead(() => client.get<{ teams?: Team[] }>("teams"), ["teams"]);
  const action = useAction();
  const [team, setTeam] = useState("");
  const setRole = async (p: Person, role: string) => {
    await action.run(() => client.http("POST", `people/${p.id}/role`, { role }));
    await people.reload();
  };
  const addTeam = async () => {
    if ((await action.run(() => client.http("POST", "teams", { name: team.trim() }))) !== undefined) {
      setTeam("");
      await teams.reload();
    }
  };
  const list = people.value?.people ?? [];
  const names = (ids: string[]) => ids.map((id) => list.find((p) => p.id === id)?.name ?? id).join(", ");
  return (
    <>
      <div class="card" data-testid="fleet-people">
        <h2 class="card-title">{t(FLEET_TEXTS.people)}</h2>
        <ul class="list">
          {list.map((p) => (
            <li key={p.id} class="row">
              <span class="row-title">{p.name}</span>
              <span class="row-actions">
                <select
                  aria-label={t(FLEET_TEXTS.role, { name: p.name })}
                  value={p.role}
                  onChange={(e) => void setRole(p, (e.target as HTMLSelectElement).value)}
                >
                  {Object.entries(ROLE_TEXTS).map(([k, v]) => (
                    <option key={k} value={k}>
                      {t(v)}
                    </option>
                  ))}
                </select>
              </span>
            </li>
          ))}
        </ul>
        <ErrorLine text={action.error ?? people.error} />
      </div>
      <div class="card" data-testid="fleet-teams">
        <h2 class="card-title">{t(FLEET_TEXTS.teams)}</h2>
        <ul class="list">
          {(teams.value?.teams ?? []).map((x) => (
            <li key={x.id} class="row">
              <span class="row-title">{x.name}</span>
              <span class="muted">{names(x.members)}</span>
            </li>
          ))}
        </ul>
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            if (team.trim()) void addTeam();
          }}
        >
          <label class="field">
            <span>{t(FLEET_TEXTS.teamName)}</span>
            <input value={team} onInput={(e) => setTeam((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit" class="button" disabled={!team.trim() || action.busy}>
            {t(FLEET_TEXTS.newTeam)}
          </button>
        </form>
        <ErrorLine text={teams.error} />
      </div>
    </>
  );
}
