import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import type { Text } from "../i18n/i18n";
import type { Quality, SessionInfo } from "../engine/facade";
import { InputBatcher } from "../session/batcher";
import { pictureAspect, sessionAspect } from "../session/input";
import { SS } from "../session/strings";
import { UNITS } from "../i18n/units";
import { latencyStages, type LatencyStage } from "../session/videoframe";
import { programText } from "../i18n/program";
import { VideoStreamReader } from "../session/videoreader";
import { SessionClient } from "../session/client";
import { PhotonEstimator } from "../session/photon";
import { tellAck, tellInput } from "../session/latency_bus";
import { reportActivity } from "../session/activity";
import { GESTURE_MODES, isTouchLayout, readGestureMode, saveGestureMode, type GestureMode } from "../session/touch";
import { errorText } from "../base/errors";
import { LAG_FRESH_MS, displayFigures, knownDisplay, pictureState, type OpenSession } from "../shell/sessions";
import type { Shell } from "../shell/shell";
import { useShell } from "./hooks";
import { Icon } from "./icons";
import { FeatureBoundary } from "./ErrorBoundary";

export const KEY_COMBOS: { label: Text; keys: string[] }[] = [
  { label: SS.secureAttention, keys: ["Ctrl", "Alt", "Delete"] },
  { label: SS.switchApps, keys: ["Meta", "Tab"] },
  { label: SS.lockScreen, keys: ["Meta", "L"] },
  { label: SS.screenshot, keys: ["PrintScreen"] },
];

// "Ctrl + Alt + Delete"; Meta is the Windows key to most people.

// What the program says when this computer has no clipboard to reach (no X display).
const NO_CLIPBOARD = /^clipboard backend: The selected clipboard is not supported with the current system configuration\.$/;

export function comboLabel(keys: readonly string[]): string {
  return keys.map((k) => (k === "Meta" ? "Win" : k)).join(" + ");
}

export type Grade = "good" | "fair" | "poor";
export function gradeMs(ms: number): Grade {
  return ms < 30 ? "good" : ms < 90 ? "fair" : "poor";
}

// Milliseconds: one decimal under 10, whole numbers above.
export function fmtMs(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "–";
  return ms < 10 ? ms.toFixed(1) : Math.round(ms).toString();
}

const QUALITIES: { id: Quality; label: Text }[] = [
  { id: "fidelity", label: SS.fidelity },
  { id: "balanced", label: SS.balanced },
  { id: "speed", label: SS.speed },
];

// A button with a drop-down list; Escape or a click elsewhere closes it.
function Menu({ label, testid, children }: { label: string; testid?: string; children: (close: () => void) => ComponentChildren }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  // A list longer than the room below its button scrolls within itself: the
  // window never scrolls the session bar (and End) away to reach its end.
  useLayoutEffect(() => {
    if (!open) return;
    const fit = () => {
      const el = list.current;
      if (el) el.style.maxHeight = `${Math.max(120, window.innerHeight - el.getBoundingClientRect().top - 8)}px`;
    };
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        setOpen(false);
      }
    };
    document.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);
  return (
    <div class="menu" ref={root}>
      <button
        type="button"
        class={open ? "button small active" : "button small"}
        aria-haspopup="menu"
        aria-expanded={open}
        data-testid={testid}
        onClick={() => setOpen(!open)}
      >
        {label}
      </button>
      {open && (
        <ul class="menu-list" role="menu" ref={list}>
          {children(() => setOpen(false))}
        </ul>
      )}
    </div>
  );
}

function MenuItem({ onPick, children, checked }: { onPick: () => void; children: ComponentChildren; checked?: boolean }) {
  return (
    <li
      role={checked === undefined ? "menuitem" : "menuitemradio"}
      aria-checked={checked}
      tabIndex={-1}
      class="menu-item"
      onClick={onPick}
      onKeyDown={(e) => {
        if (e.key === "Enter") onPick();
      }}
    >
      {children}
    </li>
  );
}

