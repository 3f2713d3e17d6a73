import { useEffect, useState } from "preact/hooks";
import type { Text } from "../../i18n/i18n";
import type { FleetClient } from "./client";

// A file a page offers to save: a link with a `download` attribute on an
// object URL of the page's own. A browser saves it itself; the desktop window
// puts it in the download folder and says where (or why not) through this
// event, shown under the link.

export interface DownloadOutcome {
  window: string;
  file: string;
  path: string | null;
  error: string | null;
}

export const DOWNLOAD_TEXTS = {
  saved: { en: "Saved to {path}", zh: "已保存到 {path}" },
  failed: { en: "Could not save {file}: {error}", zh: "无法保存 {file}：{error}" },
};

export function isDownloadOutcome(v: unknown): v is DownloadOutcome {
  if (typeof v !== "object" || v === null) return false;
  const o = v as Record<string, unknown>;
  return (
    typeof o.window === "string" &&
    typeof o.file === "string" &&
    (o.path === null || typeof o.path === "string") &&
    (o.error === null || typeof o.error === "string")
  );
}

export function DownloadLink({
  client,
  url,
  name,
  label,
  t,
}: {
  client: Pick<FleetClient, "onDownload" | "window">;
  url: string;
  name: string;
  label: string;
  t: (x: Text, args?: Record<string, string | number>) => string;
}) {
  const [asked, setAsked] = useState(false);
  const [outcome, setOutcome] = useState<DownloadOutcome | null>(null);
  // A new file forgets what became of the last one.
  useEffect(() => {
    setAsked(false);
    setOutcome(null);
  }, [url]);
  useEffect(() => {
    if (!asked) return;
    return client.onDownload((payload) => {
      if (!isDownloadOutcome(payload) || payload.window !== client.window || payload.file !== name) return;
      setOutcome(payload);
      setAsked(false);
    });
  }, [client, asked, name]);
  return (
    <>
      <a
        class="link"
        href={url}
        download={name}
        data-testid="download-link"
        onClick={() => {
          setOutcome(null);
          setAsked(true);
        }}
      >
        {label}
      </a>
      {outcome &&
        (outcome.path !== null ? (
          <span class="small muted" data-testid="download-saved">
            {" "}
            {t(DOWNLOAD_TEXTS.saved, { path: outcome.path })}
          </span>
        ) : (
          <span class="small form-error" data-testid="download-failed">
            {" "}
            {t(DOWNLOAD_TEXTS.failed, { file: outcome.file, error: outcome.error ?? "" })}
          </span>
        ))}
    </>
  );
}
