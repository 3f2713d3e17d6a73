import type { ComponentChildren } from "preact";
import { errorText } from "../base/errors";
import { shownText, T, type Text } from "../i18n/i18n";
import { splitDetails } from "../i18n/program";
import { STRINGS } from "../i18n/strings";
import type { AppApi } from "../shell/appapi";

// The small pieces every page and panel is laid out with.

export function Page({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <section class="page">
      <h1>{title}</h1>
      {children}
    </section>
  );
}

// A failure shown in place, next to whatever the view still shows; the
// technical text the program put after its words only behind Details.
export function ErrorLine({ text, id }: { text: string | null; id?: string }) {
  if (!text) return null;
  const { words, details } = splitDetails(text);
  return (
    <>
      <p class="form-error" role="alert" id={id}>
        {words}
      </p>
      <Details text={details} label={shownText(STRINGS["home.details"])} />
    </>
  );
}

// The technical text of a failure (what a library or a server said), shown
// under the program's words only when a person opens it.
export function Details({ text, label }: { text: string | null; label: string }) {
  return text ? (
    <details class="error-details" data-testid="error-details">
      <summary>{label}</summary>
      <p class="mono small">{text}</p>
    </details>
  ) : null;
}

// A subsystem whose commands answer "… is not available yet" says so plainly,
// not as a failure.
export function isUnavailable(error: string | null): boolean {
  return !!error && /is not available yet/.test(error);
}

// What cannot be used here, said plainly: a page's whole area (boxed), or one
// line of a side panel (`inline`).
export function Unavailable({ text, inline = false }: { text: string | null; inline?: boolean }) {
  if (text === null) return null;
  return (
    <p class={inline ? "muted small" : "muted unavailable"} data-testid="unavailable">
      {text}
    </p>
  );
}

export function Row({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="feature-row">
      <span>{label}</span>
      <span>{children}</span>
    </div>
  );
}

export function Toggle({
  checked,
  onChange,
  label,
  testid,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  label: string;
  testid?: string;
}) {
  return (
    <label class="check">
      <input type="checkbox" checked={checked} data-testid={testid} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <span>{label}</span>
    </label>
  );
}

// Keys typed into a field belong to the field, not to a feature's shortcut.
export function typingInto(t: EventTarget | null): boolean {
  return t instanceof HTMLElement && (t.isContentEditable || t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT");
}

export const KIT_TEXTS = {
  notAvailable: T("Not available: {error}", "不可用：{error}"),
  demoData: T("Demo values (the program is not connected)", "演示数据（未连接程序）"),
} satisfies Record<string, Text>;

// A panel's failed read as its Unavailable line says it.
export function notAvailable(api: Pick<AppApi, "t">, error: string | null): string | null {
  return error === null ? null : api.t(KIT_TEXTS.notAvailable, { error });
}

// A person's action: its failure becomes an error toast, and null.
export async function act<R>(api: Pick<AppApi, "toast">, op: () => Promise<R>): Promise<R | null> {
  try {
    return await op();
  } catch (e) {
    api.toast(errorText(e), { kind: "error" });
    return null;
  }
}
