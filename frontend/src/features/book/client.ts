import type { Bridge } from "../../bridge/bridge";
import { errorText } from "../../base/errors";
import { localStore, readJson, saveJson, type KeyValue } from "../../base/storage";
import { shownText, type Text } from "../../i18n/i18n";
import { serviceFailureText } from "../../i18n/program";
import type { AppApi } from "../../shell/appapi";

// The account service as the address book uses it. Every request goes through
// `accounts_http`: the program adds the signed-in account's bearer and keeps
// any token a reply carries, so the page only ever learns whether it is
// signed in.

export interface Me {
  email: string;
  totp: boolean;
  recoveryLeft: number;
}
export interface SignIn {
  email?: string;
  secondFactor?: string;
  status?: string;
}
export interface QrStart {
  id: string;
  code: string;
  expiresIn: number;
}
export interface TotpBegin {
  secret: string;
  uri: string;
}
export interface Device {
  id: number | string;
  name: string;
  version: string;
  boundAt: number;
}
export interface Group {
  id: string;
  name: string;
  devices: unknown[];
}
export interface SharedEntry {
  name: string;
  deviceId: string;
  note: string;
}
export interface Share {
  id: string;
  to?: string;
  from?: string;
  entry: SharedEntry;
}
export interface Shares {
  outgoing: Share[];
  incoming: Share[];
}
export interface AccountSession {
  id: string;
  how: string;
  createdAt: number;
  current: boolean;
}
export interface AccountEvent {
  at: number;
  event: string;
}

// "{status} {message}" from the program; status 0 is a call that got no reply.
export function readAccountError(e: unknown): { status: number | null; message: string } {
  const text = errorText(e);
  const m = /^(\d{1,3}) ([\s\S]*)$/.exec(text);
  if (!m) return { status: -1, message: text };
  const status = Number(m[1]);
  return { status: status === 0 ? null : status, message: m[2] ?? "" };
}

// Refusals the service tells apart by its error, each in words of its own:
// a wrong or reused code is not a wrong password.
const REFUSAL_TEXTS: Record<string, Text> = {
  "wrong code": { en: "That code is wrong. Check it and try again.", zh: "验证码不正确。请核对后重试。" },
  "code already used": {
    en: "That code was already used. Wait for the next code and try again.",
    zh: "该验证码已被使用。请等待下一个验证码后重试。",
  },
  "second factor needed": { en: "Enter your two-step sign-in code to finish signing in.", zh: "请输入两步登录验证码以完成登录。" },
  "not signed in": { en: "You are signed out. Sign in again.", zh: "你已退出登录。请重新登录。" },
  "no such sign-in code": {
    en: "That sign-in code is unknown or has expired. Check the code on the other screen.",
    zh: "该登录码无效或已过期。请核对另一块屏幕上的代码。",
  },
};

const ACCOUNT_TEXTS = {
  unreachable: { en: "Can't reach the server. Check your connection and try again.", zh: "无法连接服务器。请检查网络连接后重试。" },
  wrongPassword: { en: "Email or password is wrong.", zh: "邮箱或密码不正确。" },
  tooMany: { en: "Too many attempts. Wait a few minutes and try again.", zh: "尝试次数过多。请等几分钟后重试。" },
  exists: {
    en: "That account already exists, or the device belongs to another account.",
    zh: "该账户已存在，或此设备属于另一个账户。",
  },
  noSuch: { en: "No such account or device.", zh: "没有这个账户或设备。" },
  codeSignInOff: { en: "Code sign-in is unavailable right now. Use your password.", zh: "验证码登录暂不可用。请使用密码。" },
  other: { en: "Something went wrong: {message}", zh: "出了点问题：{message}" },
} satisfies Record<string, Text>;

