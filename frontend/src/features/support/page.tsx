import { useEffect, useRef, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { ErrorLine, isUnavailable, Page, Unavailable } from "../../ui/kit";
import { fleetClient } from "../fleet/client";
import { RequestPanel } from "./request";
import { deskFailure, statusText, SUPPORT_TEXTS } from "./texts";
import {
  type DeskRequest,
  type DeskStats,
  type Invite,
  QUEUE_SCOPES,
  type QueueScope,
  splitError,
  supportClient,
  type Technician,
} from "./client";

const SCOPE_TEXTS: Record<QueueScope, Text> = { open: SUPPORT_TEXTS.scopeOpen, mine: SUPPORT_TEXTS.scopeMine, all: SUPPORT_TEXTS.scopeAll };
const EMPTY_TEXTS: Record<QueueScope, Text> = { open: SUPPORT_TEXTS.noOpen, mine: SUPPORT_TEXTS.noneMine, all: SUPPORT_TEXTS.queueEmpty };
const REFRESH_MS = 2000;

// The technician's desk: who is signed in and how the desk is doing, invites
// for customers, the queue, and one request at a time.
export function SupportPage({ api }: { api: AppApi }) {
  const t = api.t;
  const client = supportClient(api);
  const [me, setMe] = useState<Technician | null>(null);
  const [signedOut, setSignedOut] = useState(false);
  const [tokenFile, setTokenFile] = useState<string | null>(null);
  const [scope, setScope] = useState<QueueScope>("open");
  // A list asked for under the previous choice must not replace the new one.
  const shownScope = useRef<QueueScope>("open");
  const [queue, setQueue] = useState<DeskRequest[]>([]);
  const [techs, setTechs] = useState<Technician[]>([]);
  const [stats, setStats] = useState<DeskStats | null>(null);
  const [invites, setInvites] = useState<Invite[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [invite, setInvite] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const fail = (e: unknown) => setError(deskFailure(e, t));
  // The queue, the desk's figures and the people come back together, so the
  // counts never disagree with the list for long.
  const refresh = (which: QueueScope = scope) =>
    Promise.all([
      client!.http("GET", `queue?scope=${which}&limit=200`).then((v) => {
        if (which === shownScope.current) setQueue((v as { requests?: DeskRequest[] }).requests ?? []);
      }),
      client!.http("GET", "stats").then((v) => setStats(v as DeskStats)),
      client!.http("GET", "technicians").then((v) => setTechs((v as { technicians?: Technician[] }).technicians ?? [])),
      client!.http("GET", "invites").then((v) => setInvites((v as { invites?: Invite[] }).invites ?? [])),
    ]).then(() => undefined, fail);
  useEffect(() => {
    if (!client) return;
    client.http("GET", "me").then(
      (v) => {
        setMe(v as Technician);
        void refresh();
      },
      (e) => {
        if (splitError(e).status !== 401) return fail(e);
        setSignedOut(true);
        // Where the program would read a token saved by hand.
        fleetClient(api)
          ?.connection()
          .then(
            (c) => setTokenFile(typeof c?.tokenFile === "string" ? c.tokenFile : null),
            () => undefined,
          );
      },
    );
  }, [api.bridge]);
  useEffect(() => {
    if (!me) return;
    // New requests arrive while the desk is open.
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [me, scope]);

  const title = t(SUPPORT_TEXTS.supportTitle);
  if (!client)
    return (
      <Page title={title}>
        <p class="muted">{t(SUPPORT_TEXTS.desktop)}</p>
      </Page>
    );
  if (error && isUnavailable(error))
    return (
      <Page title={title}>
        <Unavailable text={error} />
      </Page>
    );
  if (signedOut)
    return (
      <Page title={title}>
        <div class="card" data-testid="support-signed-out">
          <p>{t(SUPPORT_TEXTS.signedOut)}</p>
          {tokenFile && <p class="muted">{t(SUPPORT_TEXTS.orFile, { file: tokenFile })}</p>}
          <div class="row">
            <button type="button" class="button primary" onClick={() => api.navigate("fleet")}>
              {t(SUPPORT_TEXTS.openFleet)}
            </button>
          </div>
        </div>
      </Page>
    );
  return (
    <Page title={title}>
      <div class="support-top">
        <div class="card" data-testid="support-desk">
          {me ? <p>{t(SUPPORT_TEXTS.signedInAs, { name: me.name })}</p> : <p class="muted">…</p>}
          {me?.link && <p class="muted">{t(SUPPORT_TEXTS.myLink, { link: me.link })}</p>}
          {stats && (
            <p data-testid="support-stats">
              {t(SUPPORT_TEXTS.stats, {
                waiting: stats.waiting,
                inProgress: stats.inProgress,
                ended: stats.ended,
                cancelled: stats.cancelled,
              })}
              <br />
              {stats.averageRating === null
                ? t(SUPPORT_TEXTS.noRatings)
                : t(SUPPORT_TEXTS.averageRating, { avg: stats.averageRating.toFixed(1), n: stats.rated })}
            </p>
          )}
          <div class="row">
            <button
              type="button"
              class="button"
              disabled={!me}
              onClick={() =>
                client.http("POST", "invites", {}).then((v) => {
                  setError(null);
                  const code = String((v as { code?: unknown }).code ?? "");
                  setInvite(code);
                  setInvites((old) => [...old, { code, createdAt: Date.now() }]);
                }, fail)
              }
            >
              {t(SUPPORT_TEXTS.newInvite)}
            </button>
          </div>
          {/* Once the customer has used it, the code is no longer worth showing. */}
          {invite && invites.some((i) => i.code === invite) && (
            <p data-testid="support-invite">{t(SUPPORT_TEXTS.inviteCode, { code: invite })}</p>
          )}
          {invites.length > 0 && (
            <p class="muted" data-testid="support-invites">
              {t(SUPPORT_TEXTS.openInvites, { codes: invites.map((i) => i.code).join(", ") })}
            </p>
          )}
        </div>
        {techs.length > 0 && (
          <div class="card">
            <h2 class="card-title">{t(SUPPORT_TEXTS.technicians)}</h2>
            <ul class="list" data-testid="support-technicians">
              {techs.map((x) => (
                <li key={x.id} class="list-row">
                  <span>{x.name}</span>
                  <span class="muted">{t(SUPPORT_TEXTS.technicianLoad, { n: x.open ?? 0 })}</span>
                </li>
              ))}
            </ul>
          </div>
        )}
      </div>
      <div class="card">
        <h2 class="card-title">{t(SUPPORT_TEXTS.queue)}</h2>
        <div class="segmented" role="radiogroup" aria-label={t(SUPPORT_TEXTS.scope)}>
          {QUEUE_SCOPES.map((s) => (
            <button
              key={s}
              type="button"
              role="radio"
              aria-checked={s === scope}
              class={s === scope ? "seg active" : "seg"}
              onClick={() => {
                shownScope.current = s;
                setScope(s);
                void refresh(s);
              }}
            >
              {t(SCOPE_TEXTS[s])}
            </button>
          ))}
        </div>
        {queue.length === 0 ? (
          <p class="muted">{t(EMPTY_TEXTS[scope])}</p>
        ) : (
          <ul class="list" data-testid="support-queue">
            {queue.map((r) => (
              <li key={r.id} class="list-row">
                <button
                  type="button"
                  class={r.id === selected ? "button primary" : "button"}
                  aria-pressed={r.id === selected}
                  onClick={() => setSelected(r.id)}
                >
                  {r.customer}
                </button>
                <span class="muted">
                  {t(statusText(r.status))}
                  {r.technician ? ` · ${r.technician}` : ""}
                </span>
              </li>
            ))}
          </ul>
        )}
      </div>
      {selected && me && (
        <RequestPanel
          key={selected}
          api={api}
          id={selected}
          me={me}
          technicians={techs}
          onChanged={() => {
            setError(null);
            void refresh();
          }}
          onError={fail}
        />
      )}
      <ErrorLine text={error} />
    </Page>
  );
}
