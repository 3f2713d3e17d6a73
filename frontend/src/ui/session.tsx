import type { Shell } from "../shell/store";
import { useShell } from "./hooks";
import { Icon } from "./icons";
import { FeatureBoundary } from "./ErrorBoundary";

function fmt(v: number | null | undefined, digits = 0): string {
  return v === null || v === undefined || !Number.isFinite(v) ? "–" : v.toFixed(digits);
}

// The frame a session sits in. The picture and the session's feature panels
// plug in here; this view shows the phase and the engine's figures.
export function SessionView({ shell, sessionId }: { shell: Shell; sessionId: string }) {
  useShell(shell);
  const o = shell.state.sessions.find((x) => x.info.sessionId === sessionId);
  if (!o) return null;
  const st = o.stats;
  const toolbar = shell.registry.slots.toolbar;
  const panel = shell.registry.slots.panels.find((p) => p.id === shell.state.panel);
  return (
    <section class="session" data-session={sessionId}>
      <header class="session-head">
        <span class={`phase-dot ${o.phase}`} aria-hidden="true" />
        <h1>{o.info.device.name}</h1>
        <span class="phase-text" data-testid="session-phase">{shell.t(`session.phase.${o.phase}`)}</span>
        <div class="session-tools">
          {toolbar.map((t) => {
            let active = false;
            try { active = t.panel ? shell.state.panel === t.panel : t.active ? t.active(shell.api) : false; } catch { active = false; }
            return (
              <button type="button" class={active ? "button small active" : "button small"} key={t.id} aria-pressed={active}
                onClick={() => { if (t.panel) shell.api.openPanel(t.panel); else if (t.run) void t.run(shell.api); }}>
                {shell.t(t.label)}
              </button>
            );
          })}
          <button type="button" class="button small danger" onClick={() => void shell.endSession(sessionId)}>{shell.t("tabs.end")}</button>
        </div>
      </header>
      <div class="session-body">
        <div class="stage">
          <div class="stage-placeholder">
            <Icon name="screen" />
            <p>{shell.engine.source === "demo" ? shell.t("session.demoPicture") : o.info.device.name}</p>
            {o.reason && <p class="muted">{o.reason}</p>}
          </div>
        </div>
        {panel && (
          <aside class="panel" ref={(el) => { if (el) el.style.width = `${panel.width}px`; }} aria-label={shell.t(panel.title)}>
            <h2 class="card-title">{shell.t(panel.title)}</h2>
            {panel.component && <FeatureBoundary name={panel.feature}><panel.component api={shell.api} /></FeatureBoundary>}
          </aside>
        )}
      </div>
      {(shell.state.showStats || st) && (
        <footer class="session-stats" data-testid="session-stats">
          {st ? shell.t("session.stats", { rtt: fmt(st.rttMs, st.rttMs !== null && st.rttMs < 10 ? 1 : 0), fps: fmt(st.fps), kbps: fmt(st.bitrateKbps), loss: fmt(st.lossPct, 1) }) : "–"}
        </footer>
      )}
    </section>
  );
}
