// What the session's AI panels read from an answer.
import type { Said, Text } from "../../i18n/i18n";

export interface Message {
  role: "system" | "user" | "assistant";
  // As it was sent.
  content: string;
  // A question the program wrote (the doctor's): shown in the page's language.
  asked?: Text;
  // A question whose request failed: why, said beside it in the page's
  // language; it is not asked again.
  failed?: Said;
}

// What goes to the service: the questions that were answered and their answers.
export function askedMessages(log: readonly Message[]): Message[] {
  return log.filter((m) => m.failed === undefined).map((m) => ({ role: m.role, content: m.content }));
}

// The text of a plain answer: {response {choices[0].message {content, tool_calls}}}.
export function answerText(v: unknown): { content: string; tools: string[] } {
  const r = (v as { response?: { choices?: { message?: { content?: unknown; tool_calls?: unknown } }[] } } | null)?.response;
  const m = r?.choices?.[0]?.message;
  const tools = Array.isArray(m?.tool_calls)
    ? (m!.tool_calls as { function?: { name?: unknown; arguments?: unknown } }[]).map(
        (t) => `${String(t.function?.name ?? "?")}(${String(t.function?.arguments ?? "")})`,
      )
    : [];
  return { content: typeof m?.content === "string" ? m.content : "", tools };
}
