import { useEffect, useMemo, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import type { Locale, Text } from "../../i18n/i18n";
import { NO_SERVICE_TEXT, programText } from "../../i18n/program";
import type { AppApi } from "../../shell/appapi";
import { groupDeviceId } from "../../engine/facade";
import { useApp, useRead } from "../../ui/hooks";
import { ErrorLine, isUnavailable, Page, Unavailable } from "../../ui/kit";
import { BookPanel, type BookEntry } from "./sealed";
import { BOOK_TEXTS } from "./texts";
import { version } from "../../../package.json";
import {
  AccountClient,
  accountClient,
  accountFailure,
  BookClient,
  deviceShown,
  readable,
  readAccountError,
  type AccountEvent,
  type AccountSession,
  type Device,
  type Group,
  type Me,
  type QrStart,
  type Shares,
  type SignIn,
  type TotpBegin,
} from "./client";
import { dateTimeText } from "../../i18n/dates";

// What the account service says of an account's sign-ins and changes, in its
// own words, with their Chinese; a line it words otherwise is shown as it came.
const SERVICE_TEXTS: readonly Text[] = [
  { en: "sign-up", zh: "注册" },
  { en: "password", zh: "密码" },
  { en: "emailed code", zh: "邮件验证码" },
  { en: "QR code", zh: "二维码" },
  { en: "{how} and TOTP", zh: "{how}和两步验证码" },
  { en: "signed in ({how})", zh: "登录（{how}）" },
  { en: "signed out", zh: "退出登录" },
  { en: "signed out a session", zh: "注销了一个会话" },
  { en: "used a recovery code", zh: "使用了一个恢复码" },
  { en: "bound the device {name}", zh: "绑定了设备 {name}" },
  { en: "created the account", zh: "创建了账户" },
  { en: "turned on two-step sign-in", zh: "开启了两步登录" },
  { en: "turned off two-step sign-in", zh: "关闭了两步登录" },
  { en: "made new recovery codes", zh: "生成了新的恢复码" },
  { en: "approved a sign-in by QR code", zh: "批准了一次二维码登录" },
  { en: "made the group {name}", zh: "创建了分组 {name}" },
  { en: "shared {name} with {email}", zh: "与 {email} 共享了 {name}" },
  { en: "removed a share", zh: "移除了一项共享" },
];

type T = AppApi["t"];

// Splits a base32 key into groups of four, as authenticator apps show it.
export const groupKey = (secret: string) => secret.replace(/(.{4})(?=.)/g, "$1 ");

const when = (ms: number, locale: Locale) => dateTimeText(ms, locale);

export function AddressBookPage({ api }: { api: AppApi }) {
  const t = api.t;
  const client = useMemo(() => accountClient(api), [api.bridge]);
  const book = useMemo(() => (api.bridge ? new BookClient(api.bridge) : null), [api.bridge]);
  const [me, setMe] = useState<Me | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [remoteOff, setRemoteOff] = useState(false);
  // Bumped after a change, so every card reads the account again.
  const [round, setRound] = useState(0);
  const fail = (e: unknown) => {
    const m = errorText(e);
    setError(isUnavailable(m) ? m : accountFailure(e));
  };
  const refresh = async () => {
    const v = await client!.me();
    setMe(v);
    setRound((n) => n + 1);
  };
  useEffect(() => {
    if (!client) return;
    client.onSignedOut = () => setMe(null);
    client.me().then(setMe, (e) => {
      const m = errorText(e);
      const { status, message } = readAccountError(e);
      // With remote connections off and no other service named, the program
      // refuses every account call at once: the page says that instead.
      if (status === null && message === NO_SERVICE_TEXT) return setRemoteOff(true);
      // Not signed in is the normal start, not an error to show.
      if (isUnavailable(m) || status !== 401) fail(e);
    });
  }, [client]);

  // After any sign-in: this computer joins the account's devices.
  const signedIn = async () => {
    setError(null);
    try {
      await client!.bindThisDevice(version);
    } catch (e) {
      fail(e);
    }
    await refresh().catch(fail);
  };
  const signOut = () =>
    client!
      .logOut()
      .catch(() => undefined)
      .then(() => {
        setMe(null);
        setError(null);
      });

  const title = t(BOOK_TEXTS.bookTitle);
  if (!client)
    return (
      <Page title={title}>
        <p class="muted">{t(BOOK_TEXTS.desktop)}</p>
      </Page>
    );
  if (remoteOff)
    return (
      <Page title={title}>
        <p class="muted" data-testid="book-remote-off">
          {t(BOOK_TEXTS.bookRemoteOff)}
        </p>
      </Page>
    );
  if (isUnavailable(error))
    return (
      <Page title={title}>
        <Unavailable text={error!} />
      </Page>
    );
  if (!me) {
    return (
      <Page title={title}>
        <SignInPanel client={client} t={t} onSignedIn={() => void signedIn()} error={error} setError={setError} />
      </Page>
    );
  }
  return (
    <Page title={title}>
      <div class="card account-head" data-testid="account">
        <p>{t(BOOK_TEXTS.signedInAs, { email: me.email })}</p>
        <button type="button" class="button" onClick={() => void signOut()}>
          {t(BOOK_TEXTS.signOut)}
        </button>
      </div>
      <ErrorLine text={error} />
      <BookPanel
        client={book!}
        t={t}
        onShare={async (entry: BookEntry, to: string) => {
          await client.share(to, entry);
          setRound((n) => n + 1);
        }}
      />
      <div class="account-grid">
        <SharesCard client={client} t={t} round={round} />
        <SecurityCard client={client} t={t} me={me} onChange={() => void refresh().catch(fail)} />
        <ApproveCard client={client} t={t} onApproved={() => setRound((n) => n + 1)} />
        <DevicesCard api={api} client={client} t={t} round={round} />
        <GroupsCard client={client} t={t} round={round} />
        <SessionsCard client={client} t={t} round={round} locale={api.locale} />
        <ActivityCard client={client} t={t} round={round} locale={api.locale} />
      </div>
    </Page>
  );
}

type Mode = "password" | "code" | "qr" | "signup";

const MIN_ACCOUNT_PASSWORD = 8;

// Something before and after one "@": what the service can send a code to.
function looksLikeEmail(text: string): boolean {
  return /^[^\s@]+@[^\s@]+$/.test(text.trim());
}

// Its failures and the page's (the account read when the page opened) are
// one line: the latest.
function SignInPanel({
  client,
  t,
  onSignedIn,
  error,
  setError,
}: {
  client: AccountClient;
  t: T;
  onSignedIn: () => void;
  error: string | null;
  setError: (e: string | null) => void;
}) {
  const [mode, setMode] = useState<Mode>("password");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [pending, setPending] = useState(false);
  const [qr, setQr] = useState<QrStart | null>(null);
  const [qrExpired, setQrExpired] = useState(false);
  const [busy, setBusy] = useState(false);

  // A sign-in either lands, or asks for the second factor first.
  const land = (r: SignIn | null) => {
    if (r?.secondFactor) {
      setPending(true);
      setCode("");
    } else {
      onSignedIn();
    }
  };
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(accountFailure(e));
    } finally {
      setBusy(false);
    }
  };

  // What the service offers besides the password; all of it when it does not say.
  const [caps, setCaps] = useState<Record<string, boolean> | null>(null);
  useEffect(() => {
    client.capabilities().then(setCaps, () => setCaps(null));
  }, [client]);

  // The QR sign-in asks every 2 s whether another computer approved it.
  useEffect(() => {
    if (!qr) return;
    const timer = setInterval(() => {
      client.qrPoll(qr.id).then(
        (r) => {
          if (r?.status === "approved") {
            setQr(null);
            land(r);
          }
          if (r?.status === "expired") {
            setQr(null);
            setQrExpired(true);
          }
        },
        (e) => {
          setQr(null);
          setError(accountFailure(e));
        },
      );
    }, 2000);
    return () => clearInterval(timer);
  }, [qr]);

  const field = (label: Text, value: string, set: (v: string) => void, type = "text", auto = "off", problemId?: string) => (
    <label class="field">
      <span>{t(label)}</span>
      <input
        type={type}
        autoComplete={auto}
        value={value}
        aria-invalid={problemId !== undefined}
        aria-describedby={problemId}
        onInput={(e) => set((e.target as HTMLInputElement).value)}
      />
    </label>
  );
  // Sign-up says why it cannot be sent yet, once something was typed.
  const signUpProblems = {
    email: email.trim() !== "" && !looksLikeEmail(email) ? BOOK_TEXTS.notAnEmail : null,
    password: password !== "" && password.length < MIN_ACCOUNT_PASSWORD ? BOOK_TEXTS.passwordTooShort : null,
  };

  if (pending) {
    return (
      <form
        class="card"
        data-testid="second-factor"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => {
            land(await client.secondFactor(code.trim()));
            setPending(false);
          });
        }}
      >
        <p>{t(BOOK_TEXTS.secondFactor)}</p>
        {field(BOOK_TEXTS.code, code, setCode, "text", "one-time-code")}
        <div class="row-actions">
          <button
            type="button"
            class="button"
            onClick={() => {
              setPending(false);
              setError(null);
            }}
          >
            {t(BOOK_TEXTS.cancel)}
          </button>
          <button type="submit" class="button primary" disabled={busy || !code.trim()}>
            {t(BOOK_TEXTS.verify)}
          </button>
        </div>
        <ErrorLine text={error} />
      </form>
    );
  }

  const tabs = (
    [
      ["password", BOOK_TEXTS.withPassword, "password"],
      ["code", BOOK_TEXTS.withCode, "otp"],
      ["qr", BOOK_TEXTS.withQr, "qr"],
      ["signup", BOOK_TEXTS.signUp, "signup"],
    ] as [Mode, Text, string][]
  ).filter(([, , cap]) => caps?.[cap] !== false);
  return (
    <div class="card" data-testid="sign-in">
      <h2 class="card-title">{t(BOOK_TEXTS.signIn)}</h2>
      <div class="segmented" role="tablist">
        {tabs.map(([m, label]) => (
          <button
            key={m}
            type="button"
            role="tab"
            aria-selected={mode === m}
            class={`seg${mode === m ? " active" : ""}`}
            onClick={() => {
              setMode(m);
              setError(null);
            }}
          >
            {t(label)}
          </button>
        ))}
      </div>
      {mode === "password" && (
        <form
          noValidate
          class="stack"
          onSubmit={(e) => {
            e.preventDefault();
            const pw = password;
            setPassword("");
            void run(async () => land(await client.logIn(email.trim(), pw)));
          }}
        >
          {field(BOOK_TEXTS.email, email, setEmail, "email", "username")}
          {field(BOOK_TEXTS.password, password, setPassword, "password", "current-password")}
          <button type="submit" class="button primary" disabled={busy || !email.trim() || !password}>
            {t(BOOK_TEXTS.signIn)}
          </button>
        </form>
      )}
      {mode === "code" && (
        <form
          noValidate
          class="stack"
          onSubmit={(e) => {
            e.preventDefault();
            if (!codeSent)
              void run(async () => {
                await client.otpStart(email.trim());
                setCodeSent(true);
                setCode("");
              });
            else void run(async () => land(await client.otpVerify(email.trim(), code.trim())));
          }}
        >
          {field(
            BOOK_TEXTS.email,
            email,
            (v) => {
              setEmail(v);
              setCodeSent(false);
            },
            "email",
            "username",
          )}
          {codeSent && <p class="muted">{t(BOOK_TEXTS.codeSent, { email: email.trim() })}</p>}
          {codeSent && field(BOOK_TEXTS.code, code, setCode, "text", "one-time-code")}
          <button type="submit" class="button primary" disabled={busy || !email.trim() || (codeSent && !code.trim())}>
            {t(codeSent ? BOOK_TEXTS.signIn : BOOK_TEXTS.sendCode)}
          </button>
        </form>
      )}
      {mode === "qr" && (
        <div class="stack" data-testid="qr-sign-in">
          {qr ? (
            <>
              <p class="code" data-testid="qr-code">
                {qr.code}
              </p>
              <p class="muted">{t(BOOK_TEXTS.qrHint)}</p>
              <p class="muted">{t(BOOK_TEXTS.qrWaiting)}</p>
            </>
          ) : (
            <>
              {qrExpired && <p class="muted">{t(BOOK_TEXTS.qrExpired)}</p>}
              <button
                type="button"
                class="button primary"
                disabled={busy}
                onClick={() =>
                  void run(async () => {
                    setQrExpired(false);
                    setQr(await client.qrStart());
                  })
                }
              >
                {t(BOOK_TEXTS.showQr)}
              </button>
            </>
          )}
        </div>
      )}
      {mode === "signup" && (
        <form
          noValidate
          class="stack"
          onSubmit={(e) => {
            e.preventDefault();
            const pw = password;
            setPassword("");
            void run(async () => land(await client.signUp(email.trim(), pw)));
          }}
        >
          {field(BOOK_TEXTS.email, email, setEmail, "email", "username", signUpProblems.email ? "signup-email-problem" : undefined)}
          {signUpProblems.email && (
            <p class="form-error small" id="signup-email-problem">
              {t(signUpProblems.email)}
            </p>
          )}
          {field(
            BOOK_TEXTS.newPassword,
            password,
            setPassword,
            "password",
            "new-password",
            signUpProblems.password ? "signup-password-problem" : undefined,
          )}
          {signUpProblems.password && (
            <p class="form-error small" id="signup-password-problem">
              {t(signUpProblems.password)}
            </p>
          )}
          <button type="submit" class="button primary" disabled={busy || !looksLikeEmail(email) || password.length < MIN_ACCOUNT_PASSWORD}>
            {t(BOOK_TEXTS.signUp)}
          </button>
        </form>
      )}
      <ErrorLine text={error} />
    </div>
  );
}

