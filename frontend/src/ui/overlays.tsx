import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { groupDeviceId } from "../engine/facade";
import { chordLabel } from "../shell/chords";
import { rankItems, type PaletteItem } from "../shell/palette";
import { paletteItems } from "../shell/paletteItems";
import { errorText } from "../base/errors";
import type { AgentScope } from "../shell/prompts";
import type { Shell } from "../shell/shell";
import { useNow, useShell } from "./hooks";
import { Icon } from "./icons";
import { noticeText } from "../shell/notifications";
import { dateTimeText } from "../i18n/dates";

function Sheet({ label, onClose, children, wide }: { label: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  // Before the sheet is first painted: an Escape pressed as it shows closes it.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div
      class="scrim"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class={wide ? "sheet wide" : "sheet"} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}

export function Palette({ shell, mac }: { shell: Shell; mac: boolean }) {
  useShell(shell);
  const [query, setQuery] = useState("");
  const [cursor, setCursor] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const all = paletteItems(shell, mac);
  const ranked = useMemo(() => rankItems(query, all), [query, all]);
  useEffect(() => input.current?.focus(), []);
  useEffect(() => setCursor(0), [query]);
  const close = () => shell.openSheet(null);
  const run = async (item: PaletteItem | undefined) => {
    if (!item) return;
    close();
    try {
      await item.run();
    } catch (e) {
      shell.toast(errorText(e), { kind: "error" });
    }
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setCursor((c) => Math.min(ranked.length - 1, c + 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setCursor((c) => Math.max(0, c - 1));
    } else if (e.key === "Enter") {
      e.preventDefault();
      void run(ranked[cursor]);
    }
  };
  const rows: ComponentChildren[] = [];
  let lastGroup = "";
  ranked.forEach((item, i) => {
    if (query.trim() === "" && item.group !== lastGroup) {
      lastGroup = item.group;
      rows.push(
        <li class="palette-group" role="presentation" key={`g:${item.group}`}>
          {item.group}
        </li>,
      );
    }
    rows.push(
      <li
        key={item.id}
        role="option"
        aria-selected={i === cursor}
        class={i === cursor ? "palette-item active" : "palette-item"}
        onMouseEnter={() => setCursor(i)}
        onClick={() => void run(item)}
      >
        <span>{item.title}</span>
        {item.hint && <kbd>{item.hint}</kbd>}
      </li>,
    );
  });
  return (
    <Sheet label={shell.t("palette.placeholder")} onClose={close}>
      <div class="palette" data-testid="palette">
        <div class="palette-input">
          <Icon name="search" />
          <input
            ref={input}
            value={query}
            placeholder={shell.t("palette.placeholder")}
            aria-label={shell.t("palette.placeholder")}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
            onKeyDown={onKey}
          />
        </div>
        {ranked.length === 0 ? (
          <p class="palette-empty">{shell.t("palette.none")}</p>
        ) : (
          <ul class="palette-list" role="listbox" aria-label={shell.t("palette.commands")}>
            {rows}
          </ul>
        )}
      </div>
    </Sheet>
  );
}

export function ShortcutSheet({ shell, mac }: { shell: Shell; mac: boolean }) {
  const rows: [string, Parameters<Shell["t"]>[0]][] = [
    ["⌘K", "shortcuts.palette"],
    ["⌘/", "shortcuts.sheet"],
    ["⌘1 … ⌘8", "shortcuts.nav"],
    ["⌘,", "shortcuts.settings"],
    ["⌘⇧N", "shortcuts.notifications"],
    ["⌘N", "shortcuts.quick"],
    ["⌃1 … ⌃9", "shortcuts.tabs"],
    ["Ctrl+Tab", "shortcuts.nextTab"],
    ["⌘⇧\\", "shortcuts.back"],
    ["⌘⇧W", "shortcuts.end"],
    ["⌘⇧H", "shortcuts.stats"],
    ["F11", "shortcuts.full"],
  ];
  return (
    <Sheet label={shell.t("shortcuts.title")} onClose={() => shell.openSheet(null)}>
      <h2 class="sheet-title">{shell.t("shortcuts.title")}</h2>
      <dl class="shortcuts">
        {rows.map(([chord, key]) => (
          <div class="shortcut-row" key={chord}>
            <dt>
              <kbd>{chordLabel(chord, mac)}</kbd>
            </dt>
            <dd>{shell.t(key)}</dd>
          </div>
        ))}
      </dl>
    </Sheet>
  );
}

export function NotificationSheet({ shell }: { shell: Shell }) {
  useShell(shell);
  const list = shell.state.notifications;
  return (
    <Sheet
      label={shell.t("notif.title")}
      onClose={() => {
        shell.markAllRead();
        shell.openSheet(null);
      }}
    >
      <div class="sheet-head">
        <h2 class="sheet-title">{shell.t("notif.title")}</h2>
        <button type="button" class="button small" onClick={() => shell.markAllRead()}>
          {shell.t("notif.markRead")}
        </button>
      </div>
      {list.length === 0 ? (
        <p class="muted">{shell.t("notif.empty")}</p>
      ) : (
        <ul class="notifications">
          {list.map((n) => (
            <li key={n.id} class={`notification ${n.kind}${n.read ? "" : " unread"}`}>
              <p class="n-title">{noticeText(n.title, shell.state.locale)}</p>
              {n.body && <p class="n-body">{noticeText(n.body, shell.state.locale)}</p>}
              <p class="n-time muted">{dateTimeText(n.at, shell.state.locale)}</p>
              {n.action && (
                <button type="button" class="button small" onClick={() => void n.action?.run()}>
                  {n.action.label}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </Sheet>
  );
}

export function Toasts({ shell }: { shell: Shell }) {
  useShell(shell);
  return (
    <div class="toasts" aria-live="polite">
      {shell.state.toasts.map((t) => (
        <div key={t.id} class={`toast ${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
          <span>{t.text}</span>
          {t.action && (
            <button
              type="button"
              class="button small"
              onClick={() => {
                void t.action?.run();
                shell.dismissToast(t.id);
              }}
            >
              {t.action.label}
            </button>
          )}
          <button type="button" class="icon-button" aria-label={shell.t("close")} onClick={() => shell.dismissToast(t.id)}>
            <Icon name="close" />
          </button>
        </div>
      ))}
    </div>
  );
}

export function Onboarding({ shell }: { shell: Shell }) {
  useShell(shell);
  const steps = ["onboard.s1", "onboard.s2", "onboard.s3"] as const;
  const n = shell.state.onboarding ?? 0;
  const last = n >= steps.length - 1;
  return (
    <Sheet label={shell.t("onboard.title")} onClose={() => shell.finishOnboarding()}>
      <div class="onboarding" data-testid="onboarding">
        <p class="muted">{shell.t("onboard.step", { n: n + 1, total: steps.length })}</p>
        <h2 class="sheet-title">{shell.t("onboard.title")}</h2>
        <p>{shell.t(steps[Math.min(n, steps.length - 1)]!)}</p>
        <div class="sheet-actions">
          <button type="button" class="button" onClick={() => shell.finishOnboarding()}>
            {shell.t("onboard.skip")}
          </button>
          <button type="button" class="button primary" onClick={() => (last ? shell.finishOnboarding() : shell.setOnboardingStep(n + 1))}>
            {shell.t(last ? "onboard.done" : "onboard.next")}
          </button>
        </div>
      </div>
    </Sheet>
  );
}

export function ConsentPrompts({ shell }: { shell: Shell }) {
  useShell(shell);
  const now = useNow(250);
  const c = shell.state.consents[0];
  useEffect(() => {
    if (c && now >= c.deadline) shell.answerConsent(c.id, "deny");
  }, [c, now]);
  if (!c) return null;
  const left = Math.max(0, Math.ceil((c.deadline - now) / 1000));
  return (
    <div class="scrim">
      <div class="sheet prompt" role="alertdialog" aria-modal="true" aria-label={shell.t("consent.title", { name: c.deviceName })}>
        <h2 class="sheet-title">{shell.t("consent.title", { name: c.deviceName })}</h2>
        <p>{shell.t("consent.body", { id: groupDeviceId(c.deviceId) })}</p>
        {c.trusted && <p class="muted">{shell.t("consent.trusted")}</p>}
        <p class="countdown">{shell.t("consent.countdown", { n: left })}</p>
        <div class="sheet-actions">
          <button type="button" class="button danger" onClick={() => shell.answerConsent(c.id, "deny")}>
            {shell.t("consent.deny")}
          </button>
          <button type="button" class="button" onClick={() => shell.answerConsent(c.id, "acceptTrust")}>
            {shell.t("consent.acceptTrust")}
          </button>
          <button type="button" class="button primary" onClick={() => shell.answerConsent(c.id, "accept")}>
            {shell.t("consent.accept")}
          </button>
        </div>
      </div>
    </div>
  );
}

export function AgentPrompts({ shell }: { shell: Shell }) {
  useShell(shell);
  const now = useNow(250);
  const p = shell.state.agentPrompts[0];
  const [scope, setScope] = useState<AgentScope | null>(null);
  useEffect(() => setScope(p ? { ...p.scope } : null), [p?.id]);
  useEffect(() => {
    if (p && now >= p.deadline) shell.expireAgent(p.id);
  }, [p, now]);
  if (!p || !scope) return null;
  const left = Math.max(0, Math.ceil((p.deadline - now) / 1000));
  const keys = ["view", "control", "files", "run"] as const;
  return (
    <div class="scrim">
      <div class="sheet prompt" role="alertdialog" aria-modal="true" aria-label={shell.t("agent.title", { agent: p.agent })}>
        <h2 class="sheet-title">{shell.t("agent.title", { agent: p.agent })}</h2>
        <div class="scopes">
          {keys.map((k) => (
            <label class="check" key={k}>
              <input
                type="checkbox"
                checked={scope[k]}
                disabled={k === "view"}
                onChange={(e) => setScope({ ...scope, [k]: (e.target as HTMLInputElement).checked })}
              />
              <span>{shell.t(`agent.${k}`)}</span>
            </label>
          ))}
        </div>
        <p class="countdown">{shell.t("agent.countdown", { n: left })}</p>
        <div class="sheet-actions">
          <button type="button" class="button danger" onClick={() => shell.answerAgent(p.id, null)}>
            {shell.t("agent.refuse")}
          </button>
          <button type="button" class="button primary" onClick={() => shell.answerAgent(p.id, scope)}>
            {shell.t("agent.allow")}
          </button>
        </div>
      </div>
    </div>
  );
}

// A question before an act that would end a live session, as quitting asks.
// Cancel is the default: it has the keys, and Escape or a click beside the
// question is Cancel too. It takes the keys before the question is first
// painted, so that no key pressed once it shows goes to the other computer
// or past it.
export function EndQuestion({ shell }: { shell: Shell }) {
  useShell(shell);
  const q = shell.state.questions[0];
  const cancel = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    if (!q) return;
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      shell.answerQuestion(q.id, false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [q?.id]);
  if (!q) return null;
  const title = shell.t(q.title, q.args);
  return (
    <div
      class="scrim"
      onClick={(e) => {
        if (e.target === e.currentTarget) shell.answerQuestion(q.id, false);
      }}
    >
      <div class="sheet prompt" role="alertdialog" aria-modal="true" aria-label={title} data-testid="end-question">
        <h2 class="sheet-title">{title}</h2>
        <p>{shell.t(q.detail, q.args)}</p>
        <div class="sheet-actions">
          <button type="button" class="button" ref={cancel} onClick={() => shell.answerQuestion(q.id, false)}>
            {shell.t("ask.cancel")}
          </button>
          <button type="button" class="button danger" onClick={() => shell.answerQuestion(q.id, true)}>
            {shell.t(q.act)}
          </button>
        </div>
      </div>
    </div>
  );
}