// Whether the session bar's row runs past its inner right edge, to the
// fraction of a pixel: its last control (End) must be wholly inside.
function rowOverflows(head: HTMLElement): boolean {
  if (head.clientWidth === 0) return false;
  const last = head.querySelector(".session-tools")?.lastElementChild;
  if (!last) return head.scrollWidth > head.clientWidth;
  const inner = head.getBoundingClientRect().right - (parseFloat(getComputedStyle(head).paddingRight) || 0);
  return last.getBoundingClientRect().right > inner + 0.05;
}

// The frame a session sits in: picture, overlays, session bar, statistics
// and the open side panel. Views of unfocused sessions stay mounted (hidden)
// so their video keeps running.
export function SessionView({ shell, sessionId, focused = true }: { shell: Shell; sessionId: string; focused?: boolean }) {
  useShell(shell);
  const o = shell.state.sessions.find((x) => x.info.sessionId === sessionId);
  if (!o) return null;
  const panel = focused ? shell.registry.slots.panels.find((p) => p.id === shell.state.panel) : undefined;
  if (o.phase === "ended") return <EndedView shell={shell} o={o} focused={focused} />;
  return (
    <section class="session" data-session={sessionId} hidden={!focused}>
      <SessionBar shell={shell} o={o} visible={focused} />
      <div class="session-body">
        <Picture shell={shell} o={o} focused={focused} />
        {panel && (
          <aside
            class="panel"
            ref={(el) => {
              if (el) el.style.width = `${panel.width}px`;
            }}
            aria-label={shell.t(panel.title)}
            data-panel={panel.id}
          >
            <h2 class="card-title">{shell.t(panel.title)}</h2>
            {panel.component && (
              <FeatureBoundary name={panel.feature}>
                <panel.component api={shell.api} />
              </FeatureBoundary>
            )}
          </aside>
        )}
      </div>
      {shell.state.showStats && <StatsPanel shell={shell} o={o} />}
    </section>
  );
}

// An ended session says why, and offers to connect again.
function EndedView({ shell, o, focused }: { shell: Shell; o: OpenSession; focused: boolean }) {
  const id = o.info.sessionId;
  const [code, setCode] = useState("");
  const codeField = useRef<HTMLInputElement>(null);
  // Asked for in place: the field takes the keys as soon as it shows.
  useEffect(() => {
    if (o.needsCode) codeField.current?.focus();
  }, [o.needsCode, o.reason]);
  return (
    <section class="session" data-session={id} hidden={!focused}>
      <header class="session-head">
        <span class="phase-dot ended" aria-hidden="true" />
        <h1>{shell.said(o.info.device.name)}</h1>
        <span class="phase-text" data-testid="session-phase">
          {shell.t("session.phase.ended")}
        </span>
      </header>
      <div class="session-body">
        <div class="stage">
          <div class="stage-placeholder session-ended" role="alert" data-testid="session-ended">
            <Icon name="screen" />
            <p class="card-title">{shell.t(SS.sessionEnded)}</p>
            <p data-testid="session-reason">{o.reason !== undefined ? shell.said(o.reason) : shell.t(SS.endedNoReason)}</p>
            {o.needsCode && <p data-testid="session-code-needed">{shell.t(SS.codeChanged)}</p>}
            <form
              class="row"
              onSubmit={(e) => {
                e.preventDefault();
                void shell.reconnect(id, o.needsCode ? code : undefined);
              }}
            >
              {o.needsCode && (
                <input
                  name="secret"
                  type="password"
                  autoComplete="off"
                  aria-label={shell.t(SS.newCode)}
                  placeholder={shell.t(SS.newCode)}
                  value={code}
                  ref={codeField}
                  onInput={(e) => setCode((e.target as HTMLInputElement).value)}
                  disabled={shell.state.connecting}
                />
              )}
              <button type="submit" class="button primary" disabled={shell.state.connecting || (o.needsCode && !code.trim())}>
                {shell.t(SS.reconnect)}
              </button>
              <button type="button" class="button" onClick={() => void shell.endSession(id)}>
                {shell.t(SS.close)}
              </button>
            </form>
          </div>
        </div>
      </div>
    </section>
  );
}

// Its clicks and keys are the page's own, not input for the other computer.
const stop = (e: Event) => e.stopPropagation();