// A card's list, read again whenever `deps` change (the last list stays on a
// failure), with the failure of the card's last change beside it.
function useAccountList<V>(load: () => Promise<V>, deps: unknown[], initial: V) {
  const list = useRead(() => readable(load()), deps);
  const [failure, setFailure] = useState<string | null>(null);
  const reload = async () => {
    await list.reload();
    setFailure(null);
  };
  const fail = (e: unknown) => setFailure(accountFailure(e));
  return { value: list.value ?? initial, loaded: list.value !== null, error: failure ?? list.error, fail, reload };
}

function SecurityCard({ client, t, me, onChange }: { client: AccountClient; t: T; me: Me; onChange: () => void }) {
  const [setup, setSetup] = useState<TotpBegin | null>(null);
  const [recovery, setRecovery] = useState<string[] | null>(null);
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  const run = (work: () => Promise<void>) => {
    setError(null);
    work().catch((e) => setError(accountFailure(e)));
  };
  const codeField = (
    <label class="field">
      <span>{t(BOOK_TEXTS.code)}</span>
      <input autoComplete="one-time-code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
    </label>
  );
  return (
    <div class="card" data-testid="account-security">
      <h2 class="card-title">{t(BOOK_TEXTS.security)}</h2>
      {recovery ? (
        <>
          <p>{t(BOOK_TEXTS.recoveryTitle)}</p>
          <ul class="recovery-codes mono" data-testid="recovery-codes">
            {recovery.map((c) => (
              <li key={c}>{c}</li>
            ))}
          </ul>
          <button
            type="button"
            class="button"
            onClick={() => {
              setRecovery(null);
              onChange();
            }}
          >
            {t(BOOK_TEXTS.done)}
          </button>
        </>
      ) : setup ? (
        <form
          noValidate
          class="stack"
          onSubmit={(e) => {
            e.preventDefault();
            run(async () => {
              setRecovery(await client.totpConfirm(code.trim()));
              setSetup(null);
              setCode("");
            });
          }}
        >
          <p>{t(BOOK_TEXTS.totpSecret)}</p>
          <p class="mono totp-secret" data-testid="totp-secret">
            {groupKey(setup.secret)}
          </p>
          <p class="muted mono small-print">{setup.uri}</p>
          {codeField}
          <button type="submit" class="button primary" disabled={!code.trim()}>
            {t(BOOK_TEXTS.confirm)}
          </button>
        </form>
      ) : me.totp ? (
        <form noValidate class="stack" onSubmit={(e) => e.preventDefault()}>
          <p>{t(BOOK_TEXTS.totpOn, { n: me.recoveryLeft })}</p>
          {codeField}
          <div class="row-actions">
            <button
              type="button"
              class="button"
              disabled={!code.trim()}
              onClick={() =>
                run(async () => {
                  setRecovery(await client.recoveryRegenerate(code.trim()));
                  setCode("");
                })
              }
            >
              {t(BOOK_TEXTS.newRecovery)}
            </button>
            <button
              type="button"
              class="button danger"
              disabled={!code.trim()}
              onClick={() =>
                run(async () => {
                  await client.totpDisable(code.trim());
                  setCode("");
                  onChange();
                })
              }
            >
              {t(BOOK_TEXTS.turnOff)}
            </button>
          </div>
        </form>
      ) : (
        <>
          <p>{t(BOOK_TEXTS.totpOff)}</p>
          <button
            type="button"
            class="button primary"
            onClick={() =>
              run(async () => {
                setSetup(await client.totpBegin());
                setCode("");
              })
            }
          >
            {t(BOOK_TEXTS.turnOn)}
          </button>
        </>
      )}
      <ErrorLine text={error} />
    </div>
  );
}

