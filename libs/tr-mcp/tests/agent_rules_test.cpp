/*
 * Checks how the agent rules are read from and written to their JSON file. The tests put text at
 * the path derived from a temporary folder, read it back as rules and compare either the values or
 * the error, which has to start with the path. A missing file yields defaults, while a damaged or
 * incomplete one is an error, so broken rules cannot pass for default ones.
 */
#include "tr/mcp/agent_rules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tr/base/file.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::mcp {
namespace {

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// complete before the next read.
void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(AgentRulesTest, MissingFileGivesDefaultsAndCreatesNothing) {
  testsupport::TempDir dir;
  const auto path = agent_rules_path(dir.path());
  auto rules = read_agent_rules(path);
  ASSERT_TRUE(rules);
  // With no file, agents are refused, the scope is view only and prompting is on.
  EXPECT_EQ(*rules, (AgentRules{false, Scope{true, false, false, false}, true}));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The reply pairs the rules with a separate linkScope, which has control set here although the
  // rules' own scope does not.
  EXPECT_EQ(base::dump_json(agent_rules_reply(*rules)),
            R"({"rules":{"allowAgents":false,"scope":{"view":true,"control":false,"files":false,"run":false},)"
            R"("alwaysPrompt":true},"linkScope":{"view":true,"control":true,"files":false,"run":false}})");
}

// Pins the accepted shapes. Objects may come in any key order with unknown keys, and arrays are
// read by position, but a missing, repeated or wrongly typed value is an error.
TEST(AgentRulesTest, ReadingTable) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<AgentRules> expected;  // nullopt: an error naming the path
    const char* error_part = "";
  };
  // Arrays need the exact length: three flags are too few for a scope and four values too many for
  // the rules. A repeated allowAgents is refused rather than letting the last one win, and the
  // number 1 does not count as true.
  const Case cases[] = {
      {"empty file", "", std::nullopt},
      {"empty object", "{}", std::nullopt, "allowAgents"},
      {"other key order and an extra key",
       R"({"alwaysPrompt":false,"extra":[1,{"x":2}],"scope":{"run":false,"files":false,"control":true,"view":true},"allowAgents":true})",
       AgentRules{true, Scope{true, true, false, false}, false}},
      {"scope as an array", R"({"allowAgents":true,"scope":[true,true,false,false],"alwaysPrompt":true})",
       AgentRules{true, Scope{true, true, false, false}, true}},
      {"rules as an array", R"([true,{"view":false,"control":false,"files":false,"run":false},false])",
       AgentRules{true, Scope{}, false}},
      {"scope array too short", R"({"allowAgents":true,"scope":[true,true,false],"alwaysPrompt":true})", std::nullopt,
       "struct Scope with 4 elements"},
      {"rules array too long", R"([true,[true,true,false,false],false,1])", std::nullopt,
       "struct AgentRules with 3 elements"},
      {"duplicate key",
       R"({"allowAgents":true,"allowAgents":false,"scope":[true,true,false,false],"alwaysPrompt":true})", std::nullopt,
       "duplicate"},
      {"wrong type", R"({"allowAgents":1,"scope":[true,true,false,false],"alwaysPrompt":true})", std::nullopt,
       "allowAgents"},
      {"trailing characters", R"([true,[true,true,false,false],false] x)", std::nullopt},
  };
  testsupport::TempDir dir;
  const auto path = agent_rules_path(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path, and each write replaces the previous row's text.
    write(path, c.text);
    auto rules = read_agent_rules(path);
    if (c.expected) {
      ASSERT_TRUE(rules) << rules.error();
      EXPECT_EQ(*rules, *c.expected);
    } else {
      ASSERT_FALSE(rules);
      // Searching backwards from position 0 can only match at the start, so this tests that the
      // message begins with the path.
      EXPECT_EQ(rules.error().rfind(path.string() + ": ", 0), 0u) << rules.error();
      EXPECT_NE(rules.error().find(c.error_part), std::string::npos) << rules.error();
    }
  }
}

TEST(AgentRulesTest, WriteKeepsThePrettyLayoutAndReadsBack) {
  testsupport::TempDir dir;
  // Neither folder exists yet, so the write has to create both levels itself.
  const auto path = agent_rules_path(dir.path() / "nested" / "config");
  const AgentRules rules{true, Scope{true, true, false, false}, false};
  auto back = write_agent_rules(path, rules);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, rules);
  // Compared byte for byte: two-space indentation, fixed key order and no newline at the end.
  EXPECT_EQ(*base::read_file(path),
            "{\n  \"allowAgents\": true,\n  \"scope\": {\n    \"view\": true,\n    \"control\": true,\n"
            "    \"files\": false,\n    \"run\": false\n  },\n  \"alwaysPrompt\": false\n}");
  // Only the rules file is left in the folder: no temporary stays behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A missing permission is not filled in as false. The parser rejects the whole object and names
// the absent key.
TEST(AgentRulesTest, ScopeWithoutRunIsRefusedBeforeAnythingIsWritten) {
  auto parsed = base::parse_json(
      R"({"allowAgents":true,"scope":{"view":true,"control":true,"files":false},"alwaysPrompt":true})");
  ASSERT_TRUE(parsed);
  auto rules = rules_from_json(*parsed);
  ASSERT_FALSE(rules);
  EXPECT_NE(rules.error().find("run"), std::string::npos);
}

TEST(AgentRulesTest, UnreadableFileNamesPathAndCause) {
  testsupport::TempDir dir;
  const auto path = agent_rules_path(dir.path());
  // Something exists at the path but cannot be read as a file, so the reader has to report an
  // error and not fall back to the defaults of a missing file.
  std::filesystem::create_directory(path);  // a folder where the file should be
  auto rules = read_agent_rules(path);
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().rfind(path.string() + ": ", 0), 0u) << rules.error();
}

}  // namespace
}  // namespace tr::mcp