// An account call's failure as the user reads it. `status` is null when no
// response came back at all; otherwise the service's own error picks the
// words where it names a refusal of its own, and the status where not.
export function accountErrorText(status: number | null, message: string): string {
  const refusal = status !== null && status >= 400 && status < 500 ? REFUSAL_TEXTS[message.trim().toLowerCase()] : undefined;
  if (refusal) return shownText(refusal);
  switch (status) {
    case null:
      // What the program said of the way to the service, when it did.
      return serviceFailureText(null, message) ?? shownText(ACCOUNT_TEXTS.unreachable);
    case 401:
      return shownText(ACCOUNT_TEXTS.wrongPassword);
    case 429:
      return shownText(ACCOUNT_TEXTS.tooMany);
    case 409:
      return shownText(ACCOUNT_TEXTS.exists);
    case 404:
      return shownText(ACCOUNT_TEXTS.noSuch);
    case 503:
      return shownText(ACCOUNT_TEXTS.codeSignInOff);
    default:
      return shownText(ACCOUNT_TEXTS.other, { message });
  }
}

// A read whose failure is already the text a person reads.
export async function readable<T>(p: Promise<T>): Promise<T> {
  try {
    return await p;
  } catch (e) {
    throw new Error(accountFailure(e), { cause: e });
  }
}

// The text a person reads for a failed account call.
export function accountFailure(e: unknown): string {
  const { status, message } = readAccountError(e);
  return accountErrorText(status, message);
}

const list = <T>(v: unknown, key: string): T[] => {
  const x = v && typeof v === "object" ? (v as Record<string, unknown>)[key] : null;
  return Array.isArray(x) ? (x as T[]) : [];
};

// The calls whose 401 means a wrong password or code, not a session that ended.
const SIGN_IN_PATHS = new Set(["login", "signup", "second-factor", "otp/start", "otp/verify", "qr/start", "qr/poll", "me"]);

export class AccountClient {
  // Called when the service no longer knows this computer's session (signed
  // out elsewhere, or the session was revoked).
  onSignedOut: (() => void) | null = null;

  constructor(
    private readonly bridge: Bridge,
    private readonly store: KeyValue = localStore(),
  ) {}

  private async http<T>(method: "GET" | "POST", path: string, body?: unknown): Promise<T> {
    const args: Record<string, unknown> = { method, path: `/v1/acct/${path}` };
    if (body !== undefined) args.body = body;
    try {
      return await this.bridge.invoke<T>("accounts_http", args);
    } catch (e) {
      if (readAccountError(e).status === 401 && !SIGN_IN_PATHS.has(path)) this.onSignedOut?.();
      throw e;
    }
  }

