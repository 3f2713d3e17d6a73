import { useEffect, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { errorMessage, ErrorLine, isUnavailable, Page, translator, Unavailable } from "../pages/common";
import { accountErrorText } from "../pages/rules";
import { BookPanel } from "../pages/book";

export const BOOK_TEXTS = {
  desktop: { en: "This page needs the desktop app.", zh: "此页面需要桌面应用。" },
  bookTitle: { en: "Address book", zh: "通讯录" },
  signIn: { en: "Sign in", zh: "登录" },
  email: { en: "Email", zh: "邮箱" },
  password: { en: "Password", zh: "密码" },
  signedInAs: { en: "Signed in as {email}", zh: "已登录：{email}" },
  signOut: { en: "Sign out", zh: "退出登录" },
  bookEmpty: { en: "Your address book is empty.", zh: "通讯录为空。" },
  bookRemoteOff: {
    en: "Accounts need a rendezvous service, and remote connections are off in this build (TR_RDV=off).",
    zh: "账户需要会合服务，而此版本已关闭远程连接（TR_RDV=off）。",
  },
} satisfies Record<string, Text>;

// Address book: every account call goes through the program, which keeps
// the bearer token; the page never holds it.
interface Me { email?: string; [k: string]: unknown }

export function statusOf(error: string): number | null {
  const m = /\b(401|404|409|429|503|5\d\d|4\d\d)\b/.exec(error);
  if (m) return Number(m[1]);
  return /reach|connect|resolve|timed out|network/i.test(error) ? null : 0;
}

export function AddressBookPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const [me, setMe] = useState<Me | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const http = (method: string, path: string, body?: unknown) =>
    api.bridge!.invoke<unknown>("accounts_http", body === undefined ? { method, path } : { method, path, body });
  const fail = (e: unknown) => {
    const m = errorMessage(e);
    setError(isUnavailable(m) ? m : accountErrorText(statusOf(m), m));
  };
  // Accounts live on a rendezvous service: with remote connections off and
  // no service answering, the page says that rather than a network failure.
  const [remoteOff, setRemoteOff] = useState(false);
  useEffect(() => {
    if (!api.bridge) return;
    http("GET", "/v1/acct/me").then((v) => setMe(v as Me), async (e) => {
      const m = errorMessage(e);
      if (!isUnavailable(m) && statusOf(m) === null) {
        const host = await api.bridge!.invoke<{ remote?: string }>("host_status").catch(() => null);
        if (host?.remote === "off") return setRemoteOff(true);
      }
      // Not signed in is the normal start, not an error to show.
      if (isUnavailable(m) || statusOf(m) !== 401) fail(e);
    });
  }, [api.bridge]);
  const title = t(BOOK_TEXTS.bookTitle);
  if (!api.bridge) return <Page title={title}><p class="muted">{t(BOOK_TEXTS.desktop)}</p></Page>;
  if (remoteOff) return <Page title={title}><p class="muted" data-testid="book-remote-off">{t(BOOK_TEXTS.bookRemoteOff)}</p></Page>;
  if (isUnavailable(error)) return <Page title={title}><Unavailable text={error!} /></Page>;
  return (
    <Page title={title}>
      {me ? (
        <div class="card">
          <p>{t(BOOK_TEXTS.signedInAs, { email: String(me.email ?? "") })}</p>
          <button type="button" class="button" onClick={() => http("POST", "/v1/acct/logout", {}).then(() => setMe(null), fail)}>{t(BOOK_TEXTS.signOut)}</button>
        </div>
      ) : (
        <form class="card" noValidate onSubmit={(e) => {
          e.preventDefault();
          const pw = password;
          setPassword("");
          http("POST", "/v1/acct/login", { email: email.trim(), password: pw })
            .then(() => http("GET", "/v1/acct/me")).then((v) => { setError(null); setMe(v as Me); }, fail);
        }}>
          <h2 class="card-title">{t(BOOK_TEXTS.signIn)}</h2>
          <label class="field"><span>{t(BOOK_TEXTS.email)}</span>
            <input type="email" autoComplete="username" value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} /></label>
          <label class="field"><span>{t(BOOK_TEXTS.password)}</span>
            <input type="password" autoComplete="current-password" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} /></label>
          <button type="submit" class="button primary" disabled={!email.trim() || !password}>{t(BOOK_TEXTS.signIn)}</button>
        </form>
      )}
      {me && <BookPanel bridge={api.bridge} locale={api.locale} />}
      <ErrorLine text={error} />
    </Page>
  );
}