// Over the picture while the other computer is silent: the reason, and the
// two ways out, without waiting for the link to give up.
function Quiet({ shell, o }: { shell: Shell; o: OpenSession }) {
  const id = o.info.sessionId;
  return (
    <div
      class="stage-quiet"
      role="alert"
      data-testid="session-quiet"
      onPointerDown={stop}
      onMouseDown={stop}
      onMouseUp={stop}
      onClick={stop}
      onWheel={stop}
      onKeyDown={stop}
      onContextMenu={stop}
    >
      <p>{o.reason !== undefined && shell.said(o.reason)}</p>
      <div class="row">
        <button type="button" class="button small primary" onClick={() => void shell.reconnect(id)}>
          {shell.t(SS.reconnect)}
        </button>
        <button type="button" class="button small" onClick={() => void shell.endSession(id)}>
          {shell.t(SS.end)}
        </button>
      </div>
    </div>
  );
}

function SessionBar({ shell, o, visible }: { shell: Shell; o: OpenSession; visible: boolean }) {
  const id = o.info.sessionId;
  const info = o.info;
  const live = o.phase === "live";
  const fail = (e: unknown) => shell.toast(shell.said(errorText(e)), { kind: "error" });
  const activeIndex = Math.max(
    0,
    info.displays.findIndex((d) => d.id === info.activeDisplayId),
  );
  const setQuality = async (q: Quality) => {
    try {
      await shell.engine.setQuality(id, q);
      shell.setSessionInfo(id, { quality: q });
    } catch (e) {
      fail(e);
    }
  };
  const selectDisplay = async (displayId: string) => {
    try {
      await shell.engine.selectDisplay(id, displayId);
      shell.setSessionInfo(id, { activeDisplayId: displayId });
    } catch (e) {
      fail(e);
    }
  };
  const clipboard = async () => {
    try {
      const offered = await shell.engine.sendClipboardFiles(id);
      if (offersSomething(offered)) {
        reportActivity({ sessionId: id, kind: "clipboard", text: "files on this computer's clipboard offered to the other computer" });
        shell.toast(shell.t(SS.filesOffered), { kind: "success" });
        return;
      }
      await shell.engine.syncClipboard(id);
      reportActivity({ sessionId: id, kind: "clipboard", text: "this computer's clipboard sent to the other computer" });
      shell.toast(shell.t(SS.clipboardSent), { kind: "success" });
    } catch (e) {
      // The clipboard's own words for "there is none" say nothing a person can act on.
      if (NO_CLIPBOARD.test(errorText(e))) shell.toast(shell.t(SS.noClipboard), { kind: "error" });
      else fail(e);
    }
  };
  const combo = async (keys: string[]) => {
    try {
      await shell.engine.sendKeyCombo(id, keys);
      shell.toast(shell.t(SS.sentKeys, { keys: comboLabel(keys) }));
    } catch (e) {
      fail(e);
    }
  };
  // Questions a feature puts to the person hang from the bar, out of its row.
  const asks = shell.registry.slots.toolbar.filter((t) => t.component);
  const toolbar = shell.registry.slots.toolbar.filter((t) => !t.component);
  // One row: the features' buttons that do not fit go, from the last, into
  // the "More" menu. Measured whenever the bar's content changes (not on
  // every redraw of the session: each measure lays the page out), and anew
  // from a full row whenever its width changes or it is shown again: while
  // the session is hidden the bar has no width to measure, and what changed
  // in it meanwhile (its language, a recording that stopped) is measured
  // once it is back, before the frame that shows it is drawn.
  const head = useRef<HTMLElement>(null);
  const [spill, setSpill] = useState(0);
  const [measure, setMeasure] = useState(0);
  const spillable = useRef(0);
  spillable.current = toolbar.length;
  const overflows = () => {
    const el = head.current;
    if (el && rowOverflows(el)) setSpill((n) => (n < spillable.current ? n + 1 : n));
  };
  useLayoutEffect(overflows, [spill, toolbar.length, measure]);
  useLayoutEffect(() => {
    if (!visible) return;
    setSpill(0);
    setMeasure((n) => n + 1);
  }, [visible]);
  // Another language may be shorter as well as longer: measured from a full row.
  const measuredLocale = useRef(shell.state.locale);
  useLayoutEffect(() => {
    if (measuredLocale.current === shell.state.locale) return;
    measuredLocale.current = shell.state.locale;
    setSpill(0);
    setMeasure((n) => n + 1);
  }, [shell.state.locale]);
  useEffect(() => {
    const el = head.current;
    if (!el) return;
    const changed = typeof MutationObserver === "undefined" ? null : new MutationObserver(overflows);
    changed?.observe(el, { childList: true, subtree: true, characterData: true, attributes: true });
    let width = el.clientWidth;
    const watch =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver(() => {
            if (el.clientWidth === width) return;
            const was = width;
            width = el.clientWidth;
            // Hidden, or just shown (measured as it was shown): nothing to do.
            if (width === 0 || was === 0) return;
            setSpill(0);
            setMeasure((n) => n + 1);
          });
    watch?.observe(el);
    return () => {
      changed?.disconnect();
      watch?.disconnect();
    };
  }, []);
  // A phone has no room for them: the features' buttons all go in More there.
  const cut = isTouchLayout() ? 0 : toolbar.length - spill;
  const shown = toolbar.slice(0, cut);
  const spilled = toolbar.slice(cut);
  const isActive = (t: (typeof toolbar)[number]) => {
    try {
      return t.panel ? shell.state.panel === t.panel : t.active ? t.active(shell.api) : false;
    } catch {
      return false;
    }
  };
  const runTool = (t: (typeof toolbar)[number]) => {
    if (t.panel) shell.api.openPanel(t.panel);
    else if (t.run)
      void Promise.resolve()
        .then(() => t.run?.(shell.api))
        .catch(fail);
  };
  return (
    <header class="session-head" ref={head}>
      <span class={`phase-dot ${o.phase}`} aria-hidden="true" />
      <h1>{shell.said(info.device.name)}</h1>
      <span class="phase-text" data-testid="session-phase">
        {shell.t(live ? SS.live : o.phase === "reconnecting" ? "session.phase.reconnecting" : SS.connecting)}
      </span>
      <div class="session-tools">
        <Menu label={shell.t(QUALITIES.find((q) => q.id === info.quality)?.label ?? SS.quality)} testid="quality-menu">
          {(close) =>
            QUALITIES.map((q) => (
              <MenuItem
                key={q.id}
                checked={info.quality === q.id}
                onPick={() => {
                  close();
                  void setQuality(q.id);
                }}
              >
                {shell.t(q.label)}
              </MenuItem>
            ))
          }
        </Menu>
        {info.displays.length > 0 && (
          <Menu label={shell.t(SS.displayN, { n: activeIndex + 1 })} testid="display-menu">
            {(close) =>
              info.displays.map((d, i) => (
                <MenuItem
                  key={d.id}
                  checked={d.id === info.activeDisplayId}
                  onPick={() => {
                    close();
                    void selectDisplay(d.id);
                  }}
                >
                  <span>
                    {shell.t(SS.displayItem, { n: i + 1, name: shell.said(d.name) })}
                    {d.primary ? shell.t(SS.main) : ""}
                  </span>
                  <span class="muted small display-figures" data-testid="display-figures">
                    {displayFigures(shell.t.bind(shell), knownDisplay(o, d))}
                  </span>
                </MenuItem>
              ))
            }
          </Menu>
        )}
        {isTouchLayout() && <GestureMenu shell={shell} />}
        <button type="button" class="button small" onClick={() => void clipboard()}>
          {shell.t(SS.clipboard)}
        </button>
        <button
          type="button"
          class={shell.state.panel === "files.panel" ? "button small active" : "button small"}
          onClick={() => shell.api.openPanel("files.panel")}
        >
          {shell.t(SS.files)}
        </button>
        <Menu label={shell.t(SS.keys)} testid="keys-menu">
          {(close) =>
            KEY_COMBOS.map((c) => (
              <MenuItem
                key={c.keys.join("+")}
                onPick={() => {
                  close();
                  void combo(c.keys);
                }}
              >
                <span>{shell.t(c.label)}</span>
                <kbd>{comboLabel(c.keys)}</kbd>
              </MenuItem>
            ))
          }
        </Menu>
        <button
          type="button"
          class={shell.state.showStats ? "button small active" : "button small"}
          aria-pressed={shell.state.showStats}
          onClick={() => shell.toggleStats()}
        >
          {shell.t(SS.stats)}
        </button>
        {shown.map((t) => {
          const active = isActive(t);
          return (
            <button
              type="button"
              class={active ? "button small active" : "button small"}
              key={t.id}
              aria-pressed={active}
              data-toolbar={t.id}
              onClick={() => runTool(t)}
            >
              {shell.t(t.label)}
            </button>
          );
        })}
        {spilled.length > 0 && (
          <Menu label={shell.t(SS.more)} testid="toolbar-more">
            {(close) =>
              spilled.map((t) => (
                <li
                  key={t.id}
                  role="menuitemcheckbox"
                  aria-checked={isActive(t)}
                  tabIndex={-1}
                  class="menu-item"
                  data-toolbar={t.id}
                  onClick={() => {
                    close();
                    runTool(t);
                  }}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") {
                      close();
                      runTool(t);
                    }
                  }}
                >
                  {shell.t(t.label)}
                </li>
              ))
            }
          </Menu>
        )}
        <button type="button" class="button small danger" onClick={() => void shell.endSession(id)}>
          {shell.t(SS.end)}
        </button>
      </div>
      <div class="session-asks">
        {asks.map((t) => {
          const Ask = t.component!;
          return <Ask key={t.id} api={shell.api} sessionId={id} />;
        })}
      </div>
    </header>
  );
}

