import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import type { Text } from "../../i18n/i18n";
import { ErrorLine } from "../../ui/kit";
import type { FleetClient, ShellPayload } from "./client";
import type { Translate } from "./texts";

export const SHELL_TEXTS = {
  title: { en: "Remote shell", zh: "远程终端" },
  device: { en: "Device number", zh: "设备编号" },
  open: { en: "Open shell", zh: "打开终端" },
  close: { en: "Close", zh: "关闭" },
  badDevice: { en: "Enter the device's number (digits only).", zh: "请输入设备编号（仅数字）。" },
  exited: { en: "The shell ended with code {code}.", zh: "终端已结束，代码 {code}。" },
  failed: { en: "The shell ended: {error}", zh: "终端已结束：{error}" },
} satisfies Record<string, Text>;

const COLS = 100;
const ROWS = 30;
// What the view keeps: enough scroll-back to read, bounded so a chatty command
// cannot grow the page without end.
export const MAX_SCREEN_CHARS = 200_000;

// Turns a shell's byte stream into plain text: UTF-8 and escape sequences may
// be cut anywhere between two events, so the unfinished tail waits for the next.
export class TerminalText {
  text = "";
  private decoder = new TextDecoder("utf-8");
  private carry = "";

  push(bytes: Uint8Array | number[]): string {
    const s = this.carry + this.decoder.decode(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes), { stream: true });
    this.carry = "";
    let out = this.text;
    let i = 0;
    while (i < s.length) {
      const c = s[i];
      if (c === "\x1b") {
        const end = escapeEnd(s, i);
        if (end < 0) {
          this.carry = s.slice(i);
          break;
        }
        i = end;
        continue;
      }
      if (c === "\r") {
        i++;
        continue;
      }
      if (c === "\b") {
        if (out.length && !out.endsWith("\n")) out = out.slice(0, -1);
        i++;
        continue;
      }
      if (c === "\x07") {
        i++;
        continue;
      }
      out += c;
      i++;
    }
    if (out.length > MAX_SCREEN_CHARS) out = out.slice(out.length - MAX_SCREEN_CHARS);
    this.text = out;
    return out;
  }
}

// The index just past the escape sequence that starts at `i`, or -1 when the
// text ends inside it.
function escapeEnd(s: string, i: number): number {
  if (i + 1 >= s.length) return -1;
  const k = s[i + 1];
  if (k === "[") {
    for (let j = i + 2; j < s.length; j++) {
      const code = s.charCodeAt(j);
      if (code >= 0x40 && code <= 0x7e) return j + 1;
    }
    return -1;
  }
  if (k === "]" || k === "P" || k === "_" || k === "^") {
    // Ends at BEL or at ESC \.
    for (let j = i + 2; j < s.length; j++) {
      if (s[j] === "\x07") return j + 1;
      if (s[j] === "\x1b") return j + 1 < s.length ? (s[j + 1] === "\\" ? j + 2 : j + 1) : -1;
    }
    return -1;
  }
  if (k === "(" || k === ")" || k === "#") return i + 2 < s.length ? i + 3 : -1;
  return i + 2;
}

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
}

// The bytes a terminal sends for a key, or null for keys it leaves alone.
export function keyBytes(e: KeyLike): number[] | null {
  if (e.metaKey) return null;
  const named: Record<string, string> = {
    Enter: "\r",
    Backspace: "\x7f",
    Tab: "\t",
    Escape: "\x1b",
    ArrowUp: "\x1b[A",
    ArrowDown: "\x1b[B",
    ArrowRight: "\x1b[C",
    ArrowLeft: "\x1b[D",
    Home: "\x1b[H",
    End: "\x1b[F",
    Delete: "\x1b[3~",
    PageUp: "\x1b[5~",
    PageDown: "\x1b[6~",
  };
  let text: string | undefined = named[e.key];
  if (text === undefined) {
    if ([...e.key].length !== 1) return null;
    if (e.ctrlKey) {
      const c = e.key.toUpperCase().charCodeAt(0);
      if (c >= 0x40 && c <= 0x5f) text = String.fromCharCode(c - 0x40);
      else if (e.key === " ") text = "\0";
      else return null;
    } else {
      text = e.key;
    }
  }
  const bytes = [...new TextEncoder().encode(text)];
  return e.altKey ? [0x1b, ...bytes] : bytes;
}