  capabilities() {
    return this.http<Record<string, boolean>>("GET", "capabilities");
  }
  me() {
    return this.http<Me>("GET", "me");
  }
  signUp(email: string, password: string) {
    return this.http<SignIn>("POST", "signup", { email, password });
  }
  logIn(email: string, password: string) {
    return this.http<SignIn>("POST", "login", { email, password });
  }
  logOut() {
    return this.http<null>("POST", "logout", {});
  }
  secondFactor(code: string) {
    return this.http<SignIn>("POST", "second-factor", { code });
  }
  otpStart(email: string) {
    return this.http<unknown>("POST", "otp/start", { email });
  }
  otpVerify(email: string, code: string) {
    return this.http<SignIn>("POST", "otp/verify", { email, code });
  }
  totpBegin() {
    return this.http<TotpBegin>("POST", "totp/begin", {});
  }
  async totpConfirm(code: string) {
    return list<string>(await this.http("POST", "totp/confirm", { code }), "recoveryCodes");
  }
  totpDisable(code: string) {
    return this.http<unknown>("POST", "totp/disable", { code });
  }
  async recoveryRegenerate(code: string) {
    return list<string>(await this.http("POST", "recovery/regenerate", { code }), "recoveryCodes");
  }
  qrStart() {
    return this.http<QrStart>("POST", "qr/start", {});
  }
  qrPoll(id: string) {
    return this.http<SignIn>("POST", "qr/poll", { id });
  }
  qrApprove(code: string) {
    return this.http<unknown>("POST", "qr/approve", { code });
  }
  async devices() {
    return list<Device>(await this.http("GET", "devices"), "devices");
  }
  async groups() {
    return list<Group>(await this.http("GET", "groups"), "groups");
  }
  addGroup(name: string) {
    return this.http<Group>("POST", "groups", { name });
  }
  async shares(): Promise<Shares> {
    const v = await this.http<unknown>("GET", "shares");
    return { outgoing: list<Share>(v, "outgoing"), incoming: list<Share>(v, "incoming") };
  }
  share(to: string, entry: SharedEntry) {
    return this.http<{ id: string }>("POST", "shares", { to, entry });
  }
  unshare(id: string) {
    return this.http<unknown>("POST", "shares/delete", { id });
  }
  async sessions() {
    return list<AccountSession>(await this.http("GET", "sessions"), "sessions");
  }
  revokeSession(id: string) {
    return this.http<unknown>("POST", "sessions/revoke", { id });
  }
  async history() {
    return list<AccountEvent>(await this.http("GET", "history"), "events");
  }
  async audit() {
    return list<AccountEvent>(await this.http("GET", "audit"), "events");
  }
  // Binds this computer to the account signed in here; the program supplies
  // the bearer, so the page passes none. The answer names this computer as the account service knows it; where
  // that service is not the rendezvous service, its number is not the ID
  // people connect with, and the page keeps it to find this computer's row.
  async bindThisDevice(version: string): Promise<string | null> {
    const answer = await this.bridge.invoke<{ device_id?: unknown } | null>("accounts_bind_this_device", {
      bearer: "",
      version,
    });
    const id = answer?.device_id;
    const bound = typeof id === "number" || typeof id === "string" ? String(id) : null;
    if (bound !== null) saveJson(this.store, BOUND_AS_KEY, { id: bound });
    return bound;
  }
  // This computer's number at the account service, as the program finds it
  // from its own key: what a bind names it by, whatever this page kept.
  async thisDevice(): Promise<string | null> {
    const answer = await this.bridge.invoke<{ device_id?: unknown } | null>("accounts_this_device").catch(() => null);
    const id = answer?.device_id;
    return typeof id === "number" || typeof id === "string" ? String(id) : null;
  }
  // This computer's number at the account service, as the last bind here gave it.
  boundAs(): string | null {
    const id = readJson(this.store, BOUND_AS_KEY).id;
    return typeof id === "string" ? id : null;
  }
}

const BOUND_AS_KEY = "tr.book.boundAs";

// The account's device `id` as people connect to it: this computer (bound
// here as `boundAs`, or already under the ID Home shows) by Home's ID `here`;
// any other as the service lists it.
export function deviceShown(id: string, here: string | null, boundAs: string | null): { id: string; self: boolean } {
  const self = here !== null && (id === here || id === boundAs);
  return { id: self ? here : id, self };
}

// The account service through the program; null outside it.
export function accountClient(api: AppApi): AccountClient | null {
  return api.bridge ? new AccountClient(api.bridge) : null;
}

// The sealed address book: the program seals and opens each entry under the
// key derived from the book password, which it alone holds while unlocked.
export class BookClient {
  constructor(private readonly bridge: Bridge) {}

  private http(method: "GET" | "POST", path: string, body?: unknown): Promise<unknown> {
    const full = `/v1/acct/${path}`;
    return this.bridge.invoke<unknown>("accounts_http", body === undefined ? { method, path: full } : { method, path: full, body });
  }
  stored(): Promise<unknown> {
    return this.http("GET", "book");
  }
  put(id: string, sealed: string, kdfSalt: string | null): Promise<unknown> {
    return this.http("POST", "book", { id, sealed, kdfSalt });
  }
  remove(id: string): Promise<unknown> {
    return this.http("POST", "book/delete", { id });
  }
  unlock(password: string, kdfSalt: string): Promise<unknown> {
    return this.bridge.invoke("accounts_unlock_book", { password, kdfSalt });
  }
  lock(): Promise<unknown> {
    return this.bridge.invoke("accounts_lock_book", {});
  }
  seal(aad: string, plain: string): Promise<string> {
    return this.bridge.invoke<string>("accounts_seal", { aad, plain });
  }
  open(aad: string, sealed: string): Promise<string> {
    return this.bridge.invoke<string>("accounts_open", { aad, sealed });
  }
}