const GESTURE_LABELS: Record<GestureMode, Text> = { trackpad: SS.trackpad, touch: SS.touchMode };

// The touch layout's two ways of driving the pointer, kept for next time.
function GestureMenu({ shell }: { shell: Shell }) {
  const [mode, setMode] = useState(() => readGestureMode(shell.env.storage));
  return (
    <Menu label={shell.t(GESTURE_LABELS[mode])} testid="gesture-menu">
      {(close) =>
        GESTURE_MODES.map((m) => (
          <MenuItem
            key={m}
            checked={mode === m}
            onPick={() => {
              close();
              saveGestureMode(shell.env.storage, m);
              setMode(m);
            }}
          >
            <span>{shell.t(GESTURE_LABELS[m])}</span>
            <span class="muted small">{shell.t(m === "trackpad" ? SS.trackpadHint : SS.touchModeHint)}</span>
          </MenuItem>
        ))
      }
    </Menu>
  );
}

// What the clipboard-files command answers when it offered nothing.
export function offersSomething(v: unknown): boolean {
  if (v === null || v === undefined || v === false) return false;
  if (Array.isArray(v)) return v.length > 0;
  if (typeof v === "object") {
    const o = v as { offered?: unknown; count?: unknown; files?: unknown };
    if (o.offered === false || o.count === 0) return false;
    if (Array.isArray(o.files)) return o.files.length > 0;
  }
  return true;
}

