import { useEffect, useRef, useState } from "preact/hooks";
import { HostedSessions } from "../features/collab/hosted_card";
import { groupDeviceId, readDeviceId, type RecentConnection, type ThemeChoice } from "../engine/facade";
import type { Feature } from "../features/registry";
import type { Locale, LocaleChoice, Text } from "../i18n/i18n";
import { splitDetails } from "../i18n/program";
import { STRINGS, type StringKey } from "../i18n/strings";
import type { AppApi } from "../shell/appapi";
import { PENDING_KEY, readInviteLink, readPairingText } from "../shell/deeplinks";
import { errorText } from "../base/errors";
import { useApp, useNow } from "./hooks";
import { Icon } from "./icons";
import { Details } from "./kit";
import { PictureSettings, SETTINGS_TEXTS } from "./picture";
import { UNITS } from "../i18n/units";
import { SecuritySettings, SECURITY_TEXTS } from "./security";
import { dateTimeText } from "../i18n/dates";

// The shell's strings by key, or a text of the page's own, in the chosen locale.
function textsOf(api: AppApi) {
  return (k: StringKey | Text, args?: Record<string, string | number>) => api.t(typeof k === "string" ? STRINGS[k] : k, args);
}

export function ComingSoon({ api }: { api: AppApi }) {
  const t = textsOf(api);
  return (
    <section class="page coming-soon">
      <div class="empty-card">
        <h1>{t("soon.title")}</h1>
        <p>{t("soon.body")}</p>
      </div>
    </section>
  );
}

