// Script errors of this page go to the program's crash reporter, a bounded
// number per page load so that an error in a loop cannot flood it.

export const MAX_REPORTS = 20;
export const MAX_MESSAGE = 2000;
export const MAX_STACK = 12000;

export interface ScriptReport {
  kind: "js" | "js-rejection";
  message: string;
  stack: string;
  tag: "webview";
}

export class ScriptErrorReporter {
  private sent = 0;
  constructor(private readonly send: (r: ScriptReport) => Promise<unknown>) {}

  get count(): number {
    return this.sent;
  }

  report(kind: ScriptReport["kind"], error: unknown): boolean {
    if (this.sent >= MAX_REPORTS) return false;
    this.sent++;
    const e = error instanceof Error ? error : null;
    const message = (e ? e.message || e.name : String(error)).slice(0, MAX_MESSAGE);
    const stack = (e?.stack ?? "").slice(0, MAX_STACK);
    // A failed report is dropped: reporting it would feed the same loop.
    this.send({ kind, message, stack, tag: "webview" }).catch(() => undefined);
    return true;
  }

  // Listens on the window; returns the function that stops listening.
  install(win: Pick<Window, "addEventListener" | "removeEventListener">): () => void {
    const onError = (ev: ErrorEvent) => void this.report("js", ev.error ?? ev.message);
    const onRejection = (ev: PromiseRejectionEvent) => void this.report("js-rejection", ev.reason);
    win.addEventListener("error", onError);
    win.addEventListener("unhandledrejection", onRejection);
    return () => {
      win.removeEventListener("error", onError);
      win.removeEventListener("unhandledrejection", onRejection);
    };
  }
}