function ApproveCard({ client, t, onApproved }: { client: AccountClient; t: T; onApproved: () => void }) {
  const [code, setCode] = useState("");
  const [done, setDone] = useState(false);
  const [error, setError] = useState<string | null>(null);
  return (
    <form
      class="card"
      data-testid="qr-approve"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        setError(null);
        setDone(false);
        client.qrApprove(code.trim().toUpperCase()).then(
          () => {
            setDone(true);
            setCode("");
            onApproved();
          },
          (x) => setError(accountFailure(x)),
        );
      }}
    >
      <h2 class="card-title">{t(BOOK_TEXTS.approveTitle)}</h2>
      <label class="field">
        <span>{t(BOOK_TEXTS.signInCode)}</span>
        <input class="mono" autoComplete="off" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
      </label>
      <button type="submit" class="button primary" disabled={!code.trim()}>
        {t(BOOK_TEXTS.approve)}
      </button>
      {done && (
        <p class="muted" role="status">
          {t(BOOK_TEXTS.approved)}
        </p>
      )}
      <ErrorLine text={error} />
    </form>
  );
}

// The account's devices, each by the ID people connect to it with, grouped
// as Home shows it: this computer (bound here, whatever number the account
// service gave it) by the ID its rendezvous service gave it, the engine's
// identity.
function DevicesCard({ api, client, t, round }: { api: AppApi; client: AccountClient; t: T; round: number }) {
  useApp(api);
  const { value, error } = useAccountList<Device[]>(() => client.devices(), [round], []);
  const here = api.identity?.deviceId ?? null;
  // What the program says this computer is at the service; until it has
  // answered (or where it cannot), what this page kept from its bind.
  const [known, setKnown] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void client.thisDevice().then((id) => {
      if (live) setKnown(id);
    });
    return () => {
      live = false;
    };
  }, [client, round]);
  const boundAs = known ?? client.boundAs();
  return (
    <div class="card" data-testid="account-devices">
      <h2 class="card-title">{t(BOOK_TEXTS.devices)}</h2>
      {value.length === 0 ? (
        <p class="muted">{t(BOOK_TEXTS.noDevices)}</p>
      ) : (
        <ul class="list">
          {value.map((d) => {
            const shown = deviceShown(String(d.id), here, boundAs);
            return (
              <li key={String(d.id)} class="list-row" data-device={shown.id}>
                <span class="row-title">
                  {d.name}
                  {shown.self && <span class="muted"> · {t(BOOK_TEXTS.thisOne)}</span>}
                </span>
                <span class="mono muted">
                  {groupDeviceId(shown.id)} · {d.version}
                </span>
              </li>
            );
          })}
        </ul>
      )}
      <ErrorLine text={error} />
    </div>
  );
}

