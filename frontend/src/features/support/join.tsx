import { useEffect, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { ErrorLine, isUnavailable, Page, Unavailable } from "../../ui/kit";
import { type CustomerRequest, splitError, supportClient } from "./client";
import { deskFailure } from "./texts";

export const JOIN_TEXTS = {
  joinTitle: { en: "Get help", zh: "获取帮助" },
  desktop: { en: "This page needs the desktop app.", zh: "此页面需要桌面应用。" },
  intro: {
    en: "A technician gave you an invite code or a link. Enter it to ask for help.",
    zh: "技术人员给了您一个邀请码或链接。输入它以请求帮助。",
  },
  code: { en: "Invite code or link", zh: "邀请码或链接" },
  name: { en: "Your name", zh: "您的姓名" },
  problem: { en: "What do you need help with?", zh: "您需要什么帮助？" },
  ask: { en: "Ask for help", zh: "请求帮助" },
  waiting: { en: "Waiting for a technician…", zh: "正在等待技术人员…" },
  waitingFor: { en: "Waiting for {tech}…", zh: "正在等待 {tech}…" },
  withdraw: { en: "Withdraw my request", zh: "撤回我的请求" },
  elevationAsked: { en: "{tech} asks for administrator rights: {reason}", zh: "{tech} 请求管理员权限：{reason}" },
  allow: { en: "Allow", zh: "允许" },
  refuse: { en: "Refuse", zh: "拒绝" },
  elevationGranted: { en: "You gave {tech} administrator rights.", zh: "您已授予 {tech} 管理员权限。" },
  elevationDenied: { en: "You refused administrator rights.", zh: "您拒绝了管理员权限。" },
  cancelled: { en: "The request was closed without a session.", zh: "该请求已关闭，未进行会话。" },
  summary: { en: "What the technician did: {text}", zh: "技术人员的处理：{text}" },
  offer: { en: "{tech} wants to connect to this computer.", zh: "{tech} 想要连接到这台电脑。" },
  accept: { en: "Accept", zh: "接受" },
  decline: { en: "Decline", zh: "拒绝" },
  active: { en: "{tech} is helping you.", zh: "{tech} 正在帮助您。" },
  declined: { en: "You declined the session. {tech} can still end the request.", zh: "您拒绝了会话。{tech} 仍可结束请求。" },
  endSession: { en: "End session", zh: "结束会话" },
  ended: { en: "The help session has ended.", zh: "帮助会话已结束。" },
  rate: { en: "How did it go?", zh: "体验如何？" },
  stars: { en: "{n} of 5", zh: "{n}/5" },
  thanks: { en: "Thank you for rating this session {n} of 5.", zh: "感谢您为本次会话评分 {n}/5。" },
  another: { en: "Ask for help again", zh: "再次请求帮助" },
  badCode: {
    en: "That invite code or link is not valid. Ask the technician for a new one.",
    zh: "邀请码或链接无效。请向技术人员索取新的。",
  },
  someone: { en: "A technician", zh: "一位技术人员" },
} satisfies Record<string, Text>;

// A technician's link names them by its last part; digits alone are an
// invite code.
export function helpTarget(text: string): { redeem: string } | { ask: string } | null {
  const t = text.trim();
  if (/^\d{1,12}$/.test(t)) return { redeem: t };
  const last = t.replace(/\/+$/, "").split("/").pop() ?? "";
  return /^[A-Za-z0-9_-]{1,64}$/.test(last) ? { ask: last } : null;
}

// The customer's side: redeem a technician's invite or ask through their link, then follow the request
// (accept or decline the session, answer a request for administrator rights,
// end it, rate it). The program keeps the
// session's token; the page keeps nothing.
export function SupportJoinPage({ api }: { api: AppApi }) {
  const t = api.t;
  const client = supportClient(api);
  const [request, setRequest] = useState<CustomerRequest | null>(null);
  const [asking, setAsking] = useState(false);
  const [code, setCode] = useState("");
  const [name, setName] = useState("");
  const [problem, setProblem] = useState("");
  const [error, setError] = useState<string | null>(null);
  // The technician a link names, shown while the request waits.
  const [linkTech, setLinkTech] = useState<string | null>(null);
  const fail = (e: unknown) => setError(deskFailure(e, t));
  const load = () =>
    client!.http("GET", "session").then(
      (v) => setRequest(v as CustomerRequest),
      (e) => {
        // No session yet is the normal start.
        if (splitError(e).status !== 401) fail(e);
      },
    );
  useEffect(() => {
    if (client) void load();
  }, [api.bridge]);
  const closed = request !== null && ((request.status === "ended" && request.rating !== null) || request.status === "cancelled");
  const open = request !== null && !closed;
  useEffect(() => {
    if (!open) return;
    const timer = setInterval(() => void load(), 2000);
    return () => clearInterval(timer);
  }, [open]);
  const post = (path: string, body: unknown = {}) =>
    client!.http("POST", path, body).then((v) => {
      setError(null);
      setRequest(v as CustomerRequest);
    }, fail);

  const title = t(JOIN_TEXTS.joinTitle);
  if (!client)
    return (
      <Page title={title}>
        <p class="muted">{t(JOIN_TEXTS.desktop)}</p>
      </Page>
    );
  if (error && isUnavailable(error))
    return (
      <Page title={title}>
        <Unavailable text={error} />
      </Page>
    );
  const tech = request?.technician ?? t(JOIN_TEXTS.someone);
  const showForm = request === null || (asking && closed);
  return (
    <Page title={title}>
      {showForm ? (
        <form
          class="card"
          data-testid="support-join"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            const target = helpTarget(code);
            const who = { name: name.trim(), problem: problem.trim() };
            if (!target) {
              setError(t(JOIN_TEXTS.badCode));
              return;
            }
            const asked =
              "redeem" in target
                ? client.http("POST", "redeem", { code: target.redeem, ...who }).then((v) => {
                    setLinkTech(null);
                    return v;
                  })
                : client.http("GET", `link/${target.ask}`).then((l) => {
                    setLinkTech(String((l as { technician?: unknown }).technician ?? "") || null);
                    return client.http("POST", `ask/${target.ask}`, who);
                  });
            asked.then(
              (v) => {
                setError(null);
                setAsking(false);
                setCode("");
                setRequest((v as { request: CustomerRequest }).request);
              },
              (err) => (splitError(err).status === 404 ? setError(t(JOIN_TEXTS.badCode)) : fail(err)),
            );
          }}
        >
          <p class="muted">{t(JOIN_TEXTS.intro)}</p>
          <label class="field">
            <span>{t(JOIN_TEXTS.code)}</span>
            <input inputMode="numeric" autoComplete="off" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
          </label>
          <label class="field">
            <span>{t(JOIN_TEXTS.name)}</span>
            <input autoComplete="name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          </label>
          <label class="field">
            <span>{t(JOIN_TEXTS.problem)}</span>
            <textarea value={problem} onInput={(e) => setProblem((e.target as HTMLTextAreaElement).value)} />
          </label>
          <button type="submit" class="button primary" disabled={!code.trim() || !name.trim()}>
            {t(JOIN_TEXTS.ask)}
          </button>
        </form>
      ) : (
        <div class="card" data-testid="support-session">
          {request.status === "waiting" && (
            <>
              <p>{linkTech ? t(JOIN_TEXTS.waitingFor, { tech: linkTech }) : t(JOIN_TEXTS.waiting)}</p>
              <div class="row">
                <button type="button" class="button" onClick={() => void post("session/end")}>
                  {t(JOIN_TEXTS.withdraw)}
                </button>
              </div>
            </>
          )}
          {request.status === "claimed" && (
            <>
              <p>{t(JOIN_TEXTS.offer, { tech })}</p>
              <div class="row">
                <button type="button" class="button primary" onClick={() => void post("session/accept")}>
                  {t(JOIN_TEXTS.accept)}
                </button>
                <button type="button" class="button" onClick={() => void post("session/decline")}>
                  {t(JOIN_TEXTS.decline)}
                </button>
              </div>
            </>
          )}
          {request.status === "active" && <p>{t(JOIN_TEXTS.active, { tech })}</p>}
          {request.status === "active" && request.elevation?.state === "asked" && (
            <div class="support-ask" role="group" data-testid="support-elevation-ask">
              <p>{t(JOIN_TEXTS.elevationAsked, { tech, reason: request.elevation.reason })}</p>
              <div class="row">
                <button type="button" class="button primary" onClick={() => void post("session/elevation", { allow: true })}>
                  {t(JOIN_TEXTS.allow)}
                </button>
                <button type="button" class="button" onClick={() => void post("session/elevation", { allow: false })}>
                  {t(JOIN_TEXTS.refuse)}
                </button>
              </div>
            </div>
          )}
          {request.status === "active" && request.elevation?.state === "granted" && <p>{t(JOIN_TEXTS.elevationGranted, { tech })}</p>}
          {request.status === "active" && request.elevation?.state === "denied" && <p>{t(JOIN_TEXTS.elevationDenied)}</p>}
          {request.status === "declined" && <p>{t(JOIN_TEXTS.declined, { tech })}</p>}
          {(request.status === "active" || request.status === "declined") && (
            <div class="row">
              <button type="button" class="button" onClick={() => void post("session/end")}>
                {t(JOIN_TEXTS.endSession)}
              </button>
            </div>
          )}
          {request.status === "ended" && <p>{t(JOIN_TEXTS.ended)}</p>}
          {request.status === "ended" && request.summary && (
            <p data-testid="support-summary">{t(JOIN_TEXTS.summary, { text: request.summary })}</p>
          )}
          {request.status === "cancelled" && <p>{t(JOIN_TEXTS.cancelled)}</p>}
          {request.status === "ended" && request.rating === null && (
            <div class="support-ask" role="group" aria-label={t(JOIN_TEXTS.rate)}>
              <p>{t(JOIN_TEXTS.rate)}</p>
              <div class="row">
                {[1, 2, 3, 4, 5].map((n) => (
                  <button key={n} type="button" class="button" onClick={() => void post("session/rate", { rating: n })}>
                    {t(JOIN_TEXTS.stars, { n })}
                  </button>
                ))}
              </div>
            </div>
          )}
          {request.status === "ended" && request.rating !== null && (
            <p data-testid="support-thanks">{t(JOIN_TEXTS.thanks, { n: request.rating })}</p>
          )}
          {closed && (
            <div class="row">
              <button type="button" class="button" onClick={() => setAsking(true)}>
                {t(JOIN_TEXTS.another)}
              </button>
            </div>
          )}
        </div>
      )}
      <ErrorLine text={error} />
    </Page>
  );
}