function Placeholder({ shell, o }: { shell: Shell; o: OpenSession }) {
  const name = shell.said(o.info.device.name);
  const listed = o.info.displays.find((x) => x.id === o.info.activeDisplayId) ?? o.info.displays[0];
  const d = listed && knownDisplay(o, listed);
  return (
    <div class="stage-placeholder" data-testid="stage-placeholder">
      <Icon name="screen" />
      {o.phase === "connecting" || o.phase === "reconnecting" ? (
        <p>{shell.t(SS.reaching, { name })}</p>
      ) : o.phase === "authenticating" ? (
        <p>{shell.t(SS.verifying, { name })}</p>
      ) : (
        <>
          <p>{d ? shell.said(d.name) : name}</p>
          {d && (
            <p class="muted" data-testid="display-line">
              {[displayFigures(shell.t.bind(shell), d), o.info.codec.toUpperCase()].filter(Boolean).join(" · ")}
            </p>
          )}
          <p class="muted">{shell.engine.source === "demo" ? shell.t("session.demoPicture") : shell.t(SS.rendersHere)}</p>
        </>
      )}
      {o.reason && <p class="muted">{shell.said(o.reason)}</p>}
      {o.phase !== "live" && (
        <button type="button" class="button small" onClick={() => void shell.endSession(o.info.sessionId)}>
          {shell.t(SS.cancel)}
        </button>
      )}
    </div>
  );
}

