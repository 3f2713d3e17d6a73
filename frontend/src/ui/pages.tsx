import { useEffect, useRef, useState } from "preact/hooks";
import { HostedSessions } from "../features/collab/hosted_card";
import { groupDeviceId, type ThemeChoice } from "../engine/facade";
import type { Feature } from "../features/registry";
import type { LocaleChoice } from "../i18n/i18n";
import { STRINGS } from "../i18n/strings";
import { PENDING_KEY, readInviteLink, readPairingText } from "../shell/deeplinks";
import { errorText } from "../base/errors";
import type { Shell } from "../shell/shell";
import { useNow, useShell } from "./hooks";
import { Icon } from "./icons";
import { PictureSettings, SETTINGS_TEXTS } from "./picture";

export function ComingSoon({ shell }: { shell: Shell }) {
  return (
    <section class="page coming-soon">
      <div class="empty-card">
        <h1>{shell.t("soon.title")}</h1>
        <p>{shell.t("soon.body")}</p>
      </div>
    </section>
  );
}

function timeLeft(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// A session's length: "45 s", "12 min", "2 h 05 min".
export function durationText(sec: number): string {
  const s = Math.max(0, Math.round(sec));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h ${String(Math.floor((s % 3600) / 60)).padStart(2, "0")} min`;
}

// Digits only, grouped "000 000 000" as typed.
export function formatIdInput(raw: string): string {
  const d = raw.replace(/\D/g, "").slice(0, 9);
  return d.replace(/(\d{3})(?=\d)/g, "$1 ");
}

// The quick-connect request last acted on, so that coming back to Home later
// does not grab the focus again.
let handledQuick = 0;

export function Home({ shell }: { shell: Shell }) {
  useShell(shell);
  const now = useNow(1000);
  const s = shell.state;
  const id = s.identity;
  const [deviceId, setDeviceId] = useState("");
  const [secret, setSecret] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [cancelled, setCancelled] = useState(false);
  const idRef = useRef<HTMLInputElement>(null);
  const rotating = useRef(false);

  useEffect(() => {
    if (s.quick.token === handledQuick) return;
    handledQuick = s.quick.token;
    if (s.quick.deviceId) setDeviceId(formatIdInput(s.quick.deviceId));
    if (s.quick.code) setSecret(s.quick.code);
    idRef.current?.focus();
  }, [s.quick.token]);

  const left = id ? id.codeExpiresAt - now : 0;
  useEffect(() => {
    if (id && left <= 0 && !rotating.current) {
      rotating.current = true;
      void shell.rotateCode(false).finally(() => {
        rotating.current = false;
      });
    }
  }, [id, left <= 0]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setCancelled(false);
    const digits = deviceId.replace(/\D/g, "");
    if (digits.length !== 9) return setError(shell.t("home.badId"));
    if (secret.trim() === "") return setError(shell.t("home.noCode"));
    try {
      // A cancelled connect keeps what was typed, to try again.
      if (await shell.connect(digits, secret.trim())) setSecret("");
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <section class="page home">
      <HostedSessions api={shell.api} />
      <div class="card identity-card">
        <h2 class="card-title">{shell.t("home.title")}</h2>
        {s.identityError && !id && (
          <p class="form-error" role="alert">
            {shell.t("home.identityError", { error: s.identityError })}
          </p>
        )}
        <p class="device-id" data-testid="device-id">
          {id ? shell.t("home.deviceId", { id: groupDeviceId(id.deviceId) }) : s.identityError ? "" : "…"}
        </p>
        <div class="code-row">
          <div>
            <p class="label">{shell.t("home.code")}</p>
            <p class="code" data-testid="one-time-code">
              {id?.oneTimeCode ?? "···-···"}
            </p>
            {id && <p class="muted">{shell.t("home.untilChange", { time: timeLeft(left) })}</p>}
          </div>
          <div class="code-actions">
            <button type="button" class="button" disabled={!id} onClick={() => void shell.rotateCode(true)}>
              <Icon name="refresh" />
              {shell.t("home.newCode")}
            </button>
            <button type="button" class="button" disabled={!id} onClick={() => void shell.copyIdentity()}>
              <Icon name="copy" />
              {shell.t("home.copy")}
            </button>
          </div>
        </div>
        {shell.engine.source === "demo" && <p class="demo-note">{shell.t("status.demo")}</p>}
      </div>

      <form class="card connect-card" onSubmit={submit} noValidate>
        <h2 class="card-title">{shell.t("home.connectTitle")}</h2>
        <label class="field">
          <span>{shell.t("home.idField")}</span>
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
          <span>{shell.t("home.secretField")}</span>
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
          {shell.t("home.codeOnly")}
        </p>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        <div class="row">
          <button type="submit" class="button primary" disabled={s.connecting}>
            {s.connecting ? shell.t("home.connecting") : shell.t("home.connect")}
          </button>
          {s.connecting && (
            <button type="button" class="button" onClick={() => setCancelled(shell.cancelConnect())}>
              {shell.t("home.cancel")}
            </button>
          )}
        </div>
        {cancelled && !s.connecting && (
          <p class="muted small" role="status" data-testid="connect-cancelled">
            {shell.t("home.cancelled")}
          </p>
        )}
        {s.connecting && s.awaitingAnswer && (
          <p class="muted small" role="status" data-testid="awaiting-answer">
            {shell.t("home.awaitingAnswer")}
          </p>
        )}
      </form>

      <div class="card recent-card">
        <h2 class="card-title">{shell.t("home.recent")}</h2>
        {s.recent.length === 0 ? (
          <p class="muted">{shell.t("home.noRecent")}</p>
        ) : (
          <ul class="list">
            {s.recent.map((r) => (
              <li key={`${r.deviceId}-${r.connectedAt}`}>
                <button type="button" class="list-row" onClick={() => shell.quickConnect(r.deviceId.replace(/\D/g, ""))}>
                  <span class="row-title">{r.name}</span>
                  <span class="mono muted">{groupDeviceId(r.deviceId)}</span>
                  <span class="muted recent-when" data-testid="recent-when">
                    {new Date(r.connectedAt).toLocaleString(s.locale === "zh" ? "zh-CN" : "en-GB", {
                      dateStyle: "medium",
                      timeStyle: "short",
                    })}
                    {" · "}
                    {durationText(r.durationSec)}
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

export function Devices({ shell }: { shell: Shell }) {
  useShell(shell);
  const [query, setQuery] = useState("");
  const [filter, setFilter] = useState<DeviceFilter>("all");
  const all = [...shell.state.devices].sort(
    (a, b) => Number(b.online) - Number(a.online) || (a.latencyMs ?? Infinity) - (b.latencyMs ?? Infinity),
  );
  const online = all.filter((d) => d.online).length;
  const q = query.trim().toLowerCase();
  const qDigits = q.replace(/\D/g, "");
  const devices = all.filter(
    (d) =>
      (filter === "all" || d.online === (filter === "online")) &&
      (!q || d.name.toLowerCase().includes(q) || (qDigits !== "" && d.id.replace(/\D/g, "").includes(qDigits))),
  );
  const actions = shell.registry.slots.deviceActions;
  return (
    <section class="page devices">
      <h1>{shell.t("devices.title")}</h1>
      <p class="muted">{shell.t("devices.count", { n: online, total: all.length })}</p>
      <div class="row">
        <input
          type="search"
          class="device-search"
          placeholder={shell.t(DEVICES_TEXTS.search)}
          aria-label={shell.t(DEVICES_TEXTS.search)}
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
              {f === "all" ? shell.t(DEVICES_TEXTS.all) : shell.t(`devices.${f}`)}
            </button>
          ))}
        </div>
      </div>
      {all.length === 0 ? (
        <p class="muted">{shell.t(DEVICES_TEXTS.empty)}</p>
      ) : (
        <>
          <div class="device-row device-head muted" aria-hidden="true">
            <span />
            <span>{shell.t(DEVICES_TEXTS.device)}</span>
            <span>{shell.t(DEVICES_TEXTS.id)}</span>
            <span>{shell.t(DEVICES_TEXTS.latency)}</span>
            <span>{shell.t(DEVICES_TEXTS.lastSeen)}</span>
          </div>
          {devices.length === 0 ? (
            <p class="muted">{shell.t(DEVICES_TEXTS.none)}</p>
          ) : (
            <ul class="list card">
              {devices.map((d) => (
                <li key={d.id} class="device-row">
                  <span class={d.online ? "status-dot online" : "status-dot"} aria-hidden="true" />
                  <span class="row-title">{d.name}</span>
                  <span class="mono muted">{groupDeviceId(d.id)}</span>
                  <span class="muted">
                    {d.online ? (d.latencyMs !== null ? `${d.latencyMs} ms` : shell.t("devices.online")) : shell.t("devices.offline")}
                  </span>
                  <span class="row-actions">
                    {!d.online && d.lastSeenAt !== null && <span class="muted">{new Date(d.lastSeenAt).toLocaleString()}</span>}
                    {actions.map((a) => (
                      <button
                        type="button"
                        class="button small"
                        key={a.id}
                        onClick={() => {
                          Promise.resolve()
                            .then(() => a.run(shell.api, d.id))
                            .catch((e) => shell.toast(errorText(e), { kind: "error" }));
                        }}
                      >
                        {shell.t(a.label)}
                      </button>
                    ))}
                    <button type="button" class="button small" onClick={() => shell.quickConnect(d.id.replace(/\D/g, ""))}>
                      {shell.t("devices.connect")}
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

export function Pairing({ shell, pending }: { shell: Shell; pending: () => string | null }) {
  useShell(shell);
  const [text, setText] = useState(() => shell.state.pairingText ?? pending() ?? "");
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (shell.state.pairingText) setText(shell.state.pairingText);
  }, [shell.state.pairingText]);
  const read = (e: Event) => {
    e.preventDefault();
    const invite = readInviteLink(text);
    if (invite instanceof Error) return setError(invite.message);
    if (invite) {
      setError(null);
      // Home takes over the page, so the notes travel as toasts.
      shell.toast(shell.t(invite.mode === "view" ? PAIRING_TEXTS.inviteView : PAIRING_TEXTS.inviteCollaborate), { kind: "info" });
      shell.quickConnect(invite.deviceId);
      return;
    }
    const t = readPairingText(text);
    if (!t) return setError(shell.t("pairing.invalid"));
    setError(null);
    if (t.ignored) shell.toast(shell.t(PAIRING_TEXTS.ignored, { servers: t.ignored.join(", ") }), { kind: "warning" });
    shell.quickConnect(t.deviceId, t.code);
  };
  return (
    <section class="page pairing">
      <form class="card" onSubmit={read}>
        <h2 class="card-title">{shell.t("pairing.title")}</h2>
        <label class="field">
          <span>{shell.t("pairing.input")}</span>
          <textarea rows={3} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        </label>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" class="button primary">
          {shell.t("pairing.read")}
        </button>
      </form>
    </section>
  );
}

export function SettingsPage({ shell }: { shell: Shell }) {
  useShell(shell);
  const s = shell.state;
  const themes: ThemeChoice[] = ["system", "light", "dark"];
  const locales: LocaleChoice[] = ["system", "en", "zh"];
  const localeName = (l: LocaleChoice) => (l === "system" ? shell.t("settings.lang.system") : l === "en" ? "English" : "中文");
  const slots = shell.registry.slots.settings;
  useEffect(() => {
    if (s.settingsSection) document.getElementById(`settings-${s.settingsSection}`)?.scrollIntoView({ block: "start" });
  }, [s.settingsSection]);
  return (
    <section class="page settings">
      <h1>{shell.t("settings.title")}</h1>
      <div class="card" id="settings-picture">
        <h2 class="card-title">{shell.t(SETTINGS_TEXTS.picture)}</h2>
        <PictureSettings engine={shell.engine} locale={shell.api.locale} />
      </div>
      <div class="card" id="settings-appearance">
        <h2 class="card-title">{shell.t("settings.appearance")}</h2>
        <div class="segmented" role="radiogroup" aria-label={shell.t("settings.appearance")}>
          {themes.map((t) => (
            <button
              type="button"
              role="radio"
              aria-checked={s.themeChoice === t}
              data-theme-choice={t}
              class={s.themeChoice === t ? "seg active" : "seg"}
              onClick={() => void shell.setTheme(t)}
            >
              {shell.t(`settings.theme.${t}`)}
            </button>
          ))}
        </div>
      </div>
      <div class="card" id="settings-language">
        <h2 class="card-title">{shell.t("settings.language")}</h2>
        <div class="segmented" role="radiogroup" aria-label={shell.t("settings.language")}>
          {locales.map((l) => (
            <button
              type="button"
              role="radio"
              aria-checked={s.localeChoice === l}
              class={s.localeChoice === l ? "seg active" : "seg"}
              onClick={() => shell.setLocale(l)}
            >
              {localeName(l)}
            </button>
          ))}
        </div>
      </div>
      {slots.map((sec) => (
        <div class="card" key={sec.id} id={`settings-${sec.id}`}>
          <h2 class="card-title">{shell.t(sec.title)}</h2>
          {sec.description && <p class="muted">{shell.t(sec.description)}</p>}
          {sec.component && <sec.component api={shell.api} />}
        </div>
      ))}
    </section>
  );
}

// The shell's own pages, contributed like any other feature.
export function coreFeature(get: () => Shell, storage: { getItem(k: string): string | null }): Feature {
  return {
    id: "core",
    routes: [
      { id: "home", order: 100, label: STRINGS["nav.home"], page: () => <Home shell={get()} /> },
      { id: "devices", order: 200, label: STRINGS["nav.devices"], page: () => <Devices shell={get()} /> },
      {
        id: "pairing",
        order: 250,
        label: STRINGS["nav.pairing"],
        icon: "pairing",
        page: () => <Pairing shell={get()} pending={() => storage.getItem(PENDING_KEY)} />,
      },
      { id: "settings", order: 900, label: STRINGS["nav.settings"], section: "footer", page: () => <SettingsPage shell={get()} /> },
    ],
  };
}
