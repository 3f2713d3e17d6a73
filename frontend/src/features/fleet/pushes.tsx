import { useState } from "preact/hooks";
import { useRead } from "../../ui/hooks";
import { ErrorLine } from "../../ui/kit";
import { useAction } from "./action";
import { allDevices, type Group, type Push, type FleetClient } from "./client";
import { FLEET_TEXTS, sizeText, type Translate } from "./texts";

// Files sent to a device: the push is announced, then its bytes go up in pieces.
export function PushesView({ client, t, groups }: { client: FleetClient; t: Translate; groups: Group[] }) {
  const pushes = useRead(() => client.get<{ pushes?: Push[] }>("pushes?limit=50"), ["pushes?limit=50"]);
  const action = useAction();
  const devices = allDevices(groups);
  const [device, setDevice] = useState("");
  const [dest, setDest] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [sent, setSent] = useState<{ received: number; size: number } | null>(null);
  const chosen = device || (devices[0] ? String(devices[0].id) : "");

  const send = async () => {
    if (!file || !chosen) return;
    await action.run(async () => {
      const data = new Uint8Array(await file.arrayBuffer());
      const made = await client.http<{ blob?: { id?: string } }>("POST", "pushes", {
        name: file.name,
        size: data.length,
        device: Number(chosen),
        dest: dest.trim(),
      });
      const blob = made.blob?.id;
      if (!blob) throw new Error("502 the service gave no upload");
      setSent({ received: 0, size: data.length });
      await client.upload(blob, data, (received) => setSent({ received, size: data.length }));
    });
    await pushes.reload();
  };
  const list = pushes.value?.pushes ?? [];
  const name = (id: number) => devices.find((d) => d.id === id)?.name ?? String(id);
  return (
    <>
      <div class="card" data-testid="fleet-push">
        <h2 class="card-title">{t(FLEET_TEXTS.pushFile)}</h2>
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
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
            <span>{t(FLEET_TEXTS.file)}</span>
            <input type="file" onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)} />
          </label>
          <label class="field">
            <span>{t(FLEET_TEXTS.dest)}</span>
            <input value={dest} onInput={(e) => setDest((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit" class="button primary" disabled={!file || !chosen || action.busy}>
            {t(FLEET_TEXTS.send)}
          </button>
        </form>
        {sent && <progress max={sent.size || 1} value={sent.received} />}
        <ErrorLine text={action.error} />
      </div>
      <div class="card" data-testid="fleet-pushes">
        <h2 class="card-title">{t(FLEET_TEXTS.pushes)}</h2>
        {list.length === 0 ? (
          <p class="muted">{t(FLEET_TEXTS.noPushes)}</p>
        ) : (
          <ul class="list">
            {list.map((p) => (
              <li key={p.id} class="row" data-testid="fleet-push-row" data-status={p.status}>
                <span class="row-title">{p.name}</span>
                <span class="muted">{name(p.device)}</span>
                <span class="muted">{t(FLEET_TEXTS.pushProgress, { received: sizeText(p.received), size: sizeText(p.size) })}</span>
                <span class={`fleet-status ${p.status}`}>{p.status}</span>
                {p.sha256 && (
                  <span class="muted mono small" title="SHA-256">
                    {p.sha256.slice(0, 16)}…
                  </span>
                )}
              </li>
            ))}
          </ul>
        )}
        <ErrorLine text={pushes.error} />
      </div>
    </>
  );
}