function GroupsCard({ client, t, round }: { client: AccountClient; t: T; round: number }) {
  const { value, error, fail, reload } = useAccountList<Group[]>(() => client.groups(), [round], []);
  const [name, setName] = useState("");
  return (
    <form
      class="card"
      data-testid="account-groups"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        client.addGroup(name.trim()).then(() => {
          setName("");
          void reload();
        }, fail);
      }}
    >
      <h2 class="card-title">{t(BOOK_TEXTS.groups)}</h2>
      {value.length === 0 ? (
        <p class="muted">{t(BOOK_TEXTS.noGroups)}</p>
      ) : (
        <ul class="list">
          {value.map((g) => (
            <li key={g.id} class="list-row">
              <span class="row-title">{g.name}</span>
            </li>
          ))}
        </ul>
      )}
      <label class="field">
        <span>{t(BOOK_TEXTS.groupName)}</span>
        <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </label>
      <button type="submit" class="button" disabled={!name.trim()}>
        {t(BOOK_TEXTS.addGroup)}
      </button>
      <ErrorLine text={error} />
    </form>
  );
}

function SessionsCard({ client, t, round, locale }: { client: AccountClient; t: T; round: number; locale: Locale }) {
  const { value, error, fail, reload } = useAccountList<AccountSession[]>(() => client.sessions(), [round], []);
  return (
    <div class="card" data-testid="account-sessions">
      <h2 class="card-title">{t(BOOK_TEXTS.sessions)}</h2>
      <ul class="list">
        {value.map((s) => (
          <li key={s.id} class="list-row">
            <span>
              <span class="row-title">{programText(s.how, locale, SERVICE_TEXTS)}</span>{" "}
              <span class="muted">
                {when(s.createdAt, locale)}
                {s.current ? ` · ${t(BOOK_TEXTS.thisOne)}` : ""}
              </span>
            </span>
            {!s.current && (
              <button type="button" class="button small" onClick={() => client.revokeSession(s.id).then(() => void reload(), fail)}>
                {t(BOOK_TEXTS.revoke)}
              </button>
            )}
          </li>
        ))}
      </ul>
      <ErrorLine text={error} />
    </div>
  );
}