function Picture({ shell, o, focused }: { shell: Shell; o: OpenSession; focused: boolean }) {
  const id = o.info.sessionId;
  const stage = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [frames, setFrames] = useState(false);
  const [capturing, setCapturing] = useState(false);
  const withVideo = shell.engine.source === "engine" && shell.bridge !== null;
  const first = o.info.displays[0];
  const photon = useRef<PhotonEstimator | null>(null);
  photon.current ??= new PhotonEstimator();
  // The size of the last picture drawn: its aspect is the host's, which the
  // pointer mapping follows once a picture has come.
  const pictureSize = useRef<{ width: number; height: number } | null>(null);

  useEffect(() => {
    const bridge = shell.bridge;
    const el = canvas.current;
    if (!withVideo || !bridge || !el) return;
    const reader = new VideoStreamReader({
      bridge,
      sessionId: id,
      canvas: el,
      onStatus: setStatus,
      onFirstFrame: () => setFrames(true),
      onReport: (r) => shell.setVideoReport(id, r, reader.decoderLabel),
      onLag: (lag) => shell.setPictureLag(id, lag),
    });
    shell.sessions.readers.set(id, reader);
    let last = 0;
    reader.observe((_c, w, h, ack) => {
      pictureSize.current = { width: w, height: h };
      photon.current?.frame(ack);
      tellAck(id, ack);
      const f = photon.current?.figures();
      const now = performance.now();
      if (f && now - last > 1000) {
        last = now;
        shell.setPhoton(id, { p50: f.p50, p95: f.p95, at: Date.now() - (now - f.latestAt) });
      }
    });
    void reader.start();
    return () => {
      reader.close();
      if (shell.sessions.readers.get(id) === reader) shell.sessions.readers.delete(id);
    };
  }, [id, withVideo]);

  // A question over the page takes the keyboard: keys typed to it are not
  // the other computer's.
  const asking = shell.state.questions.length > 0;
  useEffect(() => {
    const bridge = shell.bridge;
    const el = stage.current;
    if (!focused || asking || !shell.inShell || !bridge || !el) return;
    const client = new SessionClient(bridge, id);
    const batcher = new InputBatcher({
      element: el,
      aspect: () =>
        pictureAspect(pictureSize.current) ?? sessionAspect(shell.state.sessions.find((s) => s.info.sessionId === id)?.info.displays ?? []),
      send: (events) => client.sendInput(events),
      onError: (t) => shell.toast(t, { kind: "error" }),
      onCapture: setCapturing,
      ...(isTouchLayout() ? { touch: { mode: () => readGestureMode(shell.env.storage) } } : {}),
      stamp: latencyHiding()
        ? (e) => {
            photon.current?.stamp(e);
            tellInput(id, e);
          }
        : undefined,
    });
    const detach = batcher.attach();
    return () => {
      detach();
      setCapturing(false);
    };
  }, [id, focused, asking, shell.inShell]);

  const quiet = o.phase === "reconnecting" && !!o.reason;
  // The registry's overlays sit over the focused session's picture only.
  const overlays = focused
    ? shell.registry.slots.overlays.filter((ov) => {
        try {
          return ov.when ? ov.when(shell.api) : true;
        } catch {
          return false;
        }
      })
    : [];
  return (
    <div
      class={capturing ? "stage capturing" : "stage"}
      ref={stage}
      tabIndex={shell.inShell ? 0 : -1}
      data-testid="stage"
      aria-label={shell.t(capturing ? SS.controlling : SS.clickToControl)}
    >
      {withVideo && (
        <canvas
          ref={canvas}
          class={frames ? "picture" : "picture pending"}
          data-testid="picture"
          width={first?.width ?? 1920}
          height={first?.height ?? 1080}
        />
      )}
      {/* One layer over the picture at a time: a silent session's says all. */}
      {!frames && !quiet && <Placeholder shell={shell} o={o} />}
      {status && (
        <p class="stage-status" role="status" data-testid="video-status">
          {status}
        </p>
      )}
      {capturing && (
        <p class="stage-hint" data-testid="capture-hint">
          {shell.t(SS.controlling)}
        </p>
      )}
      {quiet && <Quiet shell={shell} o={o} />}
      {overlays.map(
        (ov) =>
          ov.component && (
            <FeatureBoundary key={ov.id} name={ov.feature}>
              <ov.component api={shell.api} />
            </FeatureBoundary>
          ),
      )}
    </div>
  );
}

