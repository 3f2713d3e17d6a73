import { useEffect, useRef, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { statusText, SUPPORT_TEXTS } from "./texts";
import { type DeskEvent, type DeskRequest, type Note, supportClient, type Technician } from "./client";
import { dateTimeText } from "../../i18n/dates";

export const EVENT_TEXTS: Record<string, Text> = {
  asked: { en: "{by} asked for help: {text}", zh: "{by} 请求帮助：{text}" },
  claimed: { en: "{by} claimed the request", zh: "{by} 认领了请求" },
  accepted: { en: "{by} accepted the session", zh: "{by} 接受了会话" },
  declined: { en: "{by} declined the session", zh: "{by} 拒绝了会话" },
  note: { en: "{by} added a note", zh: "{by} 添加了备注" },
  released: { en: "{by} put the request back in the queue", zh: "{by} 将请求放回队列" },
  transferred: { en: "{by} transferred the request to {text}", zh: "{by} 将请求转交给 {text}" },
  "elevation-asked": { en: "{by} asked for administrator rights: {text}", zh: "{by} 请求管理员权限：{text}" },
  "elevation-granted": { en: "{by} granted administrator rights", zh: "{by} 授予了管理员权限" },
  "elevation-denied": { en: "{by} refused administrator rights", zh: "{by} 拒绝了管理员权限" },
  summary: { en: "{by} wrote the summary", zh: "{by} 写了总结" },
  cancelled: { en: "{by} cancelled the request", zh: "{by} 取消了请求" },
  ended: { en: "{by} ended the request", zh: "{by} 结束了请求" },
  rated: { en: "{by} rated the session {text} of 5", zh: "{by} 为会话评分 {text}/5" },
};

export function eventText(e: DeskEvent, t: (x: Text, args?: Record<string, string | number>) => string): string {
  const known = EVENT_TEXTS[e.kind];
  if (!known) return `${e.by}: ${e.kind}${e.text ? ` ${e.text}` : ""}`;
  return t(known, { by: e.by, text: e.text ?? "" }).replace(/: $/, "");
}

const LIVE_MS = 1500;

// One request: what the customer asked, its live timeline, the technicians'
// notes and what its technician may do next.
export function RequestPanel({
  api,
  id,
  me,
  technicians,
  onChanged,
  onError,
}: {
  api: AppApi;
  id: string;
  me: Technician;
  technicians: Technician[];
  onChanged: () => void;
  onError: (e: unknown) => void;
}) {
  const t = api.t;
  const client = supportClient(api)!;
  const [request, setRequest] = useState<DeskRequest | null>(null);
  const [notes, setNotes] = useState<Note[]>([]);
  const [events, setEvents] = useState<DeskEvent[]>([]);
  const lastSeq = useRef(0);
  const [note, setNote] = useState("");
  const [transferTo, setTransferTo] = useState("");
  const [reason, setReason] = useState("");
  const [summary, setSummary] = useState("");
  const base = `requests/${encodeURIComponent(id)}`;
  const load = () =>
    Promise.all([
      client.http("GET", base).then((v) => setRequest(v as DeskRequest)),
      client.http("GET", `${base}/notes`).then((v) => setNotes((v as { notes?: Note[] }).notes ?? [])),
      // Only what came after the last step seen, so the timeline grows in place.
      client.http("GET", `${base}/events?after=${lastSeq.current}`).then((v) => {
        const fresh = ((v as { events?: DeskEvent[] }).events ?? []).filter((e) => e.seq > lastSeq.current);
        if (fresh.length === 0) return;
        lastSeq.current = fresh[fresh.length - 1]!.seq;
        setEvents((old) => [...old, ...fresh]);
      }),
    ]).then(() => undefined, onError);
  useEffect(() => {
    void load();
    const timer = setInterval(() => void load(), LIVE_MS);
    return () => clearInterval(timer);
  }, [id]);
  const act = (action: string, body: unknown = {}) =>
    client.http("POST", `${base}/${action}`, body).then(
      (v) => {
        setRequest(v as DeskRequest);
        onChanged();
        void load();
        return true;
      },
      (e) => {
        onError(e);
        return false;
      },
    );

  if (!request)
    return (
      <div class="card muted" data-testid="support-request">
        …
      </div>
    );
  const mine = request.technicianId === me.id;
  const closed = request.status === "ended" || request.status === "cancelled";
  const taken = !closed && request.status !== "waiting";
  const others = technicians.filter((x) => x.id !== request.technicianId);
  const elevation = request.elevation;
  return (
    <div class="card support-request" data-testid="support-request">
      <div>
        <h2 class="card-title">
          {request.customer} · {t(statusText(request.status))}
        </h2>
        {request.problem && <p>{t(SUPPORT_TEXTS.problem, { text: request.problem })}</p>}
        {request.technician && <p>{t(SUPPORT_TEXTS.handledBy, { name: request.technician })}</p>}
        {elevation && (
          <p data-testid="support-elevation">
            {elevation.state === "asked"
              ? t(SUPPORT_TEXTS.elevationAsked, { reason: elevation.reason })
              : t(elevation.state === "granted" ? SUPPORT_TEXTS.elevationGranted : SUPPORT_TEXTS.elevationDenied)}
          </p>
        )}
        {request.summary && <p data-testid="support-summary">{t(SUPPORT_TEXTS.summaryShown, { text: request.summary })}</p>}
        {request.rating !== null && <p data-testid="support-rating">{t(SUPPORT_TEXTS.rated, { n: request.rating })}</p>}
        <div class="row">
          {request.status === "waiting" && (
            <button type="button" class="button primary" onClick={() => void act("claim")}>
              {t(SUPPORT_TEXTS.claim)}
            </button>
          )}
          {taken && mine && (
            <button type="button" class="button" onClick={() => void act("release")}>
              {t(SUPPORT_TEXTS.release)}
            </button>
          )}
          {taken && mine && (
            <button type="button" class="button" onClick={() => void act("end")}>
              {t(SUPPORT_TEXTS.end)}
            </button>
          )}
          {(request.status === "waiting" || (taken && mine)) && (
            <button type="button" class="button danger" onClick={() => void act("cancel")}>
              {t(SUPPORT_TEXTS.cancel)}
            </button>
          )}
        </div>
        {taken && mine && others.length > 0 && (
          <div class="row">
            <label class="field">
              <span>{t(SUPPORT_TEXTS.transferTo)}</span>
              <select value={transferTo} onChange={(e) => setTransferTo((e.target as HTMLSelectElement).value)}>
                <option value="">—</option>
                {others.map((x) => (
                  <option key={x.id} value={x.id}>
                    {x.name}
                  </option>
                ))}
              </select>
            </label>
            <button
              type="button"
              class="button"
              disabled={!transferTo}
              onClick={() => void act("transfer", { technician: transferTo }).then(() => setTransferTo(""))}
            >
              {t(SUPPORT_TEXTS.transfer)}
            </button>
          </div>
        )}
        {mine && request.status === "active" && elevation?.state !== "asked" && (
          <form
            class="row"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              const text = reason.trim();
              if (text) void act("elevation", { reason: text }).then((ok) => ok && setReason(""));
            }}
          >
            <label class="field">
              <span>{t(SUPPORT_TEXTS.elevationReason)}</span>
              <input value={reason} onInput={(e) => setReason((e.target as HTMLInputElement).value)} />
            </label>
            <button type="submit" class="button" disabled={!reason.trim()}>
              {t(SUPPORT_TEXTS.askElevation)}
            </button>
          </form>
        )}
        {mine && request.status !== "waiting" && (
          <form
            class="row"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              const text = summary.trim();
              if (text) void act("summary", { text }).then((ok) => ok && setSummary(""));
            }}
          >
            <label class="field">
              <span>{t(SUPPORT_TEXTS.summary)}</span>
              <textarea rows={2} value={summary} onInput={(e) => setSummary((e.target as HTMLTextAreaElement).value)} />
            </label>
            <button type="submit" class="button" disabled={!summary.trim()}>
              {t(SUPPORT_TEXTS.saveSummary)}
            </button>
          </form>
        )}
        <h3 class="card-title">{t(SUPPORT_TEXTS.notes)}</h3>
        {notes.length > 0 && (
          <ul class="list" data-testid="support-notes">
            {notes.map((n, i) => (
              <li key={i} class="list-row">
                {n.by}: {n.text}
              </li>
            ))}
          </ul>
        )}
        <form
          class="row"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            const text = note.trim();
            if (text) void act("notes", { text }).then((ok) => ok && setNote(""));
          }}
        >
          <label class="field">
            <span>{t(SUPPORT_TEXTS.note)}</span>
            <textarea rows={2} value={note} onInput={(e) => setNote((e.target as HTMLTextAreaElement).value)} />
          </label>
          <button type="submit" class="button" disabled={!note.trim()}>
            {t(SUPPORT_TEXTS.addNote)}
          </button>
        </form>
      </div>
      <div class="support-timeline">
        <h3 class="card-title">{t(SUPPORT_TEXTS.timeline)}</h3>
        <ol class="list" data-testid="support-events">
          {events.map((e) => (
            <li key={e.seq} class="list-row">
              <span>{eventText(e, t)}</span>
              <span class="muted">{dateTimeText(e.at, api.locale)}</span>
            </li>
          ))}
        </ol>
      </div>
    </div>
  );
}
