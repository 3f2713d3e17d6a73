import { useEffect, useState } from "preact/hooks";
import { useRead } from "../../ui/hooks";
import { ErrorLine } from "../../ui/kit";
import { useAction } from "./action";
import { DownloadLink } from "./download";
import { type AuditCheck, type AuditEntry, type AuditExport, type FleetClient } from "./client";
import { FLEET_TEXTS, type Translate } from "./texts";
import { dateTimeIn } from "../../i18n/dates";

// The organisation's hash-chained audit log: read, verified, exported.
export function AuditView({ client, t }: { client: FleetClient; t: Translate }) {
  const entries = useRead(() => client.get<{ entries?: AuditEntry[] }>("audit?limit=200"), ["audit?limit=200"]);
  const action = useAction();
  const [check, setCheck] = useState<AuditCheck | null>(null);
  const [file, setFile] = useState<{ url: string; name: string; entries: number } | null>(null);
  // The download link's object URL is let go when replaced or left.
  useEffect(
    () => () => {
      if (file) URL.revokeObjectURL(file.url);
    },
    [file],
  );

  const verify = async () => {
    const r = await action.run(() => client.http<AuditCheck>("GET", "audit/verify"));
    if (r) setCheck(r);
    await entries.reload();
  };
  const exportAs = async (format: "json" | "csv") => {
    const r = await action.run(() => client.http<AuditExport>("GET", `audit/export?format=${format}`));
    if (!r) return;
    const type = format === "json" ? "application/json" : "text/csv";
    setFile({ url: URL.createObjectURL(new Blob([r.content], { type })), name: r.filename, entries: r.entries });
  };
  const list = entries.value?.entries ?? [];
  return (
    <div class="card" data-testid="fleet-audit">
      <div class="row">
        <button type="button" class="button" disabled={action.busy} onClick={() => void verify()}>
          {t(FLEET_TEXTS.verify)}
        </button>
        <button type="button" class="button" disabled={action.busy} onClick={() => void exportAs("json")}>
          {t(FLEET_TEXTS.exportJson)}
        </button>
        <button type="button" class="button" disabled={action.busy} onClick={() => void exportAs("csv")}>
          {t(FLEET_TEXTS.exportCsv)}
        </button>
      </div>
      {check && (
        <p data-testid="fleet-audit-check" class={check.ok ? "" : "form-error"}>
          {check.ok ? t(FLEET_TEXTS.verified, { n: check.entries }) : t(FLEET_TEXTS.broken, { n: check.brokenAt ?? 0 })}
        </p>
      )}
      {file && (
        <p data-testid="fleet-audit-export">
          {t(FLEET_TEXTS.exported, { n: file.entries, file: file.name })}{" "}
          <DownloadLink client={client} url={file.url} name={file.name} label={t(FLEET_TEXTS.download, { file: file.name })} t={t} />
        </p>
      )}
      <ul class="list">
        {list.map((e) => (
          <li key={e.seq} class="small fleet-audit-entry" data-testid="fleet-audit-entry">
            <span class="muted mono">#{e.seq}</span>
            <span class="muted">{dateTimeIn(t, e.ts)}</span>
            <span class="row-title">{e.actor}</span>
            <span>{e.action}</span>
            <span class="muted">{e.target}</span>
            <span class="muted mono" title={e.hash}>
              {e.hash.slice(0, 12)}
            </span>
          </li>
        ))}
      </ul>
      <ErrorLine text={action.error ?? entries.error} />
    </div>
  );
}
