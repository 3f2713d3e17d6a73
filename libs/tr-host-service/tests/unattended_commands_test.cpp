/*
 * Runs the unattended-access commands against a throwaway folder and an in-memory credential
 * store, checking the returned JSON or error text together with what ends up on disk. A Rig
 * supplies the environment the commands work in, so a test can prepare the password, the
 * configuration or the unit file and then call a command directly or by name. Several tests check
 * what a failed command leaves behind, because a refusal must not alter the stored configuration.
 * Host admission is tested with the same Rig, with access logs and settings written beforehand.
 */
#include "tr/host_service/unattended_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tr/base/file.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/host_service/password.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::host_service {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// This is the compact form with the keys in stored order, because it is compared as text with
// dumped JSON. A changed default or a new key has to be entered here too.
constexpr const char* kDefaultConfig =
    R"({"enabled":false,"startAtBoot":true,"approval":"passwordOnly","trustedOnly":false,"trusted":[],"blocked":[],)"
    R"("schedules":[],"prompt":{"autoAcceptTrusted":true,"denyUnknown":false,"timeoutS":30,"onTimeout":"deny"},)"
    R"("idle":{"lockAfterMin":0,"disconnectAfterMin":30,"lockOnDisconnect":true},"approvers":[]})";

// The config_dir callback captures this, so a Rig must stay where it was constructed; a copy's
// callback would still use the original's folder.
struct Rig {
  TempDir dir;
  // The same store object is shared with env.credentials, so a password set or a failure switched
  // on through the Rig is what the commands see.
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  UnattendedEnv env;
  Rig() {
    // The cfg folder is only named here, not created. Tests that place files in it themselves have
    // to create it first.
    env.config_dir = [this] { return PathResult(dir.path() / "cfg"); };
    env.credentials = store;
    // Pointing the unit path into the temporary folder keeps the installed flag independent of any
    // real installation on the machine.
    env.daemon_unit = dir.path() / "units" / "com.fernloft.tovak-remote.service";
    env.host_service_source = [] { return PathResult(fs::path("/opt/tovak remote/tr-host-service")); };
  }
  fs::path config_file() const { return dir.path() / "cfg" / "unattended.json"; }
  // An empty result means the file could not be read, which the tests use to show that no
  // configuration was written.
  std::optional<std::string> config_bytes() const {
    auto b = base::read_file(config_file());
    if (!b) return std::nullopt;
    return *b;
  }
  // The password goes straight into the store, without the set-password command. A failing ASSERT
  // here returns from this helper only; the calling test carries on.
  void set_password() { ASSERT_TRUE(store_unattended_password(*store, "correct horse 42").ok()); }
};

// The config text is inserted as it stands and must be valid compact JSON. The platform is fixed,
// so the expected text fits a Linux build only.
std::string status_text(const char* config, bool password_set, bool installed) {
  return std::string(R"({"config":)") + config + R"(,"passwordSet":)" + (password_set ? "true" : "false") +
         R"(,"service":{"platform":"linux","installed":)" + (installed ? "true" : "false") + "}}";
}

TEST(UnattendedCommands, StateWithNothingStored) {
  Rig rig;
  auto s = unattended_get_state(rig.env);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(base::dump_json(*s), status_text(kDefaultConfig, false, false));
  // Asking for the state must not create a configuration file as a side effect.
  EXPECT_FALSE(rig.config_bytes());

  // An ofstream does not create missing folders, so the parent is made first. The unnamed stream
  // below closes at the end of its statement, before the state is read again.
  fs::create_directories(rig.env.daemon_unit.parent_path());
  std::ofstream(rig.env.daemon_unit) << "[Unit]\n";
  s = unattended_get_state(rig.env);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(base::dump_json(*s), status_text(kDefaultConfig, false, true));
}

TEST(UnattendedCommands, EnablingNeedsAPasswordAndChangesNothingWithout) {
  Rig rig;
  UnattendedConfig off;
  // A value other than the default gives the stored file something to lose, so the byte comparison
  // after the refusal means more.
  off.blocked = {"999000111"};
  ASSERT_TRUE(unattended_save_config(rig.env, off).ok());
  const auto before = rig.config_bytes();
  ASSERT_TRUE(before);

  UnattendedConfig on = off;
  // The same configuration is saved twice with only this flag changed, first without and then with
  // a password, which leaves the password as the single cause of the different outcome.
  on.enabled = true;
  auto refused = unattended_save_config(rig.env, on);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Set a device password before turning on unattended access.");
  EXPECT_EQ(rig.config_bytes(), before);

  rig.set_password();
  auto saved = unattended_save_config(rig.env, on);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ((*saved)["config"]["enabled"], true);
  EXPECT_EQ((*saved)["passwordSet"], true);
  EXPECT_EQ(*parse_unattended_config(rig.config_file()), on);
}

