import { render } from "preact";
import "./styles/tokens.css";
import "./styles/app.css";
import { localStore } from "./base/storage";
import { HttpBridge, probeBridge, readBridgeInfo, type KeyRefusal } from "./bridge/bridge";
import { chooseFacade } from "./engine/choose";
import { FEATURES } from "./features";
import { FeatureRegistry } from "./features/registry";
import { ReleaseClient } from "./features/release/client";
import { ScriptErrorReporter } from "./features/release/crash";
import { resolveLocale, setShownLocale, T, translate, LOCALE_KEY } from "./i18n/i18n";
import { hevcDecodable } from "./session/videoreader";
import { Shell } from "./shell/shell";
import { App } from "./ui/App";
import { coreFeature } from "./ui/pages";
import { ViewerWindow } from "./ui/viewer";
import { followInsets } from "./window/insets";
import { BAD_VIEWER_TEXT, decideWindow } from "./window/kind";
import { RELOADED_AT_KEY, RESTART_TEXTS, restartStep } from "./window/restarted";

const KEYLESS_TEXT = T(
  "This page was opened without its key. Open the address that Tovak Remote printed when it started, or add ?demo=1 for the demo.",
  "此页面打开时没有它的密钥。请打开 Tovak Remote 启动时打印的地址，或加上 ?demo=1 查看演示。",
);

function Note({ text }: { text: string }) {
  return (
    <div class="note-window">
      <p>{text}</p>
    </div>
  );
}

// Over whatever the page shows: its key no longer works.
function RestartNote({ text }: { text: string }) {
  return (
    <div class="restart-note" role="alert" data-testid="restart-note">
      <p>{text}</p>
    </div>
  );
}

// The program refused this page's key: its own window reloads itself (once),
// a page opened from an address says where the new one comes from.
function keyRefused(why: KeyRefusal, inWindow: boolean, locale: () => string | null) {
  let reloadedAt: number | null = null;
  try {
    reloadedAt = Number(sessionStorage.getItem(RELOADED_AT_KEY)) || null;
  } catch {
    /* no session storage: no reload either way */
  }
  const step = restartStep(why, inWindow, reloadedAt, Date.now());
  if (step.reload) {
    try {
      sessionStorage.setItem(RELOADED_AT_KEY, String(Date.now()));
      location.reload();
      return;
    } catch {
      /* cannot note the reload: say it instead of reloading without end */
    }
  }
  const text = step.reload ? RESTART_TEXTS.window : step.text;
  const query = new URLSearchParams(location.search);
  const t = translate(resolveLocale(query.get("lang"), locale(), navigator.languages));
  const box = document.createElement("div");
  document.body.appendChild(box);
  render(<RestartNote text={t(text)} />, box);
}

async function boot() {
  const root = document.getElementById("app");
  if (!root) return;
  // The printed address pasted into a tab already open on the page changes
  // only the fragment, which loads nothing: load the page again with it.
  window.addEventListener("hashchange", () => {
    if (location.hash.startsWith("#k=")) location.reload();
  });
  const query = new URLSearchParams(location.search);
  const kind = decideWindow(location.search, navigator.userAgent);
  const info = readBridgeInfo(window);
  const bridge = info ? new HttpBridge(info, location.origin) : null;
  if (bridge) document.documentElement.classList.add("tr-shell");
  // In the program's own window, whose title bar lies over the page's top right corner.
  if (info?.window === true) document.documentElement.classList.add("tr-window");
  const store = localStore();
  // Until the shell keeps it: the locale of what this page says before it starts.
  const locale = resolveLocale(query.get("lang"), store.getItem(LOCALE_KEY), navigator.languages);
  setShownLocale(locale);
  const t = translate(locale);
  if (bridge) bridge.onKeyRefused = (why) => keyRefused(why, info?.window === true, () => store.getItem(LOCALE_KEY));
  // Script errors of this page reach the program's crash reporter.
  if (bridge) {
    const release = new ReleaseClient(bridge);
    new ScriptErrorReporter((r) => release.reportScriptError(r)).install(window);
  }

  if (kind.kind === "badViewer") {
    render(<Note text={t(BAD_VIEWER_TEXT)} />, root);
    return;
  }
  if (kind.kind === "viewer") {
    const { facade } = await chooseFacade(bridge, query);
    render(<ViewerWindow engine={facade} bridge={bridge} session={kind.session} display={kind.display} locale={locale} />, root);
    return;
  }
  if (kind.kind === "mobile") {
    document.documentElement.classList.add("touch");
    followInsets(window, document.documentElement);
  }
  if (
    !bridge &&
    query.get("demo") !== "1" &&
    location.protocol === "http:" &&
    location.hostname === "127.0.0.1" &&
    (await probeBridge(location.origin))
  ) {
    render(<Note text={t(KEYLESS_TEXT)} />, root);
    return;
  }

  const { facade, demoReason } = await chooseFacade(bridge, query);
  if (demoReason) console.info(`Tovak Remote: demo engine (${demoReason})`);
  const registry = new FeatureRegistry();
  registry.register(coreFeature);
  for (const f of FEATURES) registry.register(f);
  const dark = window.matchMedia("(prefers-color-scheme: dark)");
  const shell = new Shell(facade, bridge, registry, {
    query,
    storage: store,
    languages: navigator.languages,
    systemDark: () => dark.matches,
    onSystemDarkChange: (cb) => {
      dark.addEventListener("change", cb);
      return () => dark.removeEventListener("change", cb);
    },
    clipboardWrite: (text) => navigator.clipboard.writeText(text),
    hevcDecoder: hevcDecodable,
  });
  window.addEventListener("pagehide", () => shell.leave());
  render(<App shell={shell} />, root);
  await shell.start();
}

void boot();
