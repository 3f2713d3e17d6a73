import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { createStore } from "../../base/store";
import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { letterbox, shownAspect } from "../../session/input";
import { useApp, useStore } from "../../ui/hooks";
import { typingInto } from "../../ui/kit";
import { collabClient } from "./client";
import type { Layer, Point } from "./participant";
import type { CollabConnection } from "./connect";
import { acquireSessionCollab } from "./session";
import { participantName } from "./live";

export const INK = {
  draw: T("Draw", "绘制"),
  board: T("Whiteboard", "白板"),
  drawing: T("Drawing on the screen: press D or Esc to stop", "正在屏幕上绘制：按 D 或 Esc 停止"),
  boarding: T("Whiteboard: press Esc to close", "白板：按 Esc 关闭"),
};

// What the ink layer does: nothing (the picture takes the pointer), drawing
// over the picture, or drawing on the whiteboard that hides it.
export type InkMode = "off" | "screen" | "board";

const mode = createStore<InkMode>("off");
export const inkMode = (): InkMode => mode.get();
export const toggleInk = (m: Exclude<InkMode, "off">) => () => mode.set((now) => (now === m ? "off" : m));

// Key D draws over the picture (outside text fields, without a modifier, and
// not while the keyboard goes to the remote computer); Esc stops.
export function inkKeys(): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (typingInto(e.target)) return;
    if (document.querySelector(".stage.capturing")) return;
    if (e.key === "Escape" && mode.get() !== "off") {
      mode.set("off");
      return;
    }
    if (e.code !== "KeyD" || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || e.repeat) return;
    if (!document.querySelector("[data-testid=stage]")) return;
    e.preventDefault();
    toggleInk("screen")();
  };
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}

// The session's shared document while the page runs in the program's shell.
export function useSessionCollab(api: AppApi, sessionId: string | null): { conn: CollabConnection | null; error: string | null } {
  const [conn, setConn] = useState<CollabConnection | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [, setTick] = useState(0);
  useEffect(() => {
    const collab = collabClient(api);
    if (!sessionId || !collab) return;
    const c = acquireSessionCollab(collab, sessionId, participantName(api));
    c.link.catch((e: unknown) => {
      console.warn("[collab] link:", e);
      setError(errorText(e));
    });
    const stop = c.participant.onChange(() => setTick((n) => n + 1));
    setConn(c);
    return () => {
      stop();
      c.close();
      setConn(null);
    };
  }, [sessionId, api.bridge]);
  return { conn, error };
}

// "collab.ink": the session's strokes over the picture (layer "screen", in
// picture coordinates 0..1) or on the whiteboard (layer "board"). While a
// mode is on the layer takes the pointer, so nothing reaches the remote.
export function InkOverlay({ api }: { api: AppApi }) {
  useApp(api);
  const sessionId = api.activeSession?.info.sessionId ?? null;
  const m = useStore(mode);
  const { conn } = useSessionCollab(api, sessionId);
  const ref = useRef<SVGSVGElement>(null);
  const [stroke, setStroke] = useState<number | null>(null);
  // The surface's size as layout last settled it: reading it while drawing
  // would lay the page out once more on every change of the session.
  const [size, setSize] = useState({ width: 0, height: 0 });
  useEffect(() => {
    const el = ref.current;
    const stage = el?.parentElement;
    if (!el || !stage || typeof ResizeObserver === "undefined") return;
    // Read when the stage's layout settles, so it costs no extra layout.
    const ro = new ResizeObserver(() => {
      const { width, height } = el.getBoundingClientRect();
      setSize((s) => (s.width === width && s.height === height ? s : { width, height }));
    });
    ro.observe(stage);
    return () => ro.disconnect();
  }, []);
  const o = api.activeSession;
  const layer: Layer = m === "board" ? "board" : "screen";
  // The picture's box inside the stage (of the given size), at the aspect of
  // the picture shown (the host's screen, which its copy of the ink fills),
  // as the pointer's mapping has it; the board fills the stage.
  const box = (r: { width: number; height: number }) =>
    layer === "board"
      ? { left: 0, top: 0, width: r.width, height: r.height }
      : {
          ...letterbox({ left: 0, top: 0, width: r.width, height: r.height }, shownAspect(ref.current, o?.info.displays ?? [])),
        };
  // A point of the picture (0..1); null in the bars beside it, where nothing of the host's screen is.
  const at = (e: PointerEvent): Point | null => {
    const r = ref.current!.getBoundingClientRect();
    const b = box(r);
    const x = (e.clientX - r.left - b.left) / (b.width || 1);
    const y = (e.clientY - r.top - b.top) / (b.height || 1);
    const clamp = (v: number) => Math.min(1, Math.max(0, v));
    if (layer === "board") return [clamp(x), clamp(y)];
    return x >= 0 && x <= 1 && y >= 0 && y <= 1 ? [x, y] : null;
  };
  const b = box(size);
  const shapes = conn?.participant.view().shapes.filter((x) => x.layer === layer && (m !== "off" || layer === "screen")) ?? [];
  const drawing = m !== "off" && conn !== null;
  const stop = (e: Event) => e.stopPropagation();
  return (
    <div class={`ink-layer ink-${m}`} data-testid="collab-ink" data-mode={m} data-shapes={String(shapes.length)}>
      {m !== "off" && (
        <p class="ink-hint" role="status">
          {api.t(m === "board" ? INK.boarding : INK.drawing)}
        </p>
      )}
      <svg
        ref={ref}
        class="ink-surface"
        style={{ pointerEvents: drawing ? "auto" : "none", touchAction: "none" }}
        onPointerDown={(e) => {
          if (!drawing || !conn) return;
          stop(e);
          const p = at(e);
          if (!p) return;
          (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
          setStroke(conn.participant.beginShape([p], undefined, 4, "pen", layer));
        }}
        onPointerMove={(e) => {
          if (!drawing || !conn) return;
          stop(e);
          const p = at(e);
          if (layer === "screen") conn.participant.pointer(p);
          if (stroke !== null && p) conn.participant.appendShape(stroke, [p]);
        }}
        onPointerUp={(e) => {
          stop(e);
          if (stroke !== null) conn?.participant.endShape(stroke);
          setStroke(null);
        }}
        onPointerLeave={() => {
          if (drawing) conn?.participant.pointer(null);
        }}
        onMouseDown={drawing ? stop : undefined}
        onMouseUp={drawing ? stop : undefined}
        onClick={drawing ? stop : undefined}
      >
        {shapes.map((x) => (
          <polyline
            key={`${x.id.actor}:${x.id.seq}`}
            data-shape={`${x.id.actor}:${x.id.seq}`}
            points={x.points.map(([px, py]) => `${(b.left + px * b.width).toFixed(1)},${(b.top + py * b.height).toFixed(1)}`).join(" ")}
            fill="none"
            stroke={x.color}
            stroke-width={x.width}
            stroke-linecap="round"
            stroke-linejoin="round"
          />
        ))}
      </svg>
    </div>
  );
}