// The terminal's size in character cells for a view of `width` x `height`
// pixels (padding taken off) and cells of `cellW` x `cellH`, within what a
// shell can use.
export function cellsFor(width: number, height: number, cellW: number, cellH: number): { cols: number; rows: number } | null {
  if (!(cellW > 0) || !(cellH > 0) || !(width > 0) || !(height > 0)) return null;
  const clamp = (n: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, Math.floor(n)));
  return { cols: clamp(width / cellW, 20, 500), rows: clamp(height / cellH, 5, 200) };
}

// One character cell of the view's font, measured on the page.
function cellOf(el: HTMLElement): { w: number; h: number } | null {
  const probe = document.createElement("span");
  probe.textContent = "0".repeat(50);
  probe.style.cssText = "position:absolute;visibility:hidden;white-space:pre";
  el.appendChild(probe);
  const box = probe.getBoundingClientRect();
  probe.remove();
  const lineHeight = parseFloat(getComputedStyle(el).lineHeight);
  const h = Number.isFinite(lineHeight) && lineHeight > 0 ? lineHeight : box.height;
  return box.width > 0 && h > 0 ? { w: box.width / 50, h } : null;
}

// The view's inner size without its padding.
function innerSize(el: HTMLElement): { width: number; height: number } {
  const cs = getComputedStyle(el);
  const px = (v: string) => parseFloat(v) || 0;
  return {
    width: el.clientWidth - px(cs.paddingLeft) - px(cs.paddingRight),
    height: el.clientHeight - px(cs.paddingTop) - px(cs.paddingBottom),
  };
}

// What one shell may send before the page knows its id: a prompt, a banner.
const MAX_EARLY_EVENTS = 256;

