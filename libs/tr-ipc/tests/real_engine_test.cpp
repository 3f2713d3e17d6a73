// The commands against the real engine in this process, remote connections
// off (TR_RDV=off): identity, settings, recent connections and a loopback
// session of this computer with itself.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ipc_test_util.hpp"
#include "tr/base/file.hpp"
#include "tr/ipc/dispatcher.hpp"
#include "tr/ipc/ui_events.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::ipc {
namespace {

using test::call;
using test::err;
using test::ok;

// Compared as text with the answer, so key order and the lack of spaces count as well as the
// values.
constexpr const char* kDefaults =
    R"({"quality":"balanced","codec":"auto","unattendedAccess":{"enabled":false,"passwordSet":false},)"
    R"("twoFactorEnabled":false,"theme":"system"})";

// Members are built before the constructor body runs, so TR_RDV is already off and the directory
// exists when the engine starts. They go in reverse order: the dispatcher and services are
// released before the directory and the variable.
class RealEngineTest : public ::testing::Test {
 protected:
  RealEngineTest() {
    auto handles = start_engine(dir.path(), std::make_shared<UiEventSink>(events), false);
    // The API and the video state must come from the same start_engine call. Otherwise
    // request_keyframe would look for a session in a different engine from the one that connect
    // used.
    services.engine = handles.api;
    services.video = handles.video;
    dispatcher = std::make_unique<Dispatcher>(services);
  }
  // For commands that should succeed. A failure is reported with the command's name but does not
  // stop the test, and text that does not parse yields an empty Json.
  base::Json answer(std::string_view name, std::string_view args) {
    auto a = call(*dispatcher, name, args);
    EXPECT_TRUE(a.result.ok) << name << ": " << a.result.json;
    auto j = base::parse_json(a.result.json);
    return j ? *j : base::Json();
  }
  testsupport::EnvVar rdv_off{"TR_RDV", "off"};
  testsupport::TempDir dir{"tr-ipc-engine"};
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  Services services = test::fake_services(nullptr);
  std::unique_ptr<Dispatcher> dispatcher;
};

// Keeps the order of iteration. The expected lists are not alphabetical, so comparing with them
// also pins the order in which the fields are written.
std::vector<std::string> keys_of(const base::Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(RealEngineTest, IdentitySettingsAndRecentConnections) {
  const base::Json id = answer("get_identity", "{}");
  EXPECT_EQ(keys_of(id),
            (std::vector<std::string>{"deviceId", "deviceName", "os", "oneTimeCode", "codeIssuedAt", "codeExpiresAt"}));
  EXPECT_EQ(id["deviceId"].get<std::string>().size(), 9u);
  EXPECT_EQ(id["os"], "linux");
  EXPECT_EQ(id["oneTimeCode"].get<std::string>().size(), 7u);
  // Both values are read as unsigned, so an expiry before the issue time would wrap to a huge
  // number and fail the check too.
  EXPECT_EQ(id["codeExpiresAt"].get<std::uint64_t>() - id["codeIssuedAt"].get<std::uint64_t>(), 600'000u);
  const base::Json rotated = answer("rotate_one_time_code", "{}");
  EXPECT_EQ(rotated["deviceId"], id["deviceId"]);

  // Must come before the first update_settings, while the store in the fresh directory still holds
  // its defaults.
  EXPECT_EQ(call(*dispatcher, "get_settings", "{}").result, ok(kDefaults));
  EXPECT_EQ(call(*dispatcher, "list_recent", "{}").result, ok("[]"));

  // Switching unattended access on without a password fails; the quality of
  // the same patch stays applied.
  EXPECT_EQ(
      call(*dispatcher, "update_settings", R"({"patch":{"quality":"fidelity","unattendedAccess":{"enabled":true}}})")
          .result,
      err("Set an unattended-access password first."));
  EXPECT_EQ(answer("get_settings", "{}")["quality"], "fidelity");
  const base::Json updated =
      answer("update_settings", R"({"patch":{"theme":"dark","unattendedAccess":{"enabled":false}}})");
  EXPECT_EQ(keys_of(updated),
            (std::vector<std::string>{"quality", "codec", "unattendedAccess", "twoFactorEnabled", "theme"}));
  EXPECT_EQ(updated["theme"], "dark");
  // Read straight after the answer, so the change has to be on disk before update_settings
  // returns. The search text has a space after the colon, unlike the compact JSON of the command
  // answers.
  auto file = base::read_file(dir.path() / "engine-store.json");
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("\"theme\": \"dark\""), std::string::npos);

  EXPECT_EQ(call(*dispatcher, "set_unattended_password", R"({"password":"hunter2"})").result,
            err("Unattended access is not available yet: this build streams a local loopback session only."));
  EXPECT_EQ(file->find("hunter2"), std::string::npos);
}

TEST_F(RealEngineTest, TheSettingsRecordShowsAndChangesUnattendedAccessWhereItsOwnSettingsKeepIt) {
  // A stand-in for unattended.json and the credential store.
  struct Kept {
    // Off, but with a password set. The engine's own store has no password, so passwordSet tells
    // which of the two sources filled the answer.
    engine::UnattendedAccess access{false, true};
    std::vector<bool> sets;
  };
  // Both callbacks capture this pointer by value, so a switch made through set_enabled is visible
  // to the next read.
  auto kept = std::make_shared<Kept>();
  auto unattended = std::make_shared<UnattendedSettingsAccess>();
  unattended->read = [kept]() -> base::Result<std::optional<engine::UnattendedAccess>, std::string> {
    return std::optional(kept->access);
  };
  unattended->set_enabled = [kept](bool on) -> base::Result<void, std::string> {
    kept->sets.push_back(on);
    kept->access.enabled = on;
    return base::ok_result;
  };
  services.unattended = unattended;
  // Built again because the fixture's dispatcher was made before services had an unattended entry.
  // The engine behind it stays the same.
  dispatcher = std::make_unique<Dispatcher>(services);

  EXPECT_EQ(answer("get_settings", "{}")["unattendedAccess"],
            base::parse_json(R"({"enabled":false,"passwordSet":true})").value());
  // The engine store has no password; the switch goes to where the password is.
  const base::Json on =
      answer("update_settings", R"({"patch":{"quality":"speed","unattendedAccess":{"enabled":true}}})");
  EXPECT_EQ(on["unattendedAccess"], base::parse_json(R"({"enabled":true,"passwordSet":true})").value());
  EXPECT_EQ(on["quality"], "speed");
  // Exactly one call with true: the switch went to the callback, while the quality in the same
  // patch was applied as usual.
  EXPECT_EQ(kept->sets, std::vector<bool>{true});

  // Replaced on the object the dispatcher already uses, so the new callback takes effect with the
  // next command and nothing is rebuilt.
  unattended->set_enabled = [](bool) -> base::Result<void, std::string> {
    return base::Err{std::string("Set an unattended-access password first.")};
  };
  EXPECT_EQ(call(*dispatcher, "update_settings", R"({"patch":{"unattendedAccess":{"enabled":true}}})").result,
            err("Set an unattended-access password first."));

  // Where secrets live is not known yet: the record does not wait for it and
  // shows the engine store's own copy.
  unattended->read = []() -> base::Result<std::optional<engine::UnattendedAccess>, std::string> {
    // A success that holds no value, which differs from an error: it means the answer is not known
    // yet.
    return std::optional<engine::UnattendedAccess>{};
  };
  // Enabled is false again although the earlier switch succeeded, because that switch changed only
  // the kept record and never the engine store.
  EXPECT_EQ(answer("get_settings", "{}")["unattendedAccess"],
            base::parse_json(R"({"enabled":false,"passwordSet":false})").value());
}

TEST_F(RealEngineTest, ConnectingToThisComputerRunsALoopbackSession) {
  const std::string self = answer("get_identity", "{}")["deviceId"];
  EXPECT_EQ(
      call(*dispatcher, "connect", R"({"req":{"deviceId":"111-222-333","secret":"x","secretKind":"oneTimeCode"}})")
          .result,
      err("Device 111222333 is not reachable: only this computer (" + self +
          ", over loopback) can be reached right now. Remote connections are disabled in this build "
          "(TR_RDV=off)."));

  // Groups the nine digits in threes, so 123456789 becomes 123-456-789. Connect has to ignore the
  // dashes to recognise its own id.
  const std::string dashed = self.substr(0, 3) + "-" + self.substr(3, 3) + "-" + self.substr(6);
  const base::Json session =
      answer("connect", R"({"req":{"deviceId":")" + dashed + R"(","secret":"ABC-DEF","secretKind":"oneTimeCode"}})");
  EXPECT_EQ(keys_of(session), (std::vector<std::string>{"sessionId", "device", "displays", "activeDisplayId", "quality",
                                                        "codec", "startedAt"}));
  EXPECT_EQ(keys_of(session["device"]),
            (std::vector<std::string>{"id", "name", "os", "online", "lastSeenAt", "latencyMs", "unattended"}));
  EXPECT_EQ(session["device"]["id"], self);
  ASSERT_FALSE(session["displays"].empty());
  EXPECT_EQ(keys_of(session["displays"][0]),
            (std::vector<std::string>{"id", "name", "width", "height", "refreshHz", "primary"}));
  const std::string sid = session["sessionId"];
  const std::string display = session["activeDisplayId"];

  // The display id is taken from the session because it depends on the machine that runs the test.
  EXPECT_EQ(
      call(*dispatcher, "select_display", R"({"sessionId":")" + sid + R"(","displayId":")" + display + "\"}").result,
      ok("null"));
  EXPECT_EQ(call(*dispatcher, "select_display", R"({"sessionId":")" + sid + R"(","displayId":"cg-9"})").result,
            err("Display cg-9 is not part of this session."));
  EXPECT_EQ(call(*dispatcher, "set_quality", R"({"sessionId":")" + sid + R"(","quality":"speed"})").result, ok("null"));
  EXPECT_EQ(call(*dispatcher, "request_keyframe", R"({"sessionId":")" + sid + "\"}").result, ok("null"));
  // Ending is repeatable: the second call finds no session and still answers null. Other commands,
  // such as set_quality below, report an ended session as an error.
  EXPECT_EQ(call(*dispatcher, "end_session", R"({"sessionId":")" + sid + "\"}").result, ok("null"));
  EXPECT_EQ(call(*dispatcher, "end_session", R"({"sessionId":")" + sid + "\"}").result, ok("null"));
  EXPECT_EQ(call(*dispatcher, "set_quality", R"({"sessionId":")" + sid + R"(","quality":"speed"})").result,
            err("That session has already ended."));

  // One entry in all: neither the refused connect to the other device nor the second end_session
  // adds a line.
  const base::Json recent = answer("list_recent", "{}");
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(keys_of(recent[0]), (std::vector<std::string>{"deviceId", "name", "os", "connectedAt", "durationSec"}));
  EXPECT_EQ(recent[0]["deviceId"], self);

  // The engine's reports reached the windows as events.
  const auto all = events->events();
  // Checked first because back() on an empty list is undefined. The ended report must then be the
  // last event, so the refused set_quality may not add a different one after it.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(),
            (RecordingEventSink::Event{"session://state", R"({"sessionId":")" + sid + R"(","phase":"ended"})"}));
}

TEST(StartEngineTest, AnUnreadableStoreLeavesTheFallbackEngine) {
  testsupport::EnvVar rdv_off{"TR_RDV", "off"};
  testsupport::TempDir dir{"tr-ipc-engine"};
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "engine-store.json", "{not json").ok());
  // Capturing covers only start_engine, so the log must begin with its failure line.
  testing::internal::CaptureStderr();
  auto handles = start_engine(dir.path(), nullptr, false);
  const std::string log = testing::internal::GetCapturedStderr();
  // A match at position 0 makes this a prefix test; the reason that follows the prefix is left
  // open.
  EXPECT_EQ(log.rfind("tovak-remote: engine failed to start, UI calls will error: ", 0), 0u) << log;
  // Without an engine the video state stays empty, but the API pointer is still usable and answers
  // each call tried here with an error text.
  EXPECT_EQ(handles.video->engine, nullptr);
  auto r = handles.api->get_settings();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "The Tovak Remote engine is not connected to this build yet.");
}

}  // namespace
}  // namespace tr::ipc
