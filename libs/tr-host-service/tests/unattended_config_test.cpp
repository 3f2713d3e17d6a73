/*
 * Checks how the unattended-access configuration is read, written and located, and how a schedule
 * decides whether a moment lies inside its window. Reading is lenient about what is absent, so
 * missing files, missing settings and unknown keys are accepted, but strict about what is present:
 * one bad value refuses the whole text with a message that gives its place. The writing tests
 * cover the stored form, the file mode, parallel writers and a failed write. The schedule table
 * needs no files and works on minutes of the day and a mask of weekdays.
 */
#include "tr/host_service/unattended_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "tr/base/file.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::host_service {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(UnattendedConfig, MissingFileGivesTheDefaults) {
  TempDir dir;
  auto c = parse_unattended_config(dir.path() / "unattended.json");
  ASSERT_TRUE(c.ok()) << c.error().text;
  EXPECT_FALSE(c->enabled);
  EXPECT_TRUE(c->start_at_boot);
  EXPECT_EQ(c->approval, ApprovalMode::PasswordOnly);
  EXPECT_FALSE(c->trusted_only);
  EXPECT_TRUE(c->trusted.empty() && c->blocked.empty() && c->schedules.empty() && c->approvers.empty());
  EXPECT_EQ(c->prompt, (PromptRules{true, false, 30, OnTimeout::Deny}));
  EXPECT_EQ(c->idle, (IdleRules{0, 30, true}));
  // Comparing with a default-constructed record also covers fields that the checks above do not
  // name.
  EXPECT_EQ(*c, UnattendedConfig{});
}

