import type { Bridge } from "../../bridge/bridge";
import { T, TextError, type Text } from "../../i18n/i18n";
import { FleetClient } from "../fleet/client";
import { AI_CLIENT_TEXTS, AiClient, indexedDbStore } from "./client";

// Where the AI service is and the one client this web view talks to it with.
// The base is the stored choice ("tr.ai.base"), else the rendezvous address
// the program uses; the program's content policy admits only that origin.

export const AI_BASE_KEY = "tr.ai.base";
// A question's bound other than AI_QUESTION_LIMIT_MS, in milliseconds: kept
// by tests, which wait for a question to end without waiting a minute.
export const AI_LIMIT_KEY = "tr.ai.limitMs";

const SERVICE_TEXTS = {
  desktop: T("The AI service needs the desktop app.", "AI 服务需要桌面应用。"),
  none: T("No AI service is configured.", "尚未配置 AI 服务。"),
  noAnswer: T("The AI service sent no answer.", "AI 服务没有给出回答。"),
};

// Every failure of a request to the AI service said in this page's words, to
// read a kept one back in the language shown.
export const AI_FAILURE_TEXTS: readonly Text[] = [...Object.values(AI_CLIENT_TEXTS), ...Object.values(SERVICE_TEXTS)];

export interface AiAnswer {
  text: string;
  model: string;
  requestId: string | null;
  ms: number;
}

let shared: { base: string; limitMs: number | undefined; client: AiClient } | null = null;

// The addresses this page's content security policy refused, as the
// browser reports them; the report may come just after the failed request.
const refusedUrls = new Set<string>();
let watchingPolicy = false;
function watchPolicy(): void {
  if (watchingPolicy || typeof document === "undefined") return;
  watchingPolicy = true;
  document.addEventListener("securitypolicyviolation", (e) => refusedUrls.add(e.blockedURI));
}
async function refusedByPage(url: string): Promise<boolean> {
  await new Promise((r) => setTimeout(r, 0));
  const origin = new URL(url).origin;
  return [...refusedUrls].some((u) => u === url || u === origin || u.startsWith(`${origin}/`));
}

// Whether something at `base` answers at all: a request the page does not
// read the answer of (no-cors) goes through wherever a server answers,
// whatever cross-origin headers it sends.
async function answersUnread(base: string): Promise<boolean> {
  try {
    await fetch(`${base}/healthz`, { mode: "no-cors", cache: "no-store" });
    return true;
  } catch {
    return false;
  }
}

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export async function aiBase(bridge: Bridge | null): Promise<string> {
  const chosen = stored(AI_BASE_KEY);
  if (chosen) return chosen.replace(/\/+$/, "");
  if (!bridge) throw new TextError(SERVICE_TEXTS.desktop);
  const c = await new FleetClient(bridge).connection();
  if (typeof c?.base !== "string" || !c.base) throw new TextError(SERVICE_TEXTS.none);
  return c.base.replace(/\/+$/, "");
}

export async function aiClient(bridge: Bridge | null): Promise<AiClient> {
  const base = await aiBase(bridge);
  const limit = Number(stored(AI_LIMIT_KEY));
  const limitMs = Number.isFinite(limit) && limit > 0 ? limit : undefined;
  if (shared?.base === base && shared.limitMs === limitMs) return shared.client;
  watchPolicy();
  const client = new AiClient({
    base,
    store: indexedDbStore(indexedDB),
    fetch: (url, init) => fetch(url, init),
    subtle: crypto.subtle,
    now: () => Date.now(),
    platform: "linux",
    limitMs,
    refusedByPage,
    answersUnread,
  });
  shared = { base, limitMs, client };
  return client;
}

// A plain (not streamed) answer's text, model and request id.
export function readAnswer(v: unknown, startedMs: number, now: number): AiAnswer {
  const o = (v ?? {}) as {
    response?: { choices?: { message?: { content?: unknown } }[]; model?: unknown; id?: unknown };
    meta?: { model?: unknown; requestId?: unknown; request_id?: unknown };
  };
  const content = o.response?.choices?.[0]?.message?.content;
  if (typeof content !== "string") throw new TextError(SERVICE_TEXTS.noAnswer);
  const model = o.meta?.model ?? o.response?.model;
  const req = o.meta?.requestId ?? o.meta?.request_id ?? o.response?.id;
  return {
    text: content.trim(),
    model: typeof model === "string" && model ? model : "Tovak AI",
    requestId: typeof req === "string" ? req : null,
    ms: Math.max(0, Math.round(now - startedMs)),
  };
}

export async function askSummary(bridge: Bridge | null, system: string, user: string): Promise<AiAnswer> {
  const client = await aiClient(bridge);
  const t0 = Date.now();
  const v = await client.ask("summary", {
    messages: [
      { role: "system", content: system },
      { role: "user", content: user },
    ],
    json: false,
    max_tokens: 600,
    effort: "low",
    tools: [],
  });
  return readAnswer(v, t0, Date.now());
}
