// The fourteen engine commands and the settings commands: arguments read from
// JSON, one engine operation, the answer written as JSON.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "ipc_test_util.hpp"
#include "tr/ipc/dispatcher.hpp"

namespace tr::ipc {
namespace {

using test::call;
using test::err;
using test::ok;

// Each test gets a fresh FakeEngine and a Dispatcher over it, so the call log starts empty and a
// fail_with set in one test does not reach the next. The records filled in here are what the
// expected JSON below spells out field by field.
class EngineCommandsTest : public ::testing::Test {
 protected:
  EngineCommandsTest() {
    // One device has both its last-seen time and latency, the other neither, so list_devices has
    // to write numbers as well as null.
    engine->devices = {
        DeviceEntry{"111222333", "Lab", DeviceOs::Windows, true, 1'700'000'000'123, 12, true},
        DeviceEntry{"444555666", "New", DeviceOs::Android, false, std::nullopt, std::nullopt, false},
    };
    // This entry says Linux while the device with the same id says Windows, so list_recent passes
    // only if it writes the recent record's own os.
    engine->recent = {engine::RecentConnection{"111222333", "Lab", DeviceOs::Linux, 1'700'000'000'000, 42}};
    engine->session.session_id = "s-1";
    engine->session.peer = engine->devices[0];
    engine->session.displays = {SessionDisplay{"remote-0", "This screen", 1920, 1080, 60, true}};
    engine->session.active_display_id = "remote-0";
    // Quality and codec differ here from the settings below (speed and h264 against fidelity and
    // hevc), so a connect answer filled from the settings would fail the comparison.
    engine->session.quality = Quality::Speed;
    engine->session.codec = CodecPreference::H264;
    engine->session.connected_at = 1'700'000'000'500;
    engine->settings.quality = Quality::Fidelity;
    engine->settings.codec = CodecPreference::Hevc;
    engine->settings.unattended_access = {false, true};
    engine->settings.two_factor_enabled = true;
    engine->settings.theme = Theme::Dark;
  }
  // Declared before the dispatcher because members are initialised in order and the dispatcher's
  // initialiser uses it. The constructor body fills the records only after both exist, which works
  // because they share this one object.
  std::shared_ptr<test::FakeEngine> engine = std::make_shared<test::FakeEngine>();
  Dispatcher dispatcher{test::fake_services(engine)};
};

constexpr const char* kIdentity =
    R"({"deviceId":"123456789","deviceName":"Studio","os":"linux","oneTimeCode":"ABC-DEF",)"
    R"("codeIssuedAt":1700000000000,"codeExpiresAt":1700000600000})";
// The update_settings cases expect this same text even after a patch that asks for the light
// theme. What a patch carried is therefore checked through the logged engine call, not through the
// answer.
constexpr const char* kSettings =
    R"({"quality":"fidelity","codec":"hevc","unattendedAccess":{"enabled":false,"passwordSet":true},)"
    R"("twoFactorEnabled":true,"theme":"dark"})";

// Runs each command through the dispatcher and checks two things: the one line the engine logged,
// which shows how the arguments were read, and the JSON that came back.
TEST_F(EngineCommandsTest, EachCommandCallsItsOperationAndWritesItsRecord) {
  struct Case {
    const char* name;
    const char* args;
    const char* engine_call;
    // Compared only when its ok is true, so a case about argument forms can leave the answer out
    // and pin just the engine call.
    InvokeResult answer;
  };
  // The cases also fix how lenient the reader is. Unknown keys are skipped, both beside the
  // arguments and inside req. A record may be an array in field order, so
  // [null,"auto",null,null,{"system":null}] sets only codec and theme, and {"password":null} names
  // the same variant as "password". In a patch, null means the field is left alone. The device id
  // reaches the engine with its spaces, and an empty password is passed on.
  const Case cases[] = {
      {"get_identity", "{}", "get_identity", ok(kIdentity)},
      {"rotate_one_time_code", R"({"ignored":1})", "rotate_one_time_code", ok(kIdentity)},
      {"list_devices", "{}", "list_devices",
       ok(R"([{"id":"111222333","name":"Lab","os":"windows","online":true,"lastSeenAt":1700000000123,)"
          R"("latencyMs":12,"unattended":true},{"id":"444555666","name":"New","os":"android","online":false,)"
          R"("lastSeenAt":null,"latencyMs":null,"unattended":false}])")},
      {"list_recent", "{}", "list_recent",
       ok(R"([{"deviceId":"111222333","name":"Lab","os":"linux","connectedAt":1700000000000,"durationSec":42}])")},
      {"connect", R"({"req":{"deviceId":"111 222 333","secret":"ABC-DEF","secretKind":"oneTimeCode","x":1}})",
       "connect 111 222 333 ABC-DEF oneTimeCode",
       ok(R"({"sessionId":"s-1","device":{"id":"111222333","name":"Lab","os":"windows","online":true,)"
          R"("lastSeenAt":1700000000123,"latencyMs":12,"unattended":true},"displays":[{"id":"remote-0",)"
          R"("name":"This screen","width":1920,"height":1080,"refreshHz":60,"primary":true}],)"
          R"("activeDisplayId":"remote-0","quality":"speed","codec":"h264","startedAt":1700000000500})")},
      {"connect as an array", R"({"req":["1","pw",{"password":null}]})", "connect 1 pw password", {}},
      {"connect named by its page",
       R"({"req":{"deviceId":"1","secret":"s","secretKind":"oneTimeCode","connectId":"c-1"}})",
       "connect 1 s oneTimeCode",
       {}},
      {"connect as an array with its name", R"({"req":["1","s","oneTimeCode","c-1"]})", "connect 1 s oneTimeCode", {}},
      {"end_session", R"({"sessionId":"s-9"})", "end_session s-9", ok("null")},
      {"set_quality", R"({"sessionId":"s-1","quality":"speed"})", "set_quality s-1 speed", ok("null")},
      {"select_display", R"({"sessionId":"s-1","displayId":"remote-0"})", "select_display s-1 remote-0", ok("null")},
      {"sync_clipboard", R"({"sessionId":"s-1"})", "sync_clipboard s-1", ok("null")},
      {"send_files", R"({"req":{"sessionId":"s-1","paths":["/a","/b"]}})", "send_files s-1 /a /b", ok("null")},
      {"send_key_combo", R"({"sessionId":"s-1","keys":["Ctrl","Alt","Delete"]})", "send_key_combo s-1 Ctrl Alt Delete",
       ok("null")},
      {"get_settings", "{}", "get_settings", ok(kSettings)},
      {"update_settings", R"({"patch":{"theme":null,"quality":"speed"}})", "update_settings quality=speed",
       ok(kSettings)},
      {"update_settings every field",
       R"({"patch":{"quality":"balanced","codec":"av1","unattendedAccess":{"enabled":true},"twoFactorEnabled":false,"theme":"light"}})",
       "update_settings quality=balanced codec=av1 unattended=on twoFactor=off theme=light", ok(kSettings)},
      {"update_settings as an array", R"({"patch":[null,"auto",null,null,{"system":null}]})",
       "update_settings codec=auto theme=system", ok(kSettings)},
      {"update_settings empty", R"({"patch":{}})", "update_settings", ok(kSettings)},
      {"set_unattended_password", R"({"password":""})", "set_unattended_password ", ok("null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one engine whose log keeps growing, so the size is taken before each call to
    // tell this case's entry from earlier ones.
    auto engine_before = engine->calls().size();
    std::string name = c.name;
    // The command is the case name up to its first space: "connect as an array" gives "connect".
    // Without a space find returns npos and substr keeps the whole name.
    name = name.substr(0, name.find(' '));
    auto a = call(dispatcher, name, c.args);
    EXPECT_TRUE(a.handled);
    if (c.answer.ok) {
      EXPECT_EQ(a.result, c.answer);
    }
    // Exactly one new entry is required, so a command that calls the engine twice fails too. The
    // assertion also keeps back() from being called on an empty log.
    ASSERT_EQ(engine->calls().size(), engine_before + 1);
    EXPECT_EQ(engine->calls().back(), c.engine_call);
  }
}

// Arguments have to be read completely before the engine is touched, so a malformed request has no
// effect on it. The exact error texts are part of what is checked.
TEST_F(EngineCommandsTest, BadRecordsFailBeforeTheEngineIsCalled) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    std::string error;
  };
  // Two kinds of message appear: an absent top-level key is named alone, while a bad value is
  // reported under its top-level argument, even when the fault is deeper, as with the number
  // inside paths. A short array is told "3 elements" although connect accepts a fourth, because
  // connectId is optional. Variant names are case-sensitive, and a repeated key is an error rather
  // than the last one winning. A payload that is an array counts as one without the key.
  const Case cases[] = {
      {"connect without secretKind", "connect", R"({"req":{"deviceId":"123456789","secret":"ABC-DEF"}})",
       "invalid args `req` for command `connect`: missing field `secretKind`"},
      {"connect with a number as secret", "connect", R"({"req":{"deviceId":"1","secret":7,"secretKind":"password"}})",
       "invalid args `req` for command `connect`: invalid type: integer `7`, expected a string"},
      {"connect with an unknown kind", "connect", R"({"req":{"deviceId":"1","secret":"s","secretKind":"pin"}})",
       "invalid args `req` for command `connect`: unknown variant `pin`, expected one of `oneTimeCode`, `password`"},
      {"connect with a field twice", "connect",
       R"({"req":{"deviceId":"1","secret":"s","deviceId":"2","secretKind":"password"}})",
       "invalid args `req` for command `connect`: duplicate field `deviceId`"},
      {"connect with a number as its name", "connect",
       R"({"req":{"deviceId":"1","secret":"s","secretKind":"password","connectId":5}})",
       "invalid args `req` for command `connect`: invalid type: integer `5`, expected a string"},
      {"connect with a short array", "connect", R"({"req":["1","s"]})",
       "invalid args `req` for command `connect`: invalid length 2, expected struct ConnectRequest with 3 elements"},
      {"connect with a text", "connect", R"({"req":"123456789"})",
       "invalid args `req` for command `connect`: invalid type: string \"123456789\", expected struct ConnectRequest"},
      {"set_quality ultra", "set_quality", R"({"sessionId":"s","quality":"ultra"})",
       "invalid args `quality` for command `set_quality`: unknown variant `ultra`, expected one of `fidelity`, "
       "`balanced`, `speed`"},
      {"set_quality in capitals", "set_quality", R"({"sessionId":"s","quality":"Speed"})",
       "invalid args `quality` for command `set_quality`: unknown variant `Speed`, expected one of `fidelity`, "
       "`balanced`, `speed`"},
      {"set_quality without session", "set_quality", R"({"quality":"speed"})",
       "command set_quality missing required key sessionId"},
      {"send_files without paths", "send_files", R"({"req":{"sessionId":"s"}})",
       "invalid args `req` for command `send_files`: missing field `paths`"},
      {"send_files with a number path", "send_files", R"({"req":{"sessionId":"s","paths":["/a",1]}})",
       "invalid args `req` for command `send_files`: invalid type: integer `1`, expected a string"},
      {"send_key_combo with a text", "send_key_combo", R"({"sessionId":"s","keys":"Ctrl+C"})",
       "invalid args `keys` for command `send_key_combo`: invalid type: string \"Ctrl+C\", expected a sequence"},
      {"patch with an empty unattendedAccess", "update_settings", R"({"patch":{"unattendedAccess":{}}})",
       "invalid args `patch` for command `update_settings`: missing field `enabled`"},
      {"patch with an unknown theme", "update_settings", R"({"patch":{"theme":"blue"}})",
       "invalid args `patch` for command `update_settings`: unknown variant `blue`, expected one of `system`, "
       "`light`, `dark`"},
      {"patch with a key twice", "update_settings", R"({"patch":{"quality":"speed","quality":"fidelity"}})",
       "invalid args `patch` for command `update_settings`: duplicate field `quality`"},
      {"patch with a text flag", "update_settings", R"({"patch":{"twoFactorEnabled":"yes"}})",
       "invalid args `patch` for command `update_settings`: invalid type: string \"yes\", expected a boolean"},
      {"patch as a number", "update_settings", R"({"patch":5})",
       "invalid args `patch` for command `update_settings`: invalid type: integer `5`, expected struct "
       "SettingsPatch"},
      {"no password", "set_unattended_password", "{}", "command set_unattended_password missing required key password"},
      {"payload not an object", "end_session", R"(["s-1"])", "command end_session missing required key sessionId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(dispatcher, c.command, c.args);
    // A refused argument still counts as handled: the error is the command's own answer.
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.result, err(c.error));
  }
  // One check after the loop covers all the cases, since a call made by any of them would still be
  // in the log.
  EXPECT_TRUE(engine->calls().empty());
}

// Unlike argument errors, an engine's text arrives bare, with no command name added. One command
// with arguments and one without are tried.
TEST_F(EngineCommandsTest, EngineErrorsReachTheFrontEndUnchanged) {
  engine->fail_with = "That session has already ended.";
  EXPECT_EQ(call(dispatcher, "set_quality", R"({"sessionId":"gone","quality":"speed"})").result,
            err("That session has already ended."));
  EXPECT_EQ(call(dispatcher, "get_identity", "{}").result, err("That session has already ended."));
}

// A call whose answer is waited for later.
std::future<InvokeResult> call_later(Dispatcher& d, std::string_view name, std::string args) {
  // A std::promise cannot be copied, so the callback holds it through a shared_ptr. That also
  // keeps it alive when the answer comes after this function has returned.
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto future = promise->get_future();
  // The return value only tells that the command was taken; the result comes through the callback.
  // It may run only once, because a second set_value throws.
  EXPECT_TRUE(
      d.invoke(CallContext{"main", {}}, name, args, [promise](InvokeResult r) { promise->set_value(std::move(r)); }));
  return future;
}

// The id is pasted into the JSON without escaping, so it must hold no quotes or backslashes. It
// becomes the connectId that a later end_session names as its sessionId.
std::string connect_args(const std::string& id) {
  return R"({"req":{"deviceId":"111222333","secret":"ABC-DEF","secretKind":"oneTimeCode","connectId":")" + id +
         R"("}})";
}