function ActivityCard({ client, t, round, locale }: { client: AccountClient; t: T; round: number; locale: Locale }) {
  const [which, setWhich] = useState<"history" | "audit">("history");
  return (
    <div class="card" data-testid="account-activity">
      <h2 class="card-title">{t(BOOK_TEXTS.activity)}</h2>
      <div class="segmented" role="tablist">
        {(["history", "audit"] as const).map((w) => (
          <button
            key={w}
            type="button"
            role="tab"
            aria-selected={which === w}
            class={`seg${which === w ? " active" : ""}`}
            onClick={() => setWhich(w)}
          >
            {t(BOOK_TEXTS[w])}
          </button>
        ))}
      </div>
      {/* A list of its own per tab: one tab never shows the other's events while its own load. */}
      <ActivityList key={which} client={client} t={t} round={round} locale={locale} which={which} />
    </div>
  );
}

function ActivityList({
  client,
  t,
  round,
  locale,
  which,
}: {
  client: AccountClient;
  t: T;
  round: number;
  locale: Locale;
  which: "history" | "audit";
}) {
  const { value, loaded, error } = useAccountList<AccountEvent[]>(
    () => (which === "history" ? client.history() : client.audit()),
    [round, which],
    [],
  );
  return (
    <>
      {value.length > 0 ? (
        <ul class="list">
          {[...value]
            .reverse()
            .slice(0, 20)
            .map((e, i) => (
              <li key={i} class="list-row">
                <span>{programText(e.event, locale, SERVICE_TEXTS)}</span>
                <span class="muted">{when(e.at, locale)}</span>
              </li>
            ))}
        </ul>
      ) : (
        loaded && <p class="muted">{t(BOOK_TEXTS.noActivity)}</p>
      )}
      <ErrorLine text={error} />
    </>
  );
}

