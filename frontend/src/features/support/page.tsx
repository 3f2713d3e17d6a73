import { useEffect, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { ErrorLine, isUnavailable, Page, translator, Unavailable } from "../pages/common";
import { type DeskRequest, splitError, supportHttp, type Technician } from "./service";

export const SUPPORT_TEXTS = {
  supportTitle: { en: "Support", zh: "支持" },
  desktop: { en: "This page needs the desktop app.", zh: "此页面需要桌面应用。" },
  signedOut: { en: "The help desk is for your organisation's technicians. Sign in with your organisation token on the Fleet page.", zh: "技术支持台供组织的技术人员使用。请在“设备群”页面用组织令牌登录。" },
  signedInAs: { en: "Technician: {name}", zh: "技术人员：{name}" },
  newInvite: { en: "New invite", zh: "新邀请" },
  inviteCode: { en: "Invite code for the customer: {code}", zh: "给客户的邀请码：{code}" },
  queue: { en: "Requests", zh: "请求" },
  queueEmpty: { en: "No requests yet.", zh: "暂无请求。" },
  problem: { en: "Problem: {text}", zh: "问题：{text}" },
  handledBy: { en: "Handled by {name}", zh: "负责人：{name}" },
  rated: { en: "Rated {n} of 5", zh: "评分 {n}/5" },
  claim: { en: "Claim", zh: "认领" },
  note: { en: "Note", zh: "备注" },
  addNote: { en: "Add note", zh: "添加备注" },
  transferTo: { en: "Transfer to", zh: "转交给" },
  transfer: { en: "Transfer", zh: "转交" },
  end: { en: "End request", zh: "结束请求" },
  failed: { en: "The help desk answered: {msg}", zh: "技术支持台回复：{msg}" },
  unreachable: { en: "Can't reach the help desk: {msg}", zh: "无法连接技术支持台：{msg}" },
  waiting: { en: "Waiting", zh: "等待中" },
  claimed: { en: "Claimed", zh: "已认领" },
  active: { en: "In session", zh: "会话中" },
  declined: { en: "Session declined", zh: "会话已拒绝" },
  ended: { en: "Ended", zh: "已结束" },
} satisfies Record<string, Text>;

export function statusText(status: string): Text {
  const known: Record<string, Text> = { waiting: SUPPORT_TEXTS.waiting, claimed: SUPPORT_TEXTS.claimed, active: SUPPORT_TEXTS.active, declined: SUPPORT_TEXTS.declined, ended: SUPPORT_TEXTS.ended };
  return known[status] ?? { en: status, zh: status };
}

// The technician's desk: the queue, one request at a time, invites for customers.
export function SupportPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const bridge = api.bridge;
  const [me, setMe] = useState<Technician | null>(null);
  const [signedOut, setSignedOut] = useState(false);
  const [queue, setQueue] = useState<DeskRequest[]>([]);
  const [techs, setTechs] = useState<Technician[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [invite, setInvite] = useState<string | null>(null);
  const [note, setNote] = useState("");
  const [transferTo, setTransferTo] = useState("");
  const [error, setError] = useState<string | null>(null);
  const fail = (e: unknown) => {
    const { status, message } = splitError(e);
    setError(isUnavailable(message) ? message : t(status === 0 ? SUPPORT_TEXTS.unreachable : SUPPORT_TEXTS.failed, { msg: message }));
  };
  const loadQueue = () => supportHttp(bridge!, "GET", "queue?scope=all&limit=200")
    .then((v) => setQueue((v as { requests?: DeskRequest[] }).requests ?? []), fail);
  useEffect(() => {
    if (!bridge) return;
    supportHttp(bridge, "GET", "me").then((v) => {
      setMe(v as Technician);
      void loadQueue();
      supportHttp(bridge, "GET", "technicians").then((l) => setTechs((l as { technicians?: Technician[] }).technicians ?? []), fail);
    }, (e) => (splitError(e).status === 401 ? setSignedOut(true) : fail(e)));
  }, [bridge]);
  useEffect(() => {
    if (!me) return;
    // New requests arrive while the desk is open.
    const timer = setInterval(() => void loadQueue(), 2000);
    return () => clearInterval(timer);
  }, [me]);
  const act = (id: string, action: string, body: unknown = {}) =>
    supportHttp(bridge!, "POST", `requests/${id}/${action}`, body).then(() => { setError(null); return loadQueue(); }, fail);

  const title = t(SUPPORT_TEXTS.supportTitle);
  if (!bridge) return <Page title={title}><p class="muted">{t(SUPPORT_TEXTS.desktop)}</p></Page>;
  if (error && isUnavailable(error)) return <Page title={title}><Unavailable text={error} /></Page>;
  if (signedOut) return <Page title={title}><p class="muted" data-testid="support-signed-out">{t(SUPPORT_TEXTS.signedOut)}</p></Page>;
  const current = queue.find((r) => r.id === selected) ?? null;
  const others = techs.filter((x) => x.name !== current?.technician);
  return (
    <Page title={title}>
      <div class="card" data-testid="support-desk">
        {me ? <p>{t(SUPPORT_TEXTS.signedInAs, { name: me.name })}</p> : <p class="muted">…</p>}
        <button type="button" class="button" disabled={!me} onClick={() => supportHttp(bridge, "POST", "invites", {})
          .then((v) => { setError(null); setInvite(String((v as { code?: unknown }).code ?? "")); }, fail)}>{t(SUPPORT_TEXTS.newInvite)}</button>
        {invite && <p data-testid="support-invite">{t(SUPPORT_TEXTS.inviteCode, { code: invite })}</p>}
      </div>
      <div class="card">
        <h2 class="card-title">{t(SUPPORT_TEXTS.queue)}</h2>
        {queue.length === 0 ? <p class="muted">{t(SUPPORT_TEXTS.queueEmpty)}</p> : (
          <ul class="list" data-testid="support-queue">
            {queue.map((r) => (
              <li key={r.id} class="list-row">
                <button type="button" class={r.id === selected ? "button primary" : "button"} aria-pressed={r.id === selected}
                  onClick={() => setSelected(r.id)}>{r.customer}</button>
                <span class="muted"> {t(statusText(r.status))}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
      {current && (
        <div class="card" data-testid="support-request">
          <h2 class="card-title">{current.customer} · {t(statusText(current.status))}</h2>
          {current.problem && <p>{t(SUPPORT_TEXTS.problem, { text: current.problem })}</p>}
          {current.technician && <p>{t(SUPPORT_TEXTS.handledBy, { name: current.technician })}</p>}
          {current.rating !== undefined && <p data-testid="support-rating">{t(SUPPORT_TEXTS.rated, { n: current.rating })}</p>}
          {current.notes.length > 0 && <ul class="list" data-testid="support-notes">{current.notes.map((n, i) => <li key={i} class="list-row">{n.by}: {n.text}</li>)}</ul>}
          {current.status === "waiting" && <button type="button" class="button primary" onClick={() => void act(current.id, "claim")}>{t(SUPPORT_TEXTS.claim)}</button>}
          <form noValidate onSubmit={(e) => {
            e.preventDefault();
            const text = note.trim();
            if (text) void act(current.id, "notes", { text }).then(() => setNote(""));
          }}>
            <label class="field"><span>{t(SUPPORT_TEXTS.note)}</span>
              <textarea value={note} onInput={(e) => setNote((e.target as HTMLTextAreaElement).value)} /></label>
            <button type="submit" class="button" disabled={!note.trim()}>{t(SUPPORT_TEXTS.addNote)}</button>
          </form>
          {current.status !== "ended" && current.status !== "waiting" && others.length > 0 && (
            <div class="row">
              <label class="field"><span>{t(SUPPORT_TEXTS.transferTo)}</span>
                <select value={transferTo} onChange={(e) => setTransferTo((e.target as HTMLSelectElement).value)}>
                  <option value="">—</option>
                  {others.map((x) => <option key={x.id} value={x.id}>{x.name}</option>)}
                </select></label>
              <button type="button" class="button" disabled={!transferTo} onClick={() => void act(current.id, "transfer", { technician: transferTo }).then(() => setTransferTo(""))}>{t(SUPPORT_TEXTS.transfer)}</button>
            </div>
          )}
          {current.status !== "ended" && <button type="button" class="button" onClick={() => void act(current.id, "end")}>{t(SUPPORT_TEXTS.end)}</button>}
        </div>
      )}
      <ErrorLine text={error} />
    </Page>
  );
}