// Connects to a host that never answers, more of them than there are
// command workers: the other asynchronous commands still answer, and the
// page's Cancel (end_session with the connect's name) ends each at once,
// also one that had not started yet.
TEST(ConnectCancelTest, ConnectsNeverHoldTheOtherCommandsAndCancelEndsThem) {
  auto engine = std::make_shared<test::FakeEngine>();
  engine->hold_connects = true;
  Dispatcher dispatcher(test::fake_services(engine));
  // Must stay above the number of command workers. With fewer connects a worker would be left
  // free, and get_identity would answer even if connects did block them.
  constexpr int kConnects = 5;
  std::vector<std::future<InvokeResult>> connects;
  for (int i = 0; i < kConnects; ++i)
    connects.push_back(call_later(dispatcher, "connect", connect_args("c-" + std::to_string(i))));

  // Asked for after all the connects, so it can answer only if they do not occupy every worker.
  auto identity = call_later(dispatcher, "get_identity", "{}");
  // Asserted rather than expected, because get() on a future that never becomes ready would hang
  // the test.
  ASSERT_EQ(identity.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "held up by the connects";
  EXPECT_TRUE(identity.get().ok);

  // No session exists yet, so the connect's own name stands in the sessionId argument. All are
  // cancelled before any is waited for.
  for (int i = 0; i < kConnects; ++i)
    EXPECT_EQ(call(dispatcher, "end_session", R"({"sessionId":"c-)" + std::to_string(i) + R"("})").result, ok("null"));
  for (int i = 0; i < kConnects; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(connects[i].wait_for(std::chrono::seconds(5)), std::future_status::ready) << "not cancelled";
    EXPECT_EQ(connects[i].get(), err(std::string(link::kLinkCancelledText)));
  }

  // Cancelled before it was even asked for: it gives up as soon as it starts.
  EXPECT_EQ(call(dispatcher, "end_session", R"({"sessionId":"early"})").result, ok("null"));
  // The cancel came first and was answered with null although nothing had that name, so it has to
  // be remembered until this connect arrives. The engine still holds connects, so without that
  // memory this one would not answer.
  auto early = call_later(dispatcher, "connect", connect_args("early"));
  ASSERT_EQ(early.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(early.get(), err(std::string(link::kLinkCancelledText)));
}

// A dispatcher that goes away does not wait for its connects' hosts.
TEST(ConnectCancelTest, ClosingTheDispatcherEndsItsConnects) {
  auto engine = std::make_shared<test::FakeEngine>();
  engine->hold_connects = true;
  // Declared outside the block so that it outlives the dispatcher and can be read after its
  // destructor has run.
  std::future<InvokeResult> held;
  const auto begin = std::chrono::steady_clock::now();
  {
    Dispatcher dispatcher(test::fake_services(engine));
    held = call_later(dispatcher, "connect", connect_args("c-1"));
    // Waits until the engine has seen the connect, so that the destructor meets one in progress
    // and not one still queued. The five-second limit keeps a connect that never starts from
    // looping forever.
    while (engine->calls().empty() && std::chrono::steady_clock::now() - begin < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  // A zero wait, because the answer must already have been given when the destructor returns.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(held.get(), err(std::string(link::kLinkCancelledText)));
}

class Markers final : public RecordingMarkers {
 public:
  // Joins the fields with bars and writes "-" for an absent detail, so a whole marker compares as
  // one string. The views are copied into strings because the text behind them need not outlast
  // the call.
  void add_recording_marker(std::string_view session_id, std::string_view kind, std::string_view label,
                            std::optional<std::string_view> detail) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(session_id) + "|" + std::string(kind) + "|" + std::string(label) + "|" +
                    (detail ? std::string(*detail) : "-"));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(SyncClipboardTest, AMarkerFollowsOnlyASuccessfulSync) {
  auto engine = std::make_shared<test::FakeEngine>();
  auto markers = std::make_shared<Markers>();
  Services services = test::fake_services(engine);
  services.recording = markers;
  Dispatcher d(services);
  EXPECT_EQ(call(d, "sync_clipboard", R"({"sessionId":"s-1"})").result, ok("null"));
  engine->fail_with = "Clipboard sync is not available yet: this build streams a local loopback session only.";
  EXPECT_EQ(call(d, "sync_clipboard", R"({"sessionId":"s-2"})").result, err(engine->fail_with));
  // Only the first sync left a line; the failed one for s-2 must add nothing.
  EXPECT_EQ(markers->lines, std::vector<std::string>{"s-1|clipboard|Clipboard synced|-"});
}

TEST(FallbackEngineTest, EveryEngineCommandGivesTheSameText) {
  const auto handles = fallback_engine_handles();
  Services services = test::fake_services(handles.api);
  // Replaced as well as the engine, because request_keyframe answers through the video part and
  // has a text of its own.
  services.video = handles.video;
  Dispatcher d(services);
  // The arguments are all well formed, so the error comes from the engine; a malformed one would
  // be answered by the argument reader first.
  const std::pair<const char*, const char*> commands[] = {
      {"get_identity", "{}"},
      {"rotate_one_time_code", "{}"},
      {"list_devices", "{}"},
      {"list_recent", "{}"},
      {"connect", R"({"req":{"deviceId":"1","secret":"s","secretKind":"oneTimeCode"}})"},
      {"end_session", R"({"sessionId":"s"})"},
      {"set_quality", R"({"sessionId":"s","quality":"speed"})"},
      {"select_display", R"({"sessionId":"s","displayId":"d"})"},
      {"sync_clipboard", R"({"sessionId":"s"})"},
      {"send_files", R"({"req":{"sessionId":"s","paths":[]}})"},
      {"send_key_combo", R"({"sessionId":"s","keys":[]})"},
      {"get_settings", "{}"},
      {"update_settings", R"({"patch":{}})"},
      {"set_unattended_password", R"({"password":"pw"})"},
  };
  for (const auto& [name, args] : commands)
    EXPECT_EQ(call(d, name, args).result, err("The Tovak Remote engine is not connected to this build yet.")) << name;
  EXPECT_EQ(call(d, "request_keyframe", R"({"sessionId":"s"})").result,
            err("The video engine failed to start; see the app log."));
  EXPECT_EQ(call(d, "host_status", "{}").result, err("The engine failed to start; see the app log."));
}

// Only the permissions are set. The message names the field the command asks for, so it differs
// between commands: `engine` for get_settings, but `queue` for the deep links.
TEST(MissingStateTest, AnUnregisteredStateNamesItsField) {
  Services services;
  services.permissions = std::make_shared<test::FixedPermissions>(true, true);
  Dispatcher d(services);
  EXPECT_EQ(call(d, "get_settings", "{}").result,
            err("state not managed for field `engine` on command `get_settings`. You must call `.manage()` before "
                "using this command"));
  EXPECT_EQ(call(d, "deep_link_take", "{}").result,
            err("state not managed for field `queue` on command `deep_link_take`. You must call `.manage()` before "
                "using this command"));
}

}  // namespace
}  // namespace tr::ipc