function SharesCard({ client, t, round }: { client: AccountClient; t: T; round: number }) {
  const { value, error, fail, reload } = useAccountList<Shares>(() => client.shares(), [round], { outgoing: [], incoming: [] });
  const remove = (id: string) => client.unshare(id).then(() => void reload(), fail);
  const rows = (list: Shares["incoming"], who: "from" | "to") =>
    list.length === 0 ? (
      <p class="muted">{t(BOOK_TEXTS.noShares)}</p>
    ) : (
      <ul class="list">
        {list.map((s) => (
          <li key={s.id} class="list-row">
            <span>
              <span class="row-title">{s.entry.name}</span> <span class="mono">{groupDeviceId(s.entry.deviceId)}</span>{" "}
              <span class="muted">{t(BOOK_TEXTS[who], { email: String(s[who] ?? "") })}</span>
            </span>
            <button type="button" class="button small" onClick={() => void remove(s.id)}>
              {t(who === "from" ? BOOK_TEXTS.remove : BOOK_TEXTS.stopSharing)}
            </button>
          </li>
        ))}
      </ul>
    );
  return (
    <div class="card" data-testid="account-shares">
      <h2 class="card-title">{t(BOOK_TEXTS.shares)}</h2>
      <h3 class="label">{t(BOOK_TEXTS.sharedWithMe)}</h3>
      <div data-testid="shares-incoming">{rows(value.incoming, "from")}</div>
      <h3 class="label">{t(BOOK_TEXTS.sharedByMe)}</h3>
      <div data-testid="shares-outgoing">{rows(value.outgoing, "to")}</div>
      <ErrorLine text={error} />
    </div>
  );
}
