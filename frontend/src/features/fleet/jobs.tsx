import { useEffect, useState } from "preact/hooks";
import { useRead } from "../../ui/hooks";
import { ErrorLine } from "../../ui/kit";
import { useAction } from "./action";
import { allDevices, type Group, type Job, type FleetClient } from "./client";
import { FLEET_TEXTS, type Translate } from "./texts";

// Script jobs on the organisation's devices, written by hand or with Tovak AI.
export function JobsView({ client, t, groups }: { client: FleetClient; t: Translate; groups: Group[] }) {
  // Read often while a job is on its way, seldom otherwise (others may start jobs too).
  const [active, setActive] = useState(false);
  const jobs = useRead(() => client.get<{ jobs?: Job[] }>("jobs?limit=100"), ["jobs?limit=100"], active ? 1500 : 10_000);
  const action = useAction();
  const devices = allDevices(groups);
  const [device, setDevice] = useState("");
  const [name, setName] = useState("");
  const [script, setScript] = useState("");
  const [prompt, setPrompt] = useState("");
  const [explanation, setExplanation] = useState<string | null>(null);
  const chosen = device || (devices[0] ? String(devices[0].id) : "");

  const run = async () => {
    if (!chosen) {
      return;
    }
    const made = await action.run(() => client.http("POST", "jobs", { device: Number(chosen), name: name.trim() || "Script", script }));
    if (made !== undefined) await jobs.reload();
  };
  const write = async () => {
    const r = await action.run(() =>
      client.http<{ script?: string; explanation?: string }>("POST", "ai/script", { prompt: prompt.trim() }),
    );
    if (r?.script) {
      setScript(r.script);
      setExplanation(r.explanation ?? null);
    }
  };
  const decide = async (id: string, path: string, body: unknown = {}) => {
    if ((await action.run(() => client.http("POST", `jobs/${id}/${path}`, body))) !== undefined) await jobs.reload();
  };
  const list = jobs.value?.jobs ?? [];
  const unfinished = list.some((j) => j.status === "queued" || j.status === "running" || j.status === "approval");
  useEffect(() => setActive(unfinished), [unfinished]);
  return (
    <>
      <div class="card" data-testid="fleet-run">
        <h2 class="card-title">{t(FLEET_TEXTS.runScript)}</h2>
        <div class="row">
          <label class="field">
            <span>{t(FLEET_TEXTS.device)}</span>
            <select value={chosen} onChange={(e) => setDevice((e.target as HTMLSelectElement).value)}>
              {devices.map((d) => (
                <option key={d.id} value={String(d.id)}>
                  {d.name}
                </option>
              ))}
            </select>
          </label>
          <label class="field">
            <span>{t(FLEET_TEXTS.jobName)}</span>
            <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          </label>
        </div>
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            if (prompt.trim()) void write();
          }}
        >
          <label class="field grow">
            <span>{t(FLEET_TEXTS.askAi)}</span>
            <input value={prompt} onInput={(e) => setPrompt((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit" class="button" disabled={!prompt.trim() || action.busy}>
            {t(FLEET_TEXTS.writeWithAi)}
          </button>
        </form>
        {explanation && <p class="muted small">{explanation}</p>}
        <label class="field">
          <span>{t(FLEET_TEXTS.script)}</span>
          <textarea class="mono" rows={5} value={script} onInput={(e) => setScript((e.target as HTMLTextAreaElement).value)} />
        </label>
        <div class="row">
          <button type="button" class="button primary" disabled={!chosen || !script.trim() || action.busy} onClick={() => void run()}>
            {t(FLEET_TEXTS.run)}
          </button>
          {!chosen && <span class="muted">{t(FLEET_TEXTS.needDevice)}</span>}
        </div>
        <ErrorLine text={action.error} />
      </div>
      <div class="card" data-testid="fleet-jobs">
        <h2 class="card-title">{t(FLEET_TEXTS.jobs)}</h2>
        {list.length === 0 ? (
          <p class="muted">{t(FLEET_TEXTS.noJobs)}</p>
        ) : (
          <ul class="list">
            {list.map((j) => (
              <li key={j.id} class="fleet-job" data-testid="fleet-job" data-status={j.status}>
                <div class="row">
                  <span class="row-title">{j.name}</span>
                  <span class="muted">{j.deviceName}</span>
                  <span class={`fleet-status ${j.status}`}>{j.status}</span>
                  {j.exitCode !== null && <span class="muted">{t(FLEET_TEXTS.exitCode, { code: j.exitCode })}</span>}
                  <span class="row-actions">
                    {j.status === "approval" && (
                      <>
                        <button type="button" class="button small" onClick={() => void decide(j.id, "decide", { approve: true })}>
                          {t(FLEET_TEXTS.approve)}
                        </button>
                        <button type="button" class="button small" onClick={() => void decide(j.id, "decide", { approve: false })}>
                          {t(FLEET_TEXTS.reject)}
                        </button>
                      </>
                    )}
                    {(j.status === "queued" || j.status === "approval") && (
                      <button type="button" class="button small" onClick={() => void decide(j.id, "cancel")}>
                        {t(FLEET_TEXTS.cancel)}
                      </button>
                    )}
                  </span>
                </div>
                {j.output && (
                  <pre class="mono fleet-output" data-testid="fleet-job-output">
                    {j.output}
                  </pre>
                )}
              </li>
            ))}
          </ul>
        )}
        <ErrorLine text={jobs.error} />
      </div>
    </>
  );
}