export function FleetShellPanel({ client, t }: { client: FleetClient; t: Translate }) {
  const [device, setDevice] = useState("");
  const [shellId, setShellId] = useState<string | null>(null);
  const [screen, setScreen] = useState("");
  const [ended, setEnded] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const view = useRef<HTMLPreElement>(null);
  const term = useRef(new TerminalText());
  // Keystrokes go out one after another, in order.
  const sending = useRef<Promise<unknown>>(Promise.resolve());

  // The program's reader starts with the open, so the first output (or an
  // immediate exit) can arrive before the open's answer names the shell: one
  // listener for every shell keeps what arrives meanwhile and replays it.
  const current = useRef<string | null>(null);
  const early = useRef<Map<string, ShellPayload[]> | null>(null);
  const show = (m: ShellPayload) => {
    if (Array.isArray(m.data)) setScreen(term.current.push(m.data));
    else if (typeof m.exit === "number") {
      setEnded(t(SHELL_TEXTS.exited, { code: m.exit }));
      current.current = null;
      setShellId(null);
    } else if (typeof m.error === "string") {
      setEnded(t(SHELL_TEXTS.failed, { error: m.error }));
      current.current = null;
      setShellId(null);
    }
  };
  const showRef = useRef(show);
  showRef.current = show;
  useEffect(
    () =>
      client.onShell((id, m) => {
        if (id === current.current) {
          showRef.current(m);
          return;
        }
        const waiting = early.current;
        if (!waiting) return;
        const list = waiting.get(id) ?? [];
        if (list.length < MAX_EARLY_EVENTS) list.push(m);
        waiting.set(id, list);
      }),
    [client],
  );
  useEffect(() => {
    if (shellId) view.current?.focus();
  }, [shellId]);
  // The shell on the device follows the view's size, so full-screen programs
  // draw to what is seen. Sizes are sent once they settle, and only changes.
  useEffect(() => {
    const el = view.current;
    if (!shellId || !el || typeof ResizeObserver === "undefined") return;
    let sent = { cols: COLS, rows: ROWS };
    let timer: ReturnType<typeof setTimeout> | undefined;
    const observer = new ResizeObserver(() => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        const cell = cellOf(el);
        const { width, height } = innerSize(el);
        const size = cell && cellsFor(width, height, cell.w, cell.h);
        if (!size || (size.cols === sent.cols && size.rows === sent.rows)) return;
        sent = size;
        sending.current = sending.current.then(() => client.resizeShell(shellId, size)).catch((e) => setError(errorText(e)));
      }, 100);
    });
    observer.observe(el);
    return () => {
      clearTimeout(timer);
      observer.disconnect();
    };
  }, [shellId, client]);
  useEffect(() => {
    const el = view.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [screen]);
  // Leaving the page closes the shell on the device.
  useEffect(
    () => () => {
      if (current.current) void client.closeShell(current.current).catch(() => undefined);
    },
    [client],
  );

  const start = async () => {
    setError(null);
    setEnded(null);
    // The page's numbers are exact only up to 2^53; a larger id would reach
    // the program as another device.
    if (!/^\d{1,16}$/.test(device.trim()) || !Number.isSafeInteger(Number(device.trim()))) {
      setError(t(SHELL_TEXTS.badDevice));
      return;
    }
    term.current = new TerminalText();
    setScreen("");
    // This open's own waiting room: a second open started meanwhile replaces
    // the shared one, never this one's.
    const waiting = new Map<string, ShellPayload[]>();
    early.current = waiting;
    const done = () => {
      if (early.current === waiting) early.current = null;
    };
    try {
      const id = await client.openShell(Number(device.trim()), COLS, ROWS);
      const before = waiting.get(id) ?? [];
      done();
      current.current = id;
      setShellId(id);
      for (const m of before) if (current.current === id) show(m);
    } catch (e) {
      done();
      setError(errorText(e));
    }
  };
  const close = async () => {
    const id = shellId;
    current.current = null;
    setShellId(null);
    if (id) await client.closeShell(id).catch((e) => setError(errorText(e)));
  };
  const send = (bytes: number[]) => {
    const id = shellId;
    if (!id) return;
    sending.current = sending.current.then(() => client.writeShell(id, bytes)).catch((e) => setError(errorText(e)));
  };

  return (
    <div class="card" data-testid="fleet-shell">
      <h2 class="card-title">{t(SHELL_TEXTS.title)}</h2>
      <form
        class="row"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void start();
        }}
      >
        <label class="field">
          <span>{t(SHELL_TEXTS.device)}</span>
          <input inputMode="numeric" value={device} disabled={!!shellId} onInput={(e) => setDevice((e.target as HTMLInputElement).value)} />
        </label>
        {shellId ? (
          <button type="button" class="button" onClick={() => void close()}>
            {t(SHELL_TEXTS.close)}
          </button>
        ) : (
          <button type="submit" class="button primary" disabled={!device.trim()}>
            {t(SHELL_TEXTS.open)}
          </button>
        )}
      </form>
      {(shellId || screen) && (
        <pre
          ref={view}
          class="mono fleet-terminal"
          tabIndex={0}
          data-testid="fleet-terminal"
          aria-label={t(SHELL_TEXTS.title)}
          onKeyDown={(e) => {
            const b = keyBytes(e);
            if (!b || !shellId) return;
            e.preventDefault();
            send(b);
          }}
          onPaste={(e) => {
            const text = e.clipboardData?.getData("text/plain");
            if (!text || !shellId) return;
            e.preventDefault();
            send([...new TextEncoder().encode(text)]);
          }}
        >
          {screen}
        </pre>
      )}
      {ended && (
        <p class="muted" data-testid="fleet-shell-ended">
          {ended}
        </p>
      )}
      <ErrorLine text={error} />
    </div>
  );
}
