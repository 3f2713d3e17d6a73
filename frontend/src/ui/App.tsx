import { useEffect } from "preact/hooks";
import { pick } from "../i18n/i18n";
import { chordAction, isMacPlatform } from "../shell/chords";
import { hostingStatus, type StatusTone } from "../shell/hosting";
import { endedTimes } from "../shell/sessions";
import type { Shell } from "../shell/shell";
import { FeatureBoundary } from "./ErrorBoundary";
import { Icon } from "./icons";
import { useShell } from "./hooks";
import { Onboarding, Palette, ShortcutSheet, NotificationSheet, Toasts, ConsentPrompts, AgentPrompts, EndQuestion } from "./overlays";
import { ComingSoon } from "./pages";
import { SessionView } from "./session";
import { SessionFilesDock } from "../features/files/handoff";

export const MAC = typeof navigator !== "undefined" && isMacPlatform(navigator.platform || navigator.userAgent);

export function App({ shell }: { shell: Shell }) {
  useShell(shell);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const a = chordAction(e, MAC);
      if (!a) return;
      e.preventDefault();
      switch (a.type) {
        case "palette":
          shell.openSheet(shell.state.sheet === "palette" ? null : "palette");
          break;
        case "shortcuts":
          shell.openSheet("shortcuts");
          break;
        case "notifications":
          shell.openSheet("notifications");
          break;
        case "navKey":
          shell.navigateByKey(a.key);
          break;
        case "quickConnect":
          shell.quickConnect();
          break;
        case "tab":
          shell.focusTabIndex(a.index);
          break;
        case "nextTab":
          shell.stepTab(1);
          break;
        case "prevTab":
          shell.stepTab(-1);
          break;
        case "backToApp":
          shell.focusTab(null);
          break;
        case "endSession":
          if (shell.state.tab) void shell.endSession(shell.state.tab);
          break;
        case "stats":
          shell.toggleStats();
          break;
        case "fullscreen":
          if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
          else void document.documentElement.requestFullscreen().catch(() => {});
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shell]);
  useEffect(() => {
    document.documentElement.dataset.theme = shell.state.theme;
    document.documentElement.lang = shell.state.locale === "zh" ? "zh-CN" : "en";
  }, [shell.state.theme, shell.state.locale]);

  const s = shell.state;
  return (
    <div class="app">
      <Sidebar shell={shell} />
      <main class="main">
        <TabBar shell={shell} />
        <div class="content">
          {s.tab === null && <RoutePage shell={shell} />}
          {s.sessions.map((o) => (
            <SessionView key={o.info.sessionId} shell={shell} sessionId={o.info.sessionId} focused={s.tab === o.info.sessionId} />
          ))}
        </div>
      </main>
      {s.sheet === "palette" && <Palette shell={shell} mac={MAC} />}
      {s.sheet === "shortcuts" && <ShortcutSheet shell={shell} mac={MAC} />}
      {s.sheet === "notifications" && <NotificationSheet shell={shell} />}
      {s.onboarding !== null && <Onboarding shell={shell} />}
      <SessionFilesDock api={shell.api} />
      <ConsentPrompts shell={shell} />
      <AgentPrompts shell={shell} />
      <EndQuestion shell={shell} />
      <Toasts shell={shell} />
    </div>
  );
}