function Sparkline({ values }: { values: readonly number[] }) {
  if (values.length < 2) return null;
  const max = Math.max(...values, 1);
  const pts = values.map((v, i) => `${((i / (values.length - 1)) * 80).toFixed(1)},${(18 - (v / max) * 16).toFixed(1)}`).join(" ");
  return (
    <svg class="sparkline" viewBox="0 0 80 20" width="80" height="20" aria-hidden="true">
      <polyline points={pts} />
    </svg>
  );
}

// A figure with no fresh sample is shown as a dash and said to be old, never
// in its last grade's colour: `stale` holds the words for that. Where its
// row is too narrow, what follows a figure (its parts, its age, a
// sparkline) is cut, never the figure; `name`: the value is a name, which
// may be cut too.
function Stat({
  label,
  value,
  grade,
  children,
  testid,
  stale,
  name,
}: {
  label: string;
  value: string;
  grade?: Grade | undefined;
  children?: ComponentChildren;
  testid?: string;
  stale?: string | false | undefined;
  name?: boolean;
}) {
  if (stale)
    return (
      <div class="stat stale" data-testid={testid} data-stale="">
        <dt>{label}</dt>
        <dd>
          <span class="stat-value">—</span>
          <span class="small">{stale}</span>
        </dd>
      </div>
    );
  return (
    <div class={["stat", grade, name && "name"].filter(Boolean).join(" ")} data-testid={testid}>
      <dt>{label}</dt>
      <dd>
        <span class="stat-value">{value}</span>
        {children}
      </dd>
    </div>
  );
}

// How long a figure stands without a fresh sample; the program reports every
// quarter second.
export const STATS_FRESH_MS = 3000;

// Input comes in bursts: the figure of the last one stands this long after
// its newest sample, then says it is old.
export const PHOTON_FRESH_MS = 10_000;

// Which figures were measured lately: `reports` the statistics reports
// (frame rate, bit rate, loss) came in time; `link` the other computer is
// heard from too, so the round trip and the picture's delays are of now. A
// link gone quiet ("reconnecting") keeps reporting its last round trip,
// which nothing measured since. `video`: frames were displayed lately, so
// the picture's delays are of frames of now.
export function freshFigures(
  o: Pick<OpenSession, "phase" | "statsAt" | "videoAt">,
  now: number,
): { reports: boolean; link: boolean; video: boolean } {
  const reports = o.statsAt !== undefined && now - o.statsAt < STATS_FRESH_MS;
  const video = o.videoAt !== undefined && now - o.videoAt < STATS_FRESH_MS;
  return { reports, link: reports && o.phase === "live", video };
}

// Re-renders every `ms` while `on`, so that time passing shows.
function useTick(on: boolean, ms: number): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!on) return;
    const timer = setInterval(() => setTick((n) => n + 1), ms);
    return () => clearInterval(timer);
  }, [on, ms]);
}

const STAGE_TEXTS: Record<LatencyStage, Text> = { engine: SS.engineStage, ipc: SS.ipcStage, decode: SS.decodeStage };
// The decoder as the video reader names it.
const DECODER_LABELS: readonly Text[] = [SS.decoderHw, SS.decoderSw];