TEST(UnattendedConfig, ReadsWhatItMayAndDefaultsTheRest) {
  struct Case {
    const char* what;
    const char* text;
    UnattendedConfig expected;
  };
  UnattendedConfig enabled_only;
  enabled_only.enabled = true;
  // Only one member of the nested record is changed, which shows that a partly given prompt keeps
  // its other defaults instead of being reset or refused.
  UnattendedConfig prompt5;
  prompt5.prompt.timeout_s = 5;
  UnattendedConfig full;
  full.enabled = true;
  full.approval = ApprovalMode::PasswordAndPhone;
  full.trusted = {{"123", "Desk", 1700000000000, true}};
  full.blocked = {"666"};
  // Day bit 0 is Monday and the times are minutes of the day, so this runs from 1320, which is
  // 22:00, to 360, which is 06:00.
  full.schedules = {{1, 1320, 360}};
  full.prompt.on_timeout = OnTimeout::Accept;
  full.idle.lock_on_disconnect = false;
  full.approvers = {{"77", "Phone", "abcd"}};
  const Case cases[] = {
      {"empty object", "{}", UnattendedConfig{}},
      {"blanks around the object", " \n {} \n", UnattendedConfig{}},
      {"unknown key with any value is skipped", R"({"enabled": true, "colour": "blue", "x": {"y": [1, 2.5]}})",
       enabled_only},
      {"prompt with only timeoutS", R"({"prompt": {"timeoutS": 5}})", prompt5},
      {"every record", R"({"enabled": true, "approval": "passwordAndPhone",
        "trusted": [{"deviceId": "123", "name": "Desk", "addedMs": 1700000000000, "autoAccept": true}],
        "blocked": ["666"], "schedules": [{"days": 1, "startMin": 1320, "endMin": 360}],
        "prompt": {"onTimeout": "accept"}, "idle": {"lockOnDisconnect": false},
        "approvers": [{"deviceId": "77", "name": "Phone", "publicKeyHex": "abcd"}]})",
       full},
  };
  for (const auto& c : cases) {
    auto r = parse_unattended_config_text(c.text);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text;
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

TEST(UnattendedConfig, StrictReadingRefusesTheWholeFile) {
  struct Case {
    const char* what;
    const char* text;
    const char* expected_part;  // a piece the error text must hold
  };
  // The numeric rows sit just outside their types: 256 for u8, 65536 and -1 for u16, 4294967296
  // for u32. Fields inside list records, such as addedMs or days, have no default and must be
  // given, unlike the settings at the top level.
  const Case cases[] = {
      {"empty file", "", "line 1, column 1"},
      {"blanks only", "  \n ", "line 2"},
      {"text after the object", "{} x", "line 1"},
      {"days 256", R"({"schedules": [{"days": 256, "startMin": 0, "endMin": 0}]})", "struct Schedule"},
      {"startMin -1", R"({"schedules": [{"days": 1, "startMin": -1, "endMin": 0}]})", "`schedules[0].startMin`"},
      {"startMin above u16", R"({"schedules": [{"days": 1, "startMin": 65536, "endMin": 0}]})", "u16"},
      {"addedMs 1.5", R"({"trusted": [{"deviceId": "1", "name": "n", "addedMs": 1.5, "autoAccept": true}]})",
       "struct TrustedDevice"},
      {"addedMs missing", R"({"trusted": [{"deviceId": "1", "name": "n", "autoAccept": true}]})",
       "missing field `addedMs`"},
      {"days missing", R"({"schedules": [{"startMin": 0, "endMin": 0}]})", "missing field `days`"},
      {"approver key missing", R"({"approvers": [{"deviceId": "1", "name": "n"}]})", "struct Approver"},
      {"approval in another letter case", R"({"approval": "PasswordOnly"})", "unknown variant `PasswordOnly`"},
      {"onTimeout unknown", R"({"prompt": {"onTimeout": "maybe"}})", "struct PromptRules"},
      {"duplicate key", R"({"enabled": true, "enabled": false})", "duplicate field \"enabled\""},
      {"text for a boolean", R"({"enabled": "yes"})", "struct UnattendedConfig"},
      {"number for a boolean in idle", R"({"idle": {"lockOnDisconnect": 1}})", "struct IdleRules"},
      {"timeoutS above u32", R"({"prompt": {"timeoutS": 4294967296}})", "u32"},
      {"top level not an object", "[]", "expected struct UnattendedConfig"},
      {"blocked entry not text", R"({"blocked": [5]})", "`blocked[0]`"},
  };
  for (const auto& c : cases) {
    auto r = parse_unattended_config_text(c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    // Only a characteristic piece is compared here; the next test fixes complete messages.
    EXPECT_NE(r.error().text.find(c.expected_part), std::string::npos) << c.what << ": " << r.error().text;
  }
}

TEST(UnattendedConfig, ContentErrorsNameTheLineAndColumnOfTheValue) {
  struct Case {
    const char* what;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"a wrong type", "{\n  \"enabled\": \"yes\"\n}",
       "invalid type: string \"yes\", expected a boolean at `enabled` in struct UnattendedConfig at line 2 column 14"},
      {"a list element",
       "{\"schedules\": [\n {\"days\": 1, \"startMin\": 0, \"endMin\": 0},\n"
       " {\"days\": 256, \"startMin\": 0, \"endMin\": 0}]}",
       "invalid value: integer `256`, expected u8 (0 to 255) at `schedules[1].days` in struct Schedule at line 3 "
       "column 11"},
      {"a missing field points at its record", "{\"x\": [\"}\", {\"a\": 1}],\n \"trusted\": [ {\"deviceId\": \"1\"}]}",
       "missing field `name` at `trusted[0].name` in struct TrustedDevice at line 2 column 15"},
      {"nested record", "{\"prompt\": {\"timeoutS\": 1,\n\"onTimeout\": \"later\"}}",
       "unknown variant `later`, expected `deny` or `accept` at `prompt.onTimeout` in struct PromptRules at line 2 "
       "column 14"},
      {"the whole file", "  7", "invalid type: integer `7`, expected struct UnattendedConfig at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_unattended_config_text(c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text, c.expected) << c.what;
  }
}

TEST(UnattendedConfig, WriteThenReadGivesTheSameRecordInTheStoredForm) {
  TempDir dir;
  // Neither folder exists yet, so the write has to create the whole chain of parents.
  const fs::path path = dir.path() / "new" / "folder" / "unattended.json";
  UnattendedConfig c;
  c.enabled = true;
  // The quotes in the name check that text is escaped on writing and restored on reading.
  c.trusted = {{"123", "Desk \"2\"", 5, false}};
  c.schedules = {{127, 60, 60}};
  ASSERT_TRUE(write_unattended_config(path, c).ok());
  auto back = parse_unattended_config(path);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(*back, c);

  const std::string text = *base::read_file(path);
  // The keys have a fixed order and an indent of two blanks, and settings left at their defaults
  // are written as well.
  const std::string expected_start =
      "{\n  \"enabled\": true,\n  \"startAtBoot\": true,\n  \"approval\": \"passwordOnly\",\n"
      "  \"trustedOnly\": false,\n  \"trusted\": [\n    {\n      \"deviceId\": \"123\",\n";
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  EXPECT_NE(text.find("  \"blocked\": [],\n  \"schedules\": ["), std::string::npos);
  EXPECT_NE(text.find("\"prompt\": {\n    \"autoAcceptTrusted\": true,\n    \"denyUnknown\": false,\n"
                      "    \"timeoutS\": 30,\n    \"onTimeout\": \"deny\"\n  },\n  \"idle\""),
            std::string::npos);
  EXPECT_EQ(text.back(), '}');  // no final line feed
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UnattendedConfig, ConcurrentWritersLeaveOneWholeFileAndNoTemporaries) {
  TempDir dir;
  const fs::path path = dir.path() / "unattended.json";
  std::vector<std::thread> writers;
  for (std::uint32_t i = 0; i < 8; ++i) {
    // The counter is captured by value because the loop changes it while the threads run. The path
    // may be captured by reference, as all threads are joined before it goes out of scope.
    writers.emplace_back([&path, i] {
      UnattendedConfig c;
      c.prompt.timeout_s = i;
      for (int k = 0; k < 4; ++k) EXPECT_TRUE(write_unattended_config(path, c).ok());
    });
  }
  for (auto& t : writers) t.join();
  auto back = parse_unattended_config(path);
  ASSERT_TRUE(back.ok()) << back.error().text;
  // Any of the eight writers may be last, so values 0 to 7 are all right. A missing file would
  // read as the default of 30 and fail here, so this also proves that a file is there.
  EXPECT_LT(back->prompt.timeout_s, 8u);
  std::size_t files = 0;
  // Thirty-two writes must end in a single file; a leftover temporary would raise the count.
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST(UnattendedConfig, UnreadableFileAndFailedWriteReportTheSystemError) {
  TempDir dir;
  // A folder where the file should be: reading fails, writing fails, nothing is lost.
  const fs::path path = dir.path() / "unattended.json";
  // A folder in the file's place is not the same as a missing file: it must give an error and not
  // the defaults.
  fs::create_directory(path);
  auto r = parse_unattended_config(path);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().text.empty());
  auto w = write_unattended_config(path, UnattendedConfig{});
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(UnattendedConfig, ConfigFolderFollowsXdg) {
  {
    // The inner block limits this setting to the first check.
    testsupport::EnvVar xdg("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(app_config_dir(), fs::path("/x/cfg/tovak-remote"));
  }
  // The XDG rules accept absolute paths only, so a relative value is ignored and the folder is
  // found under HOME.
  testsupport::EnvVar xdg("XDG_CONFIG_HOME", "relative");
  testsupport::EnvVar home("HOME", "/home/u");
  EXPECT_EQ(app_config_dir(), fs::path("/home/u/.config/tovak-remote"));
  testsupport::EnvVar data("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(app_data_dir(), fs::path("/home/u/.local/share/tovak-remote"));
  testsupport::EnvVar state("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(app_state_dir(), fs::path("/home/u/.local/state/tovak-remote"));
  // An absolute value takes precedence over the HOME fallback that was just checked.
  testsupport::EnvVar state_set("XDG_STATE_HOME", "/x/state");
  EXPECT_EQ(app_state_dir(), fs::path("/x/state/tovak-remote"));
}

TEST(Schedule, WindowEdges) {
  struct Case {
    const char* what;
    Schedule s;
    std::uint16_t minute;
    std::uint8_t weekday;  // Monday 0
    bool inside;
  };
  // The window is half open: 09:00 is minute 540 and lies inside, 17:00 is minute 1020 and lies
  // outside.
  const Schedule office{1, 9 * 60, 17 * 60};  // Monday 09:00-17:00
  // A start later than the end means the window runs past midnight. The part after midnight
  // belongs to the day it started on, so Tuesday 05:59 is tested against Monday's bit.
  const Schedule night{1, 1320, 360};         // Monday 22:00 to Tuesday 06:00
  // Mask 64 is Sunday, so minute 100 on Monday must look back from weekday 0 to weekday 6. Equal
  // start and end cover the whole day, which leaves the mask as the only thing that can refuse the
  // row with bit 7. Times of 1440 and above are not rejected: no minute reaches such a start, and
  // such an end simply lets the window run to the end of the day.
  const Case cases[] = {
      {"Monday 16:59 inside", office, 16 * 60 + 59, 0, true},
      {"Monday 17:00 outside (end excluded)", office, 17 * 60, 0, false},
      {"Monday 09:00 inside", office, 9 * 60, 0, true},
      {"Tuesday 10:00 outside", office, 10 * 60, 1, false},
      {"overnight Monday 22:00", night, 1320, 0, true},
      {"overnight Monday 23:59", night, 1439, 0, true},
      {"overnight Tuesday 00:00", night, 0, 1, true},
      {"overnight Tuesday 05:59", night, 359, 1, true},
      {"overnight Tuesday 06:00", night, 360, 1, false},
      {"overnight not Monday early", night, 0, 0, false},
      {"overnight Tuesday 22:00 not set", night, 1320, 1, false},
      {"Sunday night to Monday morning", Schedule{64, 1320, 360}, 100, 0, true},
      {"equal start and end: whole day, all week", Schedule{127, 600, 600}, 5, 6, true},
      {"bit 7 matches no day", Schedule{128, 0, 0}, 5, 3, false},
      {"start 1440 never reached", Schedule{127, 1440, 1500}, 1439, 2, false},
      {"end 1500 behaves as midnight", Schedule{127, 60, 1500}, 1439, 2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(schedule_contains(c.s, c.minute, c.weekday), c.inside) << c.what;
}

}  // namespace
}  // namespace tr::host_service