TEST(UnattendedCommands, ConfigArgumentTakesDefaultsAndRefusesBadValues) {
  auto c = read_config_argument(base::Json::parse(R"({"enabled":false,"trustedOnly":true})"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(c->trusted_only);
  EXPECT_EQ(c->prompt, (PromptRules{true, false, 30, OnTimeout::Deny}));
  Rig rig;
  ASSERT_TRUE(unattended_save_config(rig.env, *c).ok());
  // The argument never mentioned onTimeout, so finding it in the file shows that the defaults are
  // written out and not left implicit.
  EXPECT_NE(rig.config_bytes()->find("\"onTimeout\": \"deny\""), std::string::npos);

  // One example for each kind of refusal: an unknown variant, a record with missing fields, a
  // number in place of a boolean, and a top level that is not an object.
  for (const char* bad : {R"({"approval":"phone"})", R"({"trusted":[{"deviceId":"1"}]})", R"({"enabled":1})", "[]"}) {
    auto r = read_config_argument(base::Json::parse(bad));
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(UnattendedCommands, DeviceIdsAreNineDigitsStoredWithoutTheirGroups) {
  struct Case {
    const char* typed;
    std::optional<std::string> stored;
  };
  // Accepted are nine ASCII digits in a row or three groups of three parted by single blanks, with
  // blanks allowed at the ends. "1234 56 789" also holds nine digits but is refused for its
  // grouping, and full-width digits do not count as digits.
  const Case cases[] = {
      {"123456789", "123456789"},
      {"123 456 789", "123456789"},
      {" 123 456 789 ", "123456789"},
      {"12ab", std::nullopt},
      {"12345678", std::nullopt},
      {"1234567890", std::nullopt},
      {"123-456-789", std::nullopt},
      {"123  456 789", std::nullopt},
      {"1234 56 789", std::nullopt},
      {"１２３４５６７８９", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device_id_from_typed(c.typed), c.stored) << c.typed;
}

// The configuration stores device IDs without testing their form: one that
// reads as an ID is kept as its nine digits, anything else as it was given
// (the page says where it is typed that it is no ID).
TEST(UnattendedCommands, SavingKeepsGroupedIdsAsDigitsAndOtherTextAsGiven) {
  Rig rig;
  const std::vector<base::Json> args{base::Json::parse(
      R"({"trusted":[{"deviceId":"123 456 789","name":"Office","addedMs":1,"autoAccept":true},)"
      R"({"deviceId":"12ab","name":"Phone","addedMs":2,"autoAccept":false}],)"
      R"("blocked":["987 654 321","98765432\n1"],"approvers":[{"deviceId":"555","name":"Ann","publicKeyHex":"00"}]})")};
  // What the running host is told to end at once: the devices as stored.
  std::vector<std::vector<std::string>> told;
  // Recording each call, and not just the last list, lets the check below prove that the save
  // reported the blocked devices exactly once.
  rig.env.blocked_saved = [&](const std::vector<std::string>& blocked) { told.push_back(blocked); };
  auto saved = run_unattended_command(rig.env, "unattended_save_config", args);
  // The second entry would be nine digits if its line break were dropped, yet it is kept as given:
  // a line break is not accepted as a group separator. The callback receives the normalized
  // "987654321", not the grouped text that was typed.
  EXPECT_EQ(told, (std::vector<std::vector<std::string>>{{"987654321", "98765432\n1"}}));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ((*saved)["config"]["trusted"][0]["deviceId"], "123456789");
  EXPECT_EQ((*saved)["config"]["trusted"][1]["deviceId"], "12ab");
  EXPECT_EQ((*saved)["config"]["blocked"], base::Json::parse(R"(["987654321","98765432\n1"])"));
  EXPECT_EQ((*saved)["config"]["approvers"][0]["deviceId"], "555");
  const auto stored = parse_unattended_config(rig.config_file());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->blocked, (std::vector<std::string>{"987654321", "98765432\n1"}));
}

TEST(UnattendedCommands, SetAndClearPassword) {
  Rig rig;
  auto short_pw = unattended_set_password(rig.env, "short");
  ASSERT_FALSE(short_pw.ok());
  EXPECT_EQ(short_pw.error(), "Use at least 10 characters.");

  auto set = unattended_set_password(rig.env, "correct horse 42");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ((*set)["passwordSet"], true);

  UnattendedConfig on;
  on.enabled = true;
  on.blocked = {"130000013"};
  ASSERT_TRUE(unattended_save_config(rig.env, on).ok());
  auto cleared = unattended_clear_password(rig.env);
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_EQ((*cleared)["passwordSet"], false);
  // Clearing the password also turns access off, since enabled access needs a password. The
  // blocked list is set above to show that the rest of the configuration survives.
  UnattendedConfig off = on;
  off.enabled = false;
  EXPECT_EQ(*parse_unattended_config(rig.config_file()), off);

  // Without a stored password and without a file it succeeds too.
  Rig fresh;
  auto again = unattended_clear_password(fresh.env);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(base::dump_json(*again), status_text(kDefaultConfig, false, false));
}

TEST(UnattendedCommands, StoreAndFileFailures) {
  struct Case {
    const char* what;
    // Taking the Rig as an argument lets every combination of command and error start from a fresh
    // folder and store.
    std::function<CommandResult(Rig&)> run;
  };
  UnattendedConfig on;
  on.enabled = true;
  const Case cases[] = {
      {"get_state", [](Rig& r) { return unattended_get_state(r.env); }},
      {"save enabled", [on](Rig& r) { return unattended_save_config(r.env, on); }},
      {"set_password", [](Rig& r) { return unattended_set_password(r.env, "correct horse 42"); }},
      {"clear_password", [](Rig& r) { return unattended_clear_password(r.env); }},
  };
  for (const auto& c : cases) {
    // Each of the four commands meets both kinds of store error, eight runs in all. The prefix of
    // the message tells an unavailable store from one that refused the operation.
    for (const auto& [error, text] :
         {std::pair{CredentialError::unavailable("no default collection"),
                    "credential store unavailable: no default collection"},
          std::pair{CredentialError::failed("access refused"), "credential store error: access refused"}}) {
      Rig rig;
      rig.store->fail_with(error);
      auto r = c.run(rig);
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), text) << c.what;
      // A store failure must come back before anything is written, even for the save that would
      // have turned access on.
      EXPECT_FALSE(rig.config_bytes()) << c.what;
    }
  }
  // A configuration that does not read is the error of every status command.
  Rig rig;
  fs::create_directories(rig.config_file().parent_path());
  ASSERT_TRUE(base::write_file_atomic(rig.config_file(), "{\"enabled\":true,\"enabled\":false}").ok());
  auto r = unattended_get_state(rig.env);
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, as the parser adds further detail after it.
  EXPECT_EQ(r.error().rfind("duplicate field", 0), 0u) << r.error();
  rig.set_password();
  // The password is removed even though the command then fails on the unreadable configuration. A
  // caller must not take this error to mean that the password is still set.
  r = unattended_clear_password(rig.env);
  ASSERT_FALSE(r.ok());
  // The password is gone all the same; the file is as it was.
  EXPECT_FALSE(rig.store->get(kUnattendedPasswordAccount)->has_value());
  EXPECT_EQ(rig.config_bytes(), "{\"enabled\":true,\"enabled\":false}");
}

TEST(UnattendedCommands, ServicePlanFollowsStartAtBoot) {
  Rig rig;
  UnattendedConfig c;
  c.start_at_boot = false;
  ASSERT_TRUE(unattended_save_config(rig.env, c).ok());
  auto plan = unattended_service_plan(rig.env);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ((*plan)["files"][0], "/etc/systemd/system/com.fernloft.tovak-remote.service");
  // Argument 9 of the first command is the source path, right after the double dash. Command 3
  // below is the enable or disable step, after install, chown and daemon-reload, so changing the
  // plan's order shifts these indexes.
  EXPECT_EQ((*plan)["activate"][0][9], "/opt/tovak remote/tr-host-service");
  EXPECT_EQ((*plan)["activate"][3],
            base::Json::parse(R"(["/usr/bin/systemctl","disable","com.fernloft.tovak-remote.service"])"));
  rig.env.host_service_source = [] { return PathResult(base::Err{std::string("no executable")}); };
  EXPECT_EQ(unattended_service_plan(rig.env).error(), "no executable");
}

TEST(HostAdmission, AnUnreadableLogOrConfigKeepsHostingOff) {
  // Builds one log line whose hash is computed over its own fields, so the hash is right for any
  // seq. The rows with seq 0 and seq 1 thus differ only in their place in the chain: a first line
  // must start at 0, and 1 is reported as a broken chain.
  const auto entry_line = [](std::uint64_t seq) {
    Entry e{seq, 1, "42", "", "one-time-code", "Accept { reason: OneTimeCode }", std::string(kZeroHash), ""};
    e.hash = access_entry_hash(e);
    return write_access_entry(e) + "\n";
  };
  struct Case {
    const char* what;
    std::optional<std::string> log;
    std::optional<std::string> config;
    // The exact message for a bad log. The row with unreadable settings leaves it empty although
    // it fails too, because the loop checks that message by its prefix.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"nothing yet", std::nullopt, std::nullopt, std::nullopt},
      {"a good entry", entry_line(0), std::nullopt, std::nullopt},
      {"chain broken", entry_line(1), std::nullopt, "Could not verify the access log: line 1: chain broken"},
      {"not an entry", std::string("{}\n"), std::nullopt,
       "Could not verify the access log: line 1: not an audit entry"},
      {"config unreadable", std::nullopt, std::string("{\"enabled\":\"yes\"}"), std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    const fs::path cfg = rig.dir.path() / "cfg";
    fs::create_directories(cfg);
    if (c.log) {
      ASSERT_TRUE(base::write_file_atomic(cfg / "access.log", *c.log).ok());
    }
    if (c.config) {
      ASSERT_TRUE(base::write_file_atomic(cfg / "unattended.json", *c.config).ok());
    }
    auto a = prepare_host_admission(rig.env);
    // This branch comes first, since a row with a config must fail even though its error field is
    // empty; falling through would expect success.
    if (c.config) {
      ASSERT_FALSE(a.ok()) << c.what;
      EXPECT_EQ(a.error().rfind("Could not read the unattended-access settings: ", 0), 0u) << a.error();
      continue;
    }
    if (c.error) {
      ASSERT_FALSE(a.ok()) << c.what;
      EXPECT_EQ(a.error(), *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.what << ": " << a.error();
    // Preparing admission creates the log when there was none, so this holds for the row without
    // any files as well.
    EXPECT_TRUE(fs::exists(cfg / "access.log"));
    EXPECT_EQ((fs::status(cfg / "access.log").permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    // The policy decides and logs on the prepared log.
    const auto before = a->log->head().next_seq;
    EXPECT_EQ(a->policy->decide_access({"42", "n", "", std::nullopt, true}), GateAnswer{Admit{}}) << c.what;
    // The flush comes before the head is read again, with 30 seconds as its limit. One decision
    // must move the next sequence number on by exactly one.
    EXPECT_TRUE(a->log->flush(std::chrono::seconds(30))) << c.what;
    EXPECT_EQ(a->log->head().next_seq, before + 1) << c.what;
  }
}

}  // namespace
}  // namespace tr::host_service

namespace tr::host_service {
namespace {

TEST(UnattendedCommands, ByName) {
  // All rows share this Rig and run in order, so what an earlier command stores is still there for
  // the later ones.
  Rig rig;
  struct Case {
    const char* name;
    std::vector<base::Json> args;
    std::optional<std::string> error;  // none: succeeds
  };
  // Arguments are passed by position, and a bad one is reported with its name and the command's.
  // Column 13 in the approval error is the opening quote of the value in {"approval":"phone"}. A
  // bad MAC address fails the whole wake command, as does a targets value that is neither null nor
  // a list.
  const Case cases[] = {
      {"unattended_get_state", {}, std::nullopt},
      {"unattended_save_config", {base::Json::parse(R"({"enabled":false})")}, std::nullopt},
      {"unattended_save_config",
       {base::Json::parse(R"({"approval":"phone"})")},
       "invalid args `config` for command `unattended_save_config`: unknown variant `phone`, expected "
       "`passwordOnly` or `passwordAndPhone` at `approval` in struct UnattendedConfig at line 1 column 13"},
      {"unattended_set_password", {base::Json("short")}, "Use at least 10 characters."},
      {"unattended_set_password",
       {base::Json(5)},
       "invalid args `password` for command `unattended_set_password`: expected a string"},
      {"unattended_clear_password", {}, std::nullopt},
      {"unattended_service_plan", {}, std::nullopt},
      {"unattended_wol_check", {}, std::nullopt},
      {"unattended_wol_wake",
       {base::Json("ff:ff:ff:ff:ff:ff"), base::Json()},
       "MAC address is broadcast, zero or multicast and cannot be a WoL target"},
      {"unattended_wol_wake",
       {base::Json("aa:bb:cc:dd:ee:0f"), base::Json(3)},
       "invalid args `targets` for command `unattended_wol_wake`: expected a sequence"},
      {"unattended_bogus", {}, "Command unattended_bogus not found"},
  };
  for (const auto& c : cases) {
    auto r = run_unattended_command(rig.env, c.name, c.args);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    }
  }
  // A refused target is answered without sending anything anywhere.
  auto r = run_unattended_command(rig.env, "unattended_wol_wake",
                                  {base::Json("aa:bb:cc:dd:ee:0f"), base::Json::parse(R"(["8.8.8.8:9"])")});
  // Unlike a bad MAC address, a refused target does not fail the command. It is listed under
  // failed, with the target as typed in first place, and sent stays empty.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["sent"], base::Json::array());
  EXPECT_EQ((*r)["failed"][0][0], "8.8.8.8:9");
}

}  // namespace
}  // namespace tr::host_service
