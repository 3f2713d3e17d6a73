/*
 * Runs the recording policy from text on disk to the decision for a device and the protection of
 * an old recording. Tests write raw text past the PolicyFile or change the policy by command, then
 * compare the answers and the bytes on disk. A PolicyFile remembers the last policy it read well,
 * so a test that needs a clean start makes a new Folder.
 */
#include "tr/record/policy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tr/base/file.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::record {
namespace {

using base::Json;

// The members are initialised in this order and depend on it: the path comes from the folder, the
// PolicyFile from the path.
struct Folder {
  testsupport::TempDir dir{"tr-policy"};
  std::filesystem::path path = dir.path() / kPolicyFile;
  PolicyFile file{path};
  void write(std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  base::Result<Json, std::string> run(std::string_view name, std::vector<Json> args = {}) {
    return run_policy_command(file, name, args);
  }
};

TEST(PolicyTest, FileReadingTable) {
  const std::string defaults =
      R"({"auto":"off","devices":[],"hostMandatory":false,"quotaBytes":21474836480,"mandatoryRetentionDays":90,"includeAudio":true})";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string expected;
  };
  // A file that cannot be read as a policy gives the defaults as a whole: text after the brace
  // also loses the ask before it. Keys left out, or positions missing at the end of the array
  // form, take their defaults, and an extra key is ignored.
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"one key", R"({"auto":"ask"})",
       R"({"auto":"ask","devices":[],"hostMandatory":false,"quotaBytes":21474836480,"mandatoryRetentionDays":90,"includeAudio":true})"},
      {"extra key", R"({"hostMandatory":true,"colour":"red"})",
       R"({"auto":"off","devices":[],"hostMandatory":true,"quotaBytes":21474836480,"mandatoryRetentionDays":90,"includeAudio":true})"},
      {"array form", R"(["always",[["1","ask"]],true])",
       R"({"auto":"always","devices":[{"deviceId":"1","mode":"ask"}],"hostMandatory":true,"quotaBytes":21474836480,"mandatoryRetentionDays":90,"includeAudio":true})"},
      {"unknown mode", R"({"auto":"sometimes"})", defaults},
      {"rule without mode", R"({"devices":[{"deviceId":"1"}]})", defaults},
      {"text after the brace", R"({"auto":"ask"} x)", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;  // a fresh process state each time: nothing good was read before
    if (c.file) f.write(*c.file);
    EXPECT_EQ(base::dump_json(*f.run("record_policy_get")), c.expected);
  }
}

TEST(PolicyTest, BrokenFileKeepsTheLastGoodPolicy) {
  Folder f;
  // The quota of 5 differs from the default, so finding it again below proves that the fallback is
  // this policy and not the defaults.
  auto set = f.run("record_policy_set", {Json::parse(R"({"hostMandatory":true,"quotaBytes":5})")});
  ASSERT_TRUE(set) << set.error();
  f.write(R"({"hostMandatory":true,"devices":[{"deviceId":"1"}]})");
  EXPECT_TRUE(f.file.load_policy().host_mandatory) << "a bad rule must not turn compliance recording off";
  ASSERT_TRUE(f.file.last_error());
  // A new process state still finds the good copy.
  PolicyFile fresh(f.path);
  const auto p = fresh.load_policy();
  EXPECT_TRUE(p.host_mandatory);
  EXPECT_EQ(p.quota_bytes, 5u);
  EXPECT_EQ(*base::read_file(f.path), R"({"hostMandatory":true,"devices":[{"deviceId":"1"}]})") << "left as it was";
}

TEST(PolicyTest, DecisionsAndDeviceRules) {
  Folder f;
  ASSERT_TRUE(f.run(
      "record_policy_set",
      {Json::parse(
          R"({"auto":"ask","devices":[{"deviceId":"7","mode":"always"},{"deviceId":"7","mode":"off"},{"deviceId":"8","mode":"off"}]})")}));
  struct Case {
    const char* device;
    bool peer;
    const char* expected;
  };
  // The first rule for a device wins, so 7 gives yes despite its later off rule. A true second
  // argument gives mandatory even against the off rule of 8. Ids are compared as they are: the 7
  // with a space before it matches no rule and falls to auto.
  for (const Case& c : {Case{"7", false, "yes"}, Case{"8", true, "mandatory"}, Case{"8", false, "no"},
                        Case{"9", false, "ask"}, Case{" 7", false, "ask"}}) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(*f.run("record_decide", {Json(c.device), Json(c.peer)}), Json(c.expected));
  }
  auto set = f.run("record_set_device_mode", {Json("7"), Json("ask")});
  ASSERT_TRUE(set);
  // Setting a mode drops both old rules of 7 and puts one new rule at the end.
  EXPECT_EQ(base::dump_json((*set)["devices"]), R"([{"deviceId":"8","mode":"off"},{"deviceId":"7","mode":"ask"}])");
  ASSERT_TRUE(f.run("record_set_device_mode", {Json("7"), Json()}));
  EXPECT_EQ(*f.run("record_decide", {Json("7"), Json(false)}), Json("ask"));
  // The decision above would be ask with or without the rule, so it takes the file to show that
  // the null mode removed it.
  EXPECT_EQ(*base::read_file(f.path),
            "{\n  \"auto\": \"ask\",\n  \"devices\": [\n    {\n      \"deviceId\": \"8\",\n      \"mode\": \"off\"\n"
            "    }\n  ],\n  \"hostMandatory\": false,\n  \"quotaBytes\": 21474836480,\n"
            "  \"mandatoryRetentionDays\": 90,\n  \"includeAudio\": true\n}");
}

TEST(PolicyTest, RefusalsWriteNothing) {
  Folder f;
  for (const char* bad :
       {R"({"quotaBytes":-1})", R"({"quotaBytes":1.5})", R"({"mandatoryRetentionDays":4294967296})"}) {
    SCOPED_TRACE(bad);
    auto r = f.run("record_policy_set", {Json::parse(bad)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("invalid args `policy` for command `record_policy_set`: ", 0), 0u) << r.error();
    EXPECT_FALSE(std::filesystem::exists(f.path));
  }
  PolicyFile unset;
  EXPECT_EQ(run_policy_command(unset, "record_policy_set", {Json::object()}).error(),
            "Recording storage is not available.");
}

TEST(PolicyTest, RetentionEdges) {
  RecordingPolicy p;
  RecordingMeta meta;
  meta.mandatory = true;
  meta.started_at = 1000;
  // One hour short of 90 days the recording is still protected, and that hour counts as one whole
  // day. At exactly 90 days the protection ends.
  const std::uint64_t almost = 1000 + 90 * kDayMs - 3600000;
  EXPECT_TRUE(is_protected(meta, p, almost));
  EXPECT_EQ(remaining_days(meta, p, almost), 1u);
  EXPECT_FALSE(is_protected(meta, p, 1000 + 90 * kDayMs));
  EXPECT_TRUE(is_protected(meta, p, 0)) << "a start in the future is age 0";
  // Zero days protect nothing, not even at an age of 0.
  p.mandatory_retention_days = 0;
  EXPECT_FALSE(is_protected(meta, p, 1000));
  meta.mandatory = false;
  p.mandatory_retention_days = 90;
  EXPECT_FALSE(is_protected(meta, p, 1000));
}

}  // namespace
}  // namespace tr::record
