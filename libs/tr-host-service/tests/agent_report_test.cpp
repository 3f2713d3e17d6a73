/*
 * Checks how an agent's admission decision becomes one line of text on standard error.
 * agent_report_line() is compared with whole expected lines, quoted_text() with its escaped forms,
 * and the hook is run once to show that it writes such a line and ends it with a line feed. Names
 * and ids come from the peer, so the escaping keeps them from breaking the line.
 */
#include "tr/host_service/agent_report.hpp"

#include <gtest/gtest.h>

namespace tr::host_service {
namespace {

TEST(AgentReport, LinesForEveryKindOfDecision) {
  struct Case {
    const char* what;
    AgentDecisionEvent event;
    std::string line;
  };
  const Case cases[] = {
      {"granted by the rules",
       {"42", "build-bot", Granted{{true, true, false, false}, "policy"}},
       "tovak-remote: agent build-bot (42): Granted { scope: Scope { view: true, control: true, files: false, run: "
       "false }, how: \"policy\" }"},
      {"granted through the prompt",
       {"42", "build-bot", Granted{{true, false, false, false}, "prompt"}},
       "tovak-remote: agent build-bot (42): Granted { scope: Scope { view: true, control: false, files: false, run: "
       "false }, how: \"prompt\" }"},
      {"refused by the rules",
       {"42", "build-bot", Refused{"agents_off"}},
       "tovak-remote: agent build-bot (42): Refused { code: \"agents_off\" }"},
      {"empty agent name",
       {"42", "", Refused{"policy_error"}},
       "tovak-remote: agent  (42): Refused { code: \"policy_error\" }"},
      {"parentheses stay",
       {"4(2)", "bot (x)", Refused{"incoming_off"}},
       "tovak-remote: agent bot (x) (4(2)): Refused { code: \"incoming_off\" }"},
      {"line feed and escape sequences in peer texts are shown, not obeyed",
       {"42\n", "evil\nbot\x1b[31m\xe2\x80\xae", Refused{"agents_off"}},
       "tovak-remote: agent evil\\u{a}bot\\u{1b}[31m\\u{202e} (42\\u{a}): Refused { code: \"agents_off\" }"},
      {"code quoted with its escapes",
       {"1", "a", Refused{"x\"y\\z\n\t\r" + std::string(1, '\0') + "\x01"}},
       "tovak-remote: agent a (1): Refused { code: \"x\\\"y\\\\z\\n\\t\\r\\0\\u{1}\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_report_line(c.event), c.line) << c.what;
}

TEST(AgentReport, QuotedFormEscapesInvisibleAndCombiningCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A precomposed é stays as it is, but the same letter built from e and U+0301 has its combining
  // mark escaped. The lone byte FF is not valid UTF-8 and turns into U+FFFD.
  const Case cases[] = {
      {"it's", "\"it's\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"e\xcc\x81", "\"e\\u{301}\""},  // combining acute accent extends a grapheme
      {"a\xe2\x80\x8b"
       "b",
       "\"a\\u{200b}b\""},  // zero width space (format character)
      {"\x7f", "\"\\u{7f}\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.in), c.out) << c.in;
}

TEST(AgentReport, TheHookWritesOneLineToStandardError) {
  auto hook = make_agent_report_hook();
  testing::internal::CaptureStderr();
  hook(AgentDecisionEvent{"7", "ci", Refused{"prompt_declined"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tovak-remote: agent ci (7): Refused { code: \"prompt_declined\" }\n");
}

}  // namespace
}  // namespace tr::host_service
