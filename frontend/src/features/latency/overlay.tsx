import { useEffect, useRef, useState } from "preact/hooks";
import { FULL_SCALE, letterbox, shownAspect } from "../../session/input";
import { listenLatency } from "../../session/latency_bus";
import { useApp } from "../../ui/hooks";
import type { AppApi } from "../../shell/appapi";
import { LABELS, Predictor, readLatencyPrefs, type LocalView, type PredictionState } from "./model";

// One predictor per session, fed from the session window's stamped input
// and frame acks while the feature is set up.
const predictors = new Map<string, Predictor>();
export function predictorOf(sessionId: string): Predictor {
  let p = predictors.get(sessionId);
  if (!p) {
    p = new Predictor();
    predictors.set(sessionId, p);
  }
  return p;
}

export function latencySetup(api: AppApi): () => void {
  const stop = listenLatency({
    input: (sid, e) => predictorOf(sid).input(e, performance.now()),
    ack: (sid, ack) => predictorOf(sid).ack(ack, performance.now()),
  });
  const unsub = api.subscribe(() => {
    const open = new Set(api.sessions.map((s) => s.info.sessionId));
    for (const id of [...predictors.keys()]) if (!open.has(id)) predictors.delete(id);
  });
  return () => {
    stop();
    unsub();
  };
}

const label = (kind: "pointer" | "text" | "scroll", state: PredictionState) =>
  state === "notSeen" ? LABELS.notSeen : state === "correcting" ? LABELS.correcting : LABELS[kind];

// "latency.overlay": the predictions drawn over the picture, redrawn each
// animation frame; with the debug switch each one is outlined and labelled.
export function LatencyOverlay({ api }: { api: AppApi }) {
  useApp(api);
  const o = api.activeSession;
  const sid = o?.info.sessionId ?? "";
  const ref = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<LocalView>({ pointer: null, text: null, scroll: null });
  const prefs = readLatencyPrefs(api.storage);
  useEffect(() => {
    if (!sid || !prefs.enabled) return;
    let raf = 0;
    let last = "";
    const tick = () => {
      const v = predictorOf(sid).view(performance.now());
      const key = JSON.stringify(v);
      if (key !== last) {
        last = key;
        setView(v);
      }
      raf = requestAnimationFrame(tick);
    };
    raf = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(raf);
  }, [sid, prefs.enabled]);
  // The picture moves with a waiting scroll and snaps back when corrected.
  useEffect(() => {
    const pic = document.querySelector<HTMLElement>(`[data-session="${sid}"] [data-testid=picture]`);
    if (!pic) return;
    pic.style.transform =
      view.scroll && view.scroll.state !== "correcting" && view.scroll.dy !== 0 ? `translateY(${view.scroll.dy}px)` : "";
  }, [sid, view.scroll?.dy, view.scroll?.state]);
  // The layer's size, as layout last settled it: reading it while drawing
  // would make the browser lay out the page once more on every change.
  const [size, setSize] = useState({ width: 0, height: 0 });
  const shown = !!o && prefs.enabled;
  useEffect(() => {
    const el = ref.current;
    if (!shown || !el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(([e]) => {
      const { width, height } = e!.contentRect;
      setSize((s) => (s.width === width && s.height === height ? s : { width, height }));
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, [sid, shown]);
  if (!o || !prefs.enabled) return null;
  // Predictions sit where the pointer's mapping put them: over the picture
  // at its own aspect, which can differ from the first display's.
  const box = letterbox({ left: 0, top: 0, width: size.width, height: size.height }, shownAspect(ref.current, o.info.displays));
  const at = (x: number, y: number) => ({ left: box.left + (x / FULL_SCALE) * box.width, top: box.top + (y / FULL_SCALE) * box.height });
  const px = (p: { left: number; top: number }) => ({ left: `${p.left}px`, top: `${p.top}px` });
  const debug = prefs.debug;
  const region = (kind: "pointer" | "text" | "scroll", state: PredictionState) =>
    debug ? (
      <span class={`latency-label ${state}`} data-latency-label={label(kind, state).en}>
        {api.t(label(kind, state))}
      </span>
    ) : null;
  return (
    <div class={debug ? "latency-layer debug" : "latency-layer"} ref={ref} data-testid="latency-overlay">
      {view.pointer && (
        <div class={`latency-pointer ${view.pointer.state}`} data-latency="pointer" style={px(at(view.pointer.x, view.pointer.y))}>
          <svg width="14" height="20" viewBox="0 0 14 20" aria-hidden="true">
            <path d="M1 1 L1 16 L5 12 L8 19 L10 18 L7 11 L13 11 Z" fill="#fff" stroke="#000" />
          </svg>
          {region("pointer", view.pointer.state)}
        </div>
      )}
      {view.text && (
        <div class={`latency-text ${view.text.state}`} data-latency="text" style={px(at(view.text.x, view.text.y))}>
          <span class="predicted">{view.text.chars}</span>
          {region("text", view.text.state)}
        </div>
      )}
      {view.scroll && debug && (
        <div
          class={`latency-scroll ${view.scroll.state}`}
          data-latency="scroll"
          style={{ left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px` }}
        >
          {region("scroll", view.scroll.state)}
        </div>
      )}
    </div>
  );
}
