import { describe, expect, it } from "vitest";
import { answerText } from "../../src/features/ai/answers";

describe("AI panels", () => {
  const cases: { name: string; answer: unknown; want: ReturnType<typeof answerText> }[] = [
    {
      name: "plain content",
      answer: { response: { choices: [{ message: { content: "Lower the frame rate." } }] } },
      want: { content: "Lower the frame rate.", tools: [] },
    },
    {
      name: "proposed tool calls",
      answer: {
        response: {
          choices: [{ message: { content: null, tool_calls: [{ function: { name: "type_text", arguments: '{"text":"ls"}' } }] } }],
        },
      },
      want: { content: "", tools: ['type_text({"text":"ls"})'] },
    },
    { name: "an answer of another shape", answer: { error: "x" }, want: { content: "", tools: [] } },
    { name: "nothing", answer: null, want: { content: "", tools: [] } },
  ];
  for (const c of cases) it(c.name, () => expect(answerText(c.answer)).toEqual(c.want));
});