export function StatsPanel({ shell, o }: { shell: Shell; o: OpenSession }) {
  const st = o.stats;
  const v = o.video;
  useTick(st !== null || v !== null, 1000);
  const now = Date.now();
  const fresh = freshFigures(o, now);
  const old = shell.t(SS.noRecentMeasure);
  // A picture behind shows its own age: the report's figures are of the
  // frames that were shown, which say nothing of those that were not.
  const picture = pictureState(o, now);
  const behind = picture.kind === "behind" ? picture : undefined;
  // The report covers the last 120 frames shown: at a slow page's pace that
  // is long ago, and then the reader's fresh word on the picture stands in.
  const reportOld = o.videoAt === undefined || now - o.videoAt > 2 * LAG_FRESH_MS;
  const current = picture.kind === "current" && (!v || reportOld) ? picture : undefined;
  const waiting = !st && !v && !behind;
  // Two rows, the link's figures over the picture's, each one line high
  // whatever they say: the picture above never moves as they change.
  return (
    <footer class="session-stats" data-testid="session-stats" aria-label={shell.t(SS.connection)}>
      <span class="stats-title">{shell.t(SS.connection)}</span>
      <div class="stats">
        {waiting ? (
          <p class="stats-row muted">{shell.t(SS.waiting)}</p>
        ) : (
          <dl class="stats-row">
            {st && (
              <>
                <Stat
                  label={shell.t(SS.roundTrip)}
                  value={shell.t(UNITS.ms, { ms: fmtMs(st.rttMs) })}
                  grade={st.rttMs !== null ? gradeMs(st.rttMs) : undefined}
                  testid="stat-rtt"
                  stale={!fresh.link && old}
                >
                  <Sparkline values={o.rtt} />
                </Stat>
                <Stat
                  label={shell.t(SS.frameRate)}
                  value={shell.t(UNITS.fps, { fps: st.fps === null ? "–" : Math.round(st.fps) })}
                  testid="stat-fps"
                  stale={!fresh.reports && old}
                />
                <Stat
                  label={shell.t(SS.bitrate)}
                  value={`${st.bitrateKbps === null ? "–" : (st.bitrateKbps / 1000).toFixed(1)} Mbps`}
                  testid="stat-bitrate"
                  stale={!fresh.reports && old}
                />
                <Stat
                  label={shell.t(SS.loss)}
                  value={`${st.lossPct === null ? "–" : st.lossPct.toFixed(1)} %`}
                  grade={st.lossPct !== null && st.lossPct > 1.5 ? "poor" : undefined}
                  testid="stat-loss"
                  stale={!fresh.reports && old}
                />
              </>
            )}
          </dl>
        )}
        <dl class="stats-row">
          {!waiting && (
            <>
              <Stat
                label={shell.t(SS.codec)}
                value={o.decoder ? programText(o.decoder, shell.state.locale, DECODER_LABELS) : o.info.codec.toUpperCase()}
                name
              />
              {o.photon && (
                <Stat
                  label={shell.t(SS.inputPhoton)}
                  value={shell.t(UNITS.ms, { ms: `${fmtMs(o.photon.p50)} / ${fmtMs(o.photon.p95)}` })}
                  grade={gradeMs(o.photon.p50)}
                  testid="input-photon"
                  stale={((st !== null && !fresh.link) || now - o.photon.at >= PHOTON_FRESH_MS) && old}
                />
              )}
              {behind && (
                <Stat
                  label={shell.t(SS.captureDisplay)}
                  value={shell.t(UNITS.ms, { ms: fmtMs(behind.ms) })}
                  grade="poor"
                  testid="capture-display"
                >
                  <span class="small" data-testid="picture-behind">
                    {" "}
                    {shell.t(SS.pictureBehind)}
                  </span>
                </Stat>
              )}
              {current && !behind && (
                <Stat
                  label={shell.t(SS.captureDisplay)}
                  value={shell.t(UNITS.ms, { ms: fmtMs(current.ms) })}
                  grade={gradeMs(current.ms)}
                  testid="capture-display"
                />
              )}
              {v && !behind && !current && (
                <Stat
                  label={shell.t(SS.captureDisplay)}
                  value={shell.t(UNITS.ms, { ms: fmtMs(v.displayMs) })}
                  grade={gradeMs(v.displayMs)}
                  testid="capture-display"
                  stale={((st !== null && !fresh.link) || !fresh.video) && old}
                >
                  <span class="muted small" data-testid="latency-stages">
                    {" "}
                    {shell.t(SS.stages, {
                      stages: latencyStages(v)
                        .map((s) => shell.t(STAGE_TEXTS[s.stage], { ms: fmtMs(s.ms) }))
                        .join(" · "),
                    })}
                  </span>
                </Stat>
              )}
            </>
          )}
        </dl>
      </div>
    </footer>
  );
}

export type { SessionInfo };

// Latency hiding is on unless switched off in its preferences.
function latencyHiding(): boolean {
  try {
    return (JSON.parse(localStorage.getItem("tr.latency.v1") ?? "{}") as { enabled?: unknown }).enabled !== false;
  } catch {
    return true;
  }
}