function timeLeft(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// A session's length: "45 s", "12 min", "2 h 05 min" ("45 秒", "12 分钟", "2 小时 05 分钟").
export function durationText(sec: number, locale: Locale = "en"): string {
  const [secs, mins, hours] = locale === "zh" ? ["秒", "分钟", "小时"] : ["s", "min", "h"];
  const s = Math.max(0, Math.round(sec));
  if (s < 60) return `${s} ${secs}`;
  if (s < 3600) return `${Math.floor(s / 60)} ${mins}`;
  return `${Math.floor(s / 3600)} ${hours} ${String(Math.floor((s % 3600) / 60)).padStart(2, "0")} ${mins}`;
}

// The program keeps every ended session (the newest 20); Home shows one line
// a device: its newest session.
export function recentByDevice(list: readonly RecentConnection[]): RecentConnection[] {
  const newest = new Map<string, RecentConnection>();
  for (const r of list) {
    const seen = newest.get(r.deviceId);
    if (!seen || r.connectedAt > seen.connectedAt) newest.set(r.deviceId, r);
  }
  return [...newest.values()].sort((a, b) => b.connectedAt - a.connectedAt);
}

// Digits only, grouped "000 000 000" as typed.
export function formatIdInput(raw: string): string {
  const d = raw.replace(/\D/g, "").slice(0, 9);
  return d.replace(/(\d{3})(?=\d)/g, "$1 ");
}

// The quick-connect request last acted on, so that coming back to Home later
// does not grab the focus again.
let handledQuick = 0;

export function Home({ api }: { api: AppApi }) {
  useApp(api);
  const t = textsOf(api);
  const now = useNow(1000);
  const id = api.identity;
  const recent = recentByDevice(api.recent);
  const [deviceId, setDeviceId] = useState("");
  const [secret, setSecret] = useState("");
  // Kept as what was said, and put in the page's language when shown: a
  // refusal of the program's reads in the language chosen after it came too.
  const [error, setError] = useState<{ key: "home.badId" | "home.noCode" } | { said: string } | null>(null);
  const [cancelled, setCancelled] = useState(false);
  const idRef = useRef<HTMLInputElement>(null);
  const rotating = useRef(false);

  useEffect(() => {
    if (api.quick.token === handledQuick) return;
    handledQuick = api.quick.token;
    if (api.quick.deviceId) setDeviceId(formatIdInput(api.quick.deviceId));
    if (api.quick.code) setSecret(api.quick.code);
    idRef.current?.focus();
  }, [api.quick.token]);

  const left = id ? id.codeExpiresAt - now : 0;
  useEffect(() => {
    if (id && left <= 0 && !rotating.current) {
      rotating.current = true;
      void api.rotateCode(false).finally(() => {
        rotating.current = false;
      });
    }
  }, [id, left <= 0]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setCancelled(false);
    const digits = readDeviceId(deviceId);
    if (digits === null) return setError({ key: "home.badId" });
    if (secret.trim() === "") return setError({ key: "home.noCode" });
    try {
      // A cancelled connect keeps what was typed, to try again.
      if (await api.connect(digits, secret.trim())) setSecret("");
    } catch (err) {
      setError({ said: errorText(err) });
    }
  };

  return (
    <section class="page home">
      <HostedSessions api={api} />
      <div class="card identity-card">
        <h2 class="card-title">{t("home.title")}</h2>
        {!id && api.rdvNotAnswering && api.rdvFailure ? (
          <>
            <p class="form-error" role="alert" data-testid="rdv-failure">
              {api.said(api.rdvFailure)}
            </p>
            <p class="muted small">{t("home.rdvAskingAgain")}</p>
            <Details text={splitDetails(api.rdvFailure).details} label={t("home.details")} />
          </>
        ) : !id && api.rdvNotAnswering ? (
          <p class="muted" role="status" data-testid="rdv-not-answering">
            {t("home.rdvNotAnswering")}
          </p>
        ) : (
          api.identityError &&
          !id && (
            <>
              <p class="form-error" role="alert">
                {t("home.identityError", { error: api.said(api.identityError) })}
              </p>
              <Details text={splitDetails(api.identityError).details} label={t("home.details")} />
            </>
          )
        )}
        <p class="device-id" data-testid="device-id">
          {id ? t("home.deviceId", { id: groupDeviceId(id.deviceId) }) : api.identityError || api.rdvNotAnswering ? "" : "…"}
        </p>
        <div class="code-row">
          <div>
            <p class="label">{t("home.code")}</p>
            <p class="code" data-testid="one-time-code">
              {id?.oneTimeCode ?? "···-···"}
            </p>
            {id && <p class="muted">{t("home.untilChange", { time: timeLeft(left) })}</p>}
          </div>
          <div class="code-actions">
            <button type="button" class="button" disabled={!id} onClick={() => void api.rotateCode(true)}>
              <Icon name="refresh" />
              {t("home.newCode")}
            </button>
            <button type="button" class="button" disabled={!id} onClick={() => void api.copyIdentity()}>
              <Icon name="copy" />
              {t("home.copy")}
            </button>
          </div>
        </div>
        {api.engine?.source === "demo" && <p class="demo-note">{t("status.demo")}</p>}
      </div>

      <form class="card connect-card" onSubmit={submit} noValidate>
        <h2 class="card-title">{t("home.connectTitle")}</h2>
        <label class="field">
          <span>{t("home.idField")}</span>
          <input
            ref={idRef}
            name="deviceId"
            inputMode="numeric"
            autoComplete="off"
            maxLength={11}
            placeholder="000 000 000"
            value={deviceId}
            onInput={(e) => setDeviceId(formatIdInput((e.target as HTMLInputElement).value))}
          />
        </label>
        <label class="field">
          <span>{t("home.secretField")}</span>
          <input
            name="secret"
            type="password"
            autoComplete="off"
            placeholder="ABC-123"
            value={secret}
            onInput={(e) => setSecret((e.target as HTMLInputElement).value)}
          />
        </label>
        <p class="muted small" data-testid="secret-note">
          {t("home.codeOnly")}
        </p>
        {error && (
          <p class="form-error" role="alert">
            {"key" in error ? t(error.key) : api.said(error.said)}
          </p>
        )}
        {error && "said" in error && <Details text={splitDetails(error.said).details} label={t("home.details")} />}
        <div class="row">
          <button type="submit" class="button primary" disabled={api.connecting}>
            {api.connecting ? t("home.connecting") : t("home.connect")}
          </button>
          {api.connecting && (
            <button type="button" class="button" onClick={() => setCancelled(api.cancelConnect())}>
              {t("home.cancel")}
            </button>
          )}
        </div>
        {cancelled && !api.connecting && (
          <p class="muted small" role="status" data-testid="connect-cancelled">
            {t("home.cancelled")}
          </p>
        )}
        {api.connecting && api.awaitingAnswer && (
          <p class="muted small" role="status" data-testid="awaiting-answer">
            {t("home.awaitingAnswer")}
          </p>
        )}
      </form>

      <div class="card recent-card">
        <h2 class="card-title">{t("home.recent")}</h2>
        {recent.length === 0 ? (
          <p class="muted">{t("home.noRecent")}</p>
        ) : (
          <ul class="list">
            {recent.map((r) => (
              <li key={`${r.deviceId}-${r.connectedAt}`}>
                <button type="button" class="list-row" onClick={() => api.quickConnect(r.deviceId.replace(/\D/g, ""))}>
                  <span class="row-title">{api.said(r.name)}</span>
                  <span class="mono muted">{groupDeviceId(r.deviceId)}</span>
                  <span class="muted recent-when" data-testid="recent-when">
                    {dateTimeText(r.connectedAt, api.locale)}
                    {" · "}
                    {durationText(r.durationSec, api.locale)}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}

export const DEVICES_TEXTS = {
  search: { en: "Search by name or ID", zh: "按名称或 ID 搜索" },
  all: { en: "All", zh: "全部" },
  device: { en: "Device", zh: "设备" },
  id: { en: "ID", zh: "ID" },
  lastSeen: { en: "Last seen", zh: "上次在线" },
  latency: { en: "Latency", zh: "延迟" },
  none: { en: "No devices match.", zh: "没有匹配的设备。" },
  empty: { en: "No devices yet. Devices you connect to appear here.", zh: "还没有设备。连接过的设备会显示在这里。" },
};

type DeviceFilter = "all" | "online" | "offline";

export function Devices({ api }: { api: AppApi }) {
  useApp(api);
  const t = textsOf(api);
  const [query, setQuery] = useState("");
  const [filter, setFilter] = useState<DeviceFilter>("all");
  const all = [...api.devices].sort((a, b) => Number(b.online) - Number(a.online) || (a.latencyMs ?? Infinity) - (b.latencyMs ?? Infinity));
  const online = all.filter((d) => d.online).length;
  const q = query.trim().toLowerCase();
  const qDigits = q.replace(/\D/g, "");
  const devices = all.filter(
    (d) =>
      (filter === "all" || d.online === (filter === "online")) &&
      (!q || d.name.toLowerCase().includes(q) || (qDigits !== "" && d.id.replace(/\D/g, "").includes(qDigits))),
  );
  const actions = api.slots.deviceActions;
  return (
    <section class="page devices">
      <h1>{t("devices.title")}</h1>
      <p class="muted">{t("devices.count", { n: online, total: all.length })}</p>
      <div class="row">
        <input
          type="search"
          class="device-search"
          placeholder={t(DEVICES_TEXTS.search)}
          aria-label={t(DEVICES_TEXTS.search)}
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <div class="segmented" role="radiogroup">
          {(["all", "online", "offline"] as const).map((f) => (
            <button
              type="button"
              role="radio"
              key={f}
              aria-checked={filter === f}
              class={filter === f ? "seg active" : "seg"}
              onClick={() => setFilter(f)}
            >
              {f === "all" ? t(DEVICES_TEXTS.all) : t(`devices.${f}`)}
            </button>
          ))}
        </div>
      </div>
      {all.length === 0 ? (
        <p class="muted">{t(DEVICES_TEXTS.empty)}</p>
      ) : (
        <>
          <div class="device-row device-head muted" aria-hidden="true">
            <span />
            <span>{t(DEVICES_TEXTS.device)}</span>
            <span>{t(DEVICES_TEXTS.id)}</span>
            <span>{t(DEVICES_TEXTS.latency)}</span>
            <span>{t(DEVICES_TEXTS.lastSeen)}</span>
          </div>
          {devices.length === 0 ? (
            <p class="muted">{t(DEVICES_TEXTS.none)}</p>
          ) : (
            <ul class="list card">
              {devices.map((d) => (
                <li key={d.id} class="device-row">
                  <span class={d.online ? "status-dot online" : "status-dot"} aria-hidden="true" />
                  <span class="row-title">{api.said(d.name)}</span>
                  <span class="mono muted">{groupDeviceId(d.id)}</span>
                  <span class="muted">
                    {d.online ? (d.latencyMs !== null ? api.t(UNITS.ms, { ms: d.latencyMs }) : t("devices.online")) : t("devices.offline")}
                  </span>
                  <span class="row-actions">
                    {!d.online && d.lastSeenAt !== null && <span class="muted">{dateTimeText(d.lastSeenAt, api.locale)}</span>}
                    {actions.map((a) => (
                      <button
                        type="button"
                        class="button small"
                        key={a.id}
                        onClick={() => {
                          Promise.resolve()
                            .then(() => a.run(api, d.id))
                            .catch((e) => api.toast(errorText(e), { kind: "error" }));
                        }}
                      >
                        {t(a.label)}
                      </button>
                    ))}
                    <button type="button" class="button small" onClick={() => api.quickConnect(d.id.replace(/\D/g, ""))}>
                      {t("devices.connect")}
                    </button>
                  </span>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

export const PAIRING_TEXTS = {
  inviteView: {
    en: "Invite link opened: watch and chat only. Connect to join the session.",
    zh: "已打开邀请链接：仅可观看和聊天。连接即可加入会话。",
  },
  inviteCollaborate: {
    en: "Invite link opened: the host can hand you control. Connect to join the session.",
    zh: "已打开邀请链接：主持人可以把控制权交给您。连接即可加入会话。",
  },
  ignored: {
    en: "This link named another server ({servers}); it was ignored. The connection uses this app's own settings.",
    zh: "此链接指定了其他服务器（{servers}），已忽略。连接使用本应用自己的设置。",
  },
};

export function Pairing({ api }: { api: AppApi }) {
  useApp(api);
  const t = textsOf(api);
  const [text, setText] = useState(() => api.pairingText ?? api.storage.getItem(PENDING_KEY) ?? "");
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (api.pairingText) setText(api.pairingText);
  }, [api.pairingText]);
  const read = (e: Event) => {
    e.preventDefault();
    const invite = readInviteLink(text);
    if (invite instanceof Error) return setError(invite.message);
    if (invite) {
      setError(null);
      // Home takes over the page, so the notes travel as toasts.
      api.toast(t(invite.mode === "view" ? PAIRING_TEXTS.inviteView : PAIRING_TEXTS.inviteCollaborate), { kind: "info" });
      api.quickConnect(invite.deviceId);
      return;
    }
    const target = readPairingText(text);
    if (!target) return setError(t("pairing.invalid"));
    setError(null);
    if (target.ignored) api.toast(t(PAIRING_TEXTS.ignored, { servers: target.ignored.join(", ") }), { kind: "warning" });
    api.quickConnect(target.deviceId, target.code);
  };
  return (
    <section class="page pairing">
      <form class="card" onSubmit={read}>
        <h2 class="card-title">{t("pairing.title")}</h2>
        <label class="field">
          <span>{t("pairing.input")}</span>
          <textarea rows={3} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        </label>
        {error && (
          <p class="form-error" role="alert">
            {api.said(error)}
          </p>
        )}
        <button type="submit" class="button primary">
          {t("pairing.read")}
        </button>
      </form>
    </section>
  );
}

export function SettingsPage({ api }: { api: AppApi }) {
  useApp(api);
  const t = textsOf(api);
  const themes: ThemeChoice[] = ["system", "light", "dark"];
  const locales: LocaleChoice[] = ["system", "en", "zh"];
  const localeName = (l: LocaleChoice) => (l === "system" ? t("settings.lang.system") : l === "en" ? "English" : "中文");
  const slots = api.slots.settings;
  useEffect(() => {
    if (api.settingsSection) document.getElementById(`settings-${api.settingsSection}`)?.scrollIntoView({ block: "start" });
  }, [api.settingsSection]);
  return (
    <section class="page settings">
      <h1>{t("settings.title")}</h1>
      <div class="card" id="settings-picture">
        <h2 class="card-title">{t(SETTINGS_TEXTS.picture)}</h2>
        {api.engine && <PictureSettings engine={api.engine} locale={api.locale} />}
      </div>
      {api.engine && (
        <div class="card" id="settings-security">
          <h2 class="card-title">{t(SECURITY_TEXTS.security)}</h2>
          <SecuritySettings engine={api.engine} locale={api.locale} />
        </div>
      )}
      <div class="card" id="settings-appearance">
        <h2 class="card-title">{t("settings.appearance")}</h2>
        <div class="segmented" role="radiogroup" aria-label={t("settings.appearance")}>
          {themes.map((th) => (
            <button
              type="button"
              role="radio"
              aria-checked={api.themeChoice === th}
              data-theme-choice={th}
              class={api.themeChoice === th ? "seg active" : "seg"}
              onClick={() => void api.setTheme(th)}
            >
              {t(`settings.theme.${th}`)}
            </button>
          ))}
        </div>
      </div>
      <div class="card" id="settings-language">
        <h2 class="card-title">{t("settings.language")}</h2>
        <div class="segmented" role="radiogroup" aria-label={t("settings.language")}>
          {locales.map((l) => (
            <button
              type="button"
              role="radio"
              aria-checked={api.localeChoice === l}
              class={api.localeChoice === l ? "seg active" : "seg"}
              onClick={() => api.setLocale(l)}
            >
              {localeName(l)}
            </button>
          ))}
        </div>
      </div>
      {slots.map((sec) => (
        <div class="card" key={sec.id} id={`settings-${sec.id}`}>
          <h2 class="card-title">{t(sec.title)}</h2>
          {sec.description && <p class="muted">{t(sec.description)}</p>}
          {sec.component && <sec.component api={api} />}
        </div>
      ))}
    </section>
  );
}

// The shell's own pages, contributed like any other feature.
export const coreFeature: Feature = {
  id: "core",
  routes: [
    { id: "home", order: 100, label: STRINGS["nav.home"], page: Home },
    { id: "devices", order: 200, label: STRINGS["nav.devices"], page: Devices },
    { id: "pairing", order: 250, label: STRINGS["nav.pairing"], icon: "pairing", page: Pairing },
    { id: "settings", order: 900, label: STRINGS["nav.settings"], section: "footer", page: SettingsPage },
  ],
};