function Sidebar({ shell }: { shell: Shell }) {
  const s = shell.state;
  const items = shell.nav();
  const unread = s.notifications.filter((n) => !n.read).length;
  const hosting = hostingStatus(s.hostStatus);
  const [status, tone]: [string, StatusTone] =
    shell.engine.source === "demo"
      ? [shell.t("status.demo"), "demo"]
      : hosting
        ? [shell.t(hosting.key), hosting.tone]
        : s.identityError
          ? [shell.said(s.identityError), "error"]
          : [shell.t("status.loading"), "warn"];
  const renderItem = (n: (typeof items)[number]) => {
    let badge: number | string | null = null;
    try {
      badge = n.badge ? n.badge() : null;
    } catch {
      badge = null;
    }
    const active = s.tab === null && s.route === n.id;
    return (
      <li key={n.id}>
        <button
          type="button"
          class={active ? "nav-item active" : "nav-item"}
          aria-current={active ? "page" : undefined}
          data-route={n.id}
          onClick={() => shell.navigate(n.id)}
        >
          <Icon name={n.icon ?? n.id} />
          <span class="nav-label">{pick(n.label, s.locale)}</span>
          {badge !== null && badge !== 0 && <span class="badge">{badge}</span>}
        </button>
      </li>
    );
  };
  return (
    <nav class="sidebar" aria-label={shell.t("nav.main")}>
      <div class="brand">
        <span class="brand-mark" aria-hidden="true" />
        <span class="brand-name">Tovak Remote</span>
      </div>
      <ul class="nav-list">{items.filter((i) => i.section === "main").map(renderItem)}</ul>
      <div class="sidebar-foot">
        <ul class="nav-list">{items.filter((i) => i.section === "footer").map(renderItem)}</ul>
        <div class="sidebar-tools">
          <button
            type="button"
            class="icon-button"
            title={shell.t("notif.title")}
            aria-label={shell.t("notif.title")}
            data-action="notifications"
            onClick={() => shell.openSheet("notifications")}
          >
            <Icon name="bell" />
            {unread > 0 && <span class="dot">{unread > 99 ? "99+" : unread}</span>}
          </button>
          <button
            type="button"
            class="icon-button"
            data-action="theme"
            title={shell.t(s.theme === "dark" ? "palette.themeLight" : "palette.themeDark")}
            aria-label={shell.t(s.theme === "dark" ? "palette.themeLight" : "palette.themeDark")}
            onClick={() => void shell.toggleTheme()}
          >
            <Icon name={s.theme === "dark" ? "sun" : "moon"} />
          </button>
          <button
            type="button"
            class="icon-button"
            data-action="palette"
            title={shell.t("palette.placeholder")}
            aria-label={shell.t("palette.placeholder")}
            onClick={() => shell.openSheet("palette")}
          >
            <Icon name="search" />
          </button>
        </div>
        <p class={`engine-status ${tone}`} data-testid="engine-status" data-tone={tone}>
          <span class="status-dot" aria-hidden="true" />
          {status}
        </p>
      </div>
    </nav>
  );
}

function TabBar({ shell }: { shell: Shell }) {
  const s = shell.state;
  // The first tab is the page on show, named as the sidebar names it.
  const page = shell.nav().find((n) => n.id === s.route);
  // An ended session's tab says when it ended, so that tabs of one computer
  // can be told apart; its close button only closes it.
  const ended = endedTimes(s.sessions);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowRight") {
      shell.stepTab(1);
      e.preventDefault();
    }
    if (e.key === "ArrowLeft") {
      shell.stepTab(-1);
      e.preventDefault();
    }
  };
  return (
    <div class="tabbar" role="tablist" onKeyDown={onKey}>
      <button
        type="button"
        role="tab"
        aria-selected={s.tab === null}
        class={s.tab === null ? "tab active" : "tab"}
        onClick={() => shell.focusTab(null)}
      >
        <Icon name={page?.icon ?? "home"} />
        <span>{page ? pick(page.label, s.locale) : shell.t("tabs.home")}</span>
      </button>
      {s.sessions.map((o) => {
        const close = shell.t(o.phase === "ended" ? "tabs.close" : "tabs.end");
        // The tab and its close button side by side: a control inside a
        // control is neither reached by Tab nor named on its own.
        return (
          <div
            key={o.info.sessionId}
            role="presentation"
            class={`tab with-close${s.tab === o.info.sessionId ? " active" : ""}${o.phase === "ended" ? " ended" : ""}`}
            data-session={o.info.sessionId}
          >
            <button
              type="button"
              role="tab"
              class="tab-main"
              aria-selected={s.tab === o.info.sessionId}
              onClick={() => shell.focusTab(o.info.sessionId)}
              onAuxClick={(e) => {
                if (e.button === 1) {
                  e.preventDefault();
                  void shell.closeTab(o.info.sessionId);
                }
              }}
            >
              <span class={`phase-dot ${o.phase}`} aria-hidden="true" />
              <span>{shell.said(o.info.device.name)}</span>
              {ended.has(o.info.sessionId) && (
                <span class="tab-ended" data-testid="tab-ended">
                  {shell.t("tabs.ended", { time: ended.get(o.info.sessionId)! })}
                </span>
              )}
            </button>
            <button type="button" class="tab-close" aria-label={close} title={close} onClick={() => void shell.closeTab(o.info.sessionId)}>
              <Icon name="close" />
            </button>
          </div>
        );
      })}
    </div>
  );
}

function RoutePage({ shell }: { shell: Shell }) {
  const item = shell.nav().find((n) => n.id === shell.state.route);
  if (!item?.page) return <ComingSoon api={shell.api} />;
  const Page = item.page;
  return (
    <div class="page-host">
      <FeatureBoundary key={item.id} name={item.id}>
        <Page api={shell.api} />
      </FeatureBoundary>
    </div>
  );
}
