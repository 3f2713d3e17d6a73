import { errorText } from "../base/errors";
import { InputQueue, KeyCapture, letterbox, picturepoint, remoteButton, wheelScroll, type InputEvent } from "./input";
import { TouchGestures, vibrate, type GestureMode, type GestureOutput, type Haptic } from "./touch";

export interface BatcherOptions {
  // The picture area: pointer positions are read against its box.
  element: HTMLElement;
  aspect: () => number;
  send: (events: InputEvent[]) => Promise<unknown>;
  onError: (text: string) => void;
  onCapture: (active: boolean) => void;
  // Latency hiding stamps the events it wants to match against the picture.
  stamp?: (e: InputEvent) => void;
  win?: Window;
  // The touch layout: fingers drive the pointer by these gestures (touch.ts),
  // with short vibrations as feedback.
  touch?: { mode: () => GestureMode; vibrate?: (pattern: Haptic) => void };
}

// Collects input on one session's picture and sends it in `session_input`
// calls. Calls go one at a time: the program numbers events in the order the
// calls reach it, and calls made side by side may reach it in any order (a
// release before its press). An event with no call in flight leaves at the
// end of the task that made it (with what that task made besides): waiting
// for the next animation frame would add up to a frame to every key and
// click. What gathers while a call is in flight goes in the next call, when
// that one answers.
export class InputBatcher {
  readonly keys = new KeyCapture();
  private readonly queue = new InputQueue();
  private scheduled = false;
  private sending = false;
  private pressed = new Set<number>();
  private detachers: (() => void)[] = [];
  private readonly win: Window;
  private readonly gestures: TouchGestures | null;

  constructor(private readonly o: BatcherOptions) {
    this.win = o.win ?? window;
    this.gestures = o.touch
      ? new TouchGestures(o.touch.mode, {
          toPoint: (x, y) => this.point({ clientX: x, clientY: y }),
          size: () => {
            const r = o.element.getBoundingClientRect();
            return letterbox({ left: r.left, top: r.top, width: r.width, height: r.height }, o.aspect());
          },
        })
      : null;
  }

  attach(): () => void {
    const el = this.o.element;
    const on = <K extends keyof HTMLElementEventMap>(t: K, f: (e: HTMLElementEventMap[K]) => void, opts?: AddEventListenerOptions) => {
      el.addEventListener(t, f as EventListener, opts);
      this.detachers.push(() => el.removeEventListener(t, f as EventListener, opts));
    };
    const onWin = <K extends keyof WindowEventMap>(t: K, f: (e: WindowEventMap[K]) => void, opts?: AddEventListenerOptions) => {
      this.win.addEventListener(t, f as EventListener, opts);
      this.detachers.push(() => this.win.removeEventListener(t, f as EventListener, opts));
    };
    const g = this.gestures;
    if (g) {
      // Fingers go to the gestures; a mouse or pen on a tablet stays a mouse.
      const finger = (e: PointerEvent) => e.pointerType === "touch";
      const at = (e: PointerEvent) => ({ id: e.pointerId, x: e.clientX, y: e.clientY, t: e.timeStamp });
      const touchOn = (t: "pointerdown" | "pointermove" | "pointerup" | "pointercancel", f: (e: PointerEvent) => GestureOutput) =>
        on(
          t,
          (e) => {
            if (!finger(e)) return;
            e.preventDefault();
            e.stopImmediatePropagation();
            this.emit(f(e));
          },
          { capture: true },
        );
      touchOn("pointerdown", (e) => g.down(at(e)));
      touchOn("pointermove", (e) => g.move(at(e)));
      touchOn("pointerup", (e) => g.up(at(e)));
      touchOn("pointercancel", (e) => g.cancel(e.pointerId));
    }
    on("pointermove", (e) => {
      const p = this.point(e);
      if (p) this.push({ kind: "move", ...p });
    });
    on("pointerdown", (e) => {
      const button = remoteButton(e.button);
      const p = this.point(e);
      if (button === null || !p) return;
      e.preventDefault();
      el.focus({ preventScroll: true });
      try {
        el.setPointerCapture(e.pointerId);
      } catch {
        /* synthetic pointer */
      }
      this.push({ kind: "move", ...p });
      this.pressed.add(button);
      this.push({ kind: "button", button, down: true });
      if (e.button === 0) this.startCapture();
    });
    on("pointerup", (e) => {
      const button = remoteButton(e.button);
      if (button === null || !this.pressed.delete(button)) return;
      const p = this.point(e);
      if (p) this.push({ kind: "move", ...p });
      this.push({ kind: "button", button, down: false });
    });
    on("contextmenu", (e) => e.preventDefault());
    on(
      "wheel",
      (e) => {
        if (!this.point(e)) return;
        e.preventDefault();
        const s = wheelScroll(e.deltaX, e.deltaY, e.deltaMode);
        if (s.dx !== 0 || s.dy !== 0) this.push({ kind: "scroll", ...s });
      },
      { passive: false },
    );
    on("keydown", (e) => {
      if (!this.keys.active && (e.key === "Enter" || e.key === " ") && e.target === el) {
        e.preventDefault();
        this.startCapture();
      }
    });
    onWin(
      "keydown",
      (e) => {
        if (!this.keys.active) return;
        if (e.code === "Escape" || e.key === "Escape") {
          if (!e.repeat) {
            e.preventDefault();
            this.endCapture();
          }
          return;
        }
        const ev = this.keys.down(e);
        if (!ev) return;
        e.preventDefault();
        e.stopPropagation();
        this.push(ev);
      },
      { capture: true },
    );
    onWin(
      "keyup",
      (e) => {
        if (!this.keys.active) return;
        const ev = this.keys.up(e);
        if (!ev) return;
        e.preventDefault();
        e.stopPropagation();
        this.push(ev);
      },
      { capture: true },
    );
    onWin("blur", () => {
      if (this.keys.active) this.endCapture();
    });
    return () => this.detach();
  }

  detach(): void {
    if (this.keys.active) this.endCapture();
    for (const d of this.detachers.splice(0)) d();
  }

  startCapture(): void {
    if (this.keys.active) return;
    this.keys.active = true;
    this.o.onCapture(true);
  }

  // Lets go of every held key and sends what is queued now.
  endCapture(): void {
    for (const ev of this.keys.release()) this.push(ev);
    this.flush();
    this.o.onCapture(false);
  }

  private point(e: { clientX: number; clientY: number }) {
    const r = this.o.element.getBoundingClientRect();
    return picturepoint({ left: r.left, top: r.top, width: r.width, height: r.height }, this.o.aspect(), e.clientX, e.clientY);
  }

  private emit(out: GestureOutput) {
    for (const ev of out.events) this.push(ev);
    if (out.haptic !== null) (this.o.touch?.vibrate ?? vibrate)(out.haptic);
  }

  private push(ev: InputEvent) {
    this.o.stamp?.(ev);
    this.queue.push(ev);
    if (this.scheduled || this.sending) return;
    this.scheduled = true;
    queueMicrotask(() => this.flush());
  }

  flush(): void {
    this.scheduled = false;
    if (this.sending) return;
    const events = this.queue.take();
    if (events.length === 0) return;
    this.sending = true;
    this.o
      .send(events)
      .catch((e: unknown) => this.o.onError(errorText(e)))
      .finally(() => {
        this.sending = false;
        if (!this.scheduled && this.queue.size > 0) {
          this.scheduled = true;
          queueMicrotask(() => this.flush());
        }
      });
  }
}
