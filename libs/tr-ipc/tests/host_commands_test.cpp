// The small host commands: consent answers, the incoming switch, the video
// latency line, host status, the engine clock, deep links and keyframe requests.

#include <gtest/gtest.h>

#include <thread>

#include "ipc_test_util.hpp"
#include "tr/engine/engine.hpp"
#include "tr/ipc/dispatcher.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::ipc {
namespace {

using test::call;
using test::err;
using test::ok;

// The tests keep the Services beside the dispatcher and reach the same consents, deep links and
// incoming switch directly. The dispatcher sits behind a pointer so that a test can change a
// service and build another.
class HostCommandsTest : public ::testing::Test {
 protected:
  Services services = test::fake_services(std::make_shared<test::FakeEngine>());
  std::unique_ptr<Dispatcher> dispatcher = std::make_unique<Dispatcher>(services);
};

// Only the exact texts "accept" and "acceptTrust" let someone in. Any other string, be it empty,
// in capitals or with a trailing space, is delivered as a refusal and not reported as an error.
TEST_F(HostCommandsTest, ConsentAnswersReachTheWaitingPromptOnce) {
  struct Case {
    const char* answer_json;
    std::optional<ConsentAnswer> delivered;
  };
  const Case cases[] = {
      {R"("accept")", ConsentAnswer::Accept}, {R"("acceptTrust")", ConsentAnswer::AcceptAndTrust},
      {R"("deny")", ConsentAnswer::Refuse},   {R"("")", ConsentAnswer::Refuse},
      {R"("ACCEPT")", ConsentAnswer::Refuse}, {R"("accept ")", ConsentAnswer::Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer_json);
    // The same id can be used for each case because answering removes the entry.
    auto slot = services.consents->insert("req-1");
    const std::string args = std::string(R"({"id":"req-1","answer":)") + c.answer_json + "}";
    EXPECT_EQ(call(*dispatcher, "host_consent_answer", args).result, ok("null"));
    // A zero wait: the answer must already be in the slot when the command has returned.
    EXPECT_EQ(slot->wait_for(std::chrono::milliseconds(0)), c.delivered);
    EXPECT_EQ(call(*dispatcher, "host_consent_answer", args).result, err("This request already timed out."));
  }
  EXPECT_EQ(services.consents->size(), 0u);
}

// A value of the wrong type fails while the arguments are read, before the entry is taken. The
// prompt can still be answered, unlike after an unknown string, which refuses it.
TEST_F(HostCommandsTest, AMistypedAnswerLeavesThePromptWaiting) {
  auto slot = services.consents->insert("req-2");
  EXPECT_EQ(call(*dispatcher, "host_consent_answer", R"({"id":"req-2","answer":1})").result,
            err("invalid args `answer` for command `host_consent_answer`: invalid type: integer `1`, expected a "
                "string"));
  EXPECT_EQ(services.consents->size(), 1u);
  EXPECT_EQ(slot->wait_for(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(HostCommandsTest, APromptThatGaveUpIsTimedOut) {
  auto slot = services.consents->insert("req-3");
  std::thread prompt([&] {
    // The prompt's deadline passes: it removes its own entry.
    EXPECT_EQ(slot->wait_for(std::chrono::milliseconds(10)), std::nullopt);
    // Waiting in vain does not remove the entry by itself. Without this take, the late answer
    // would be accepted with null although nobody waits for it any more.
    services.consents->take("req-3");
  });
  // Joined before the answer is sent, so the entry is certain to be gone and the outcome does not
  // depend on timing.
  prompt.join();
  EXPECT_EQ(call(*dispatcher, "host_consent_answer", R"({"id":"req-3","answer":"accept"})").result,
            err("This request already timed out."));
}

// While hosting goes off, a prompt that waits for the person here is
// refused, and so is one that begins meanwhile; after it, prompts wait again.
TEST_F(HostCommandsTest, PromptsAreRefusedWhileHostingGoesOff) {
  auto waiting = services.consents->insert("req-4");
  // Answers the slot that already waits and drops its entry, so both the waiting prompt and the
  // registry are settled by this one call.
  services.consents->set_refusing(true);
  EXPECT_EQ(waiting->wait_for(std::chrono::milliseconds(0)), ConsentAnswer::Refuse);
  // A slot inserted now comes back already refused and leaves no entry, which is why the size
  // below is zero.
  EXPECT_EQ(services.consents->insert("req-5")->wait_for(std::chrono::milliseconds(0)), ConsentAnswer::Refuse);
  EXPECT_EQ(services.consents->size(), 0u);
  services.consents->set_refusing(false);
  auto later = services.consents->insert("req-6");
  EXPECT_EQ(later->wait_for(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(call(*dispatcher, "host_consent_answer", R"({"id":"req-6","answer":"accept"})").result, ok("null"));
  EXPECT_EQ(later->wait_for(std::chrono::milliseconds(0)), ConsentAnswer::Accept);
}

class RecordingTray final : public TrayState {
 public:
  base::Result<void, std::string> set_incoming_checked(bool checked) override {
    // Noted before the failure is decided, so marks also holds the attempts that the tray turned
    // down.
    marks.push_back(checked);
    if (fail) return base::Err{std::string("menu gone")};
    return base::ok_result;
  }
  std::vector<bool> marks;
  bool fail = false;
};

TEST_F(HostCommandsTest, TheIncomingSwitchRefusesNewConnectionsWhileOff) {
  auto tray = std::make_shared<RecordingTray>();
  services.tray = tray;
  dispatcher = std::make_unique<Dispatcher>(services);
  // Made once and asked again after each change: the gate follows the shared switch and need not
  // be rebuilt.
  auto gate = incoming_switch_gate(services.incoming);
  const engine::IncomingRequest request{"123456789", "Lab", "", std::nullopt, true};

  EXPECT_EQ(call(*dispatcher, "shell_incoming_allowed", "{}").result, ok("true"));
  EXPECT_EQ(gate->check(request), engine::GateAnswer(engine::Pass{}));

  EXPECT_EQ(call(*dispatcher, "shell_set_incoming_allowed", R"({"allowed":false})").result, ok("null"));
  EXPECT_EQ(call(*dispatcher, "shell_incoming_allowed", "{}").result, ok("false"));
  EXPECT_EQ(gate->check(request), engine::GateAnswer(engine::Refuse{"incoming_off"}));

  tray->fail = true;  // the switch changes even when the tray cannot follow
  EXPECT_EQ(call(*dispatcher, "shell_set_incoming_allowed", R"({"allowed":true})").result, ok("null"));
  EXPECT_EQ(gate->check(request), engine::GateAnswer(engine::Pass{}));
  // One mark for each accepted change, including the one that failed; reading the switch leaves
  // the tray alone.
  EXPECT_EQ(tray->marks, (std::vector<bool>{false, true}));

  EXPECT_EQ(call(*dispatcher, "shell_set_incoming_allowed", R"({"allowed":"no"})").result,
            err("invalid args `allowed` for command `shell_set_incoming_allowed`: invalid type: string \"no\", "
                "expected a boolean"));
  EXPECT_TRUE(services.incoming->allowed());
  // toggle returns the new state, so an allowed switch gives false first and then true.
  EXPECT_FALSE(services.incoming->toggle());
  EXPECT_TRUE(services.incoming->toggle());
  // A new process starts allowed.
  EXPECT_TRUE(IncomingSwitch().allowed());
}

TEST_F(HostCommandsTest, VideoLatencyIsOneQuotedLine) {
  struct Case {
    const char* name;
    const char* args;
    const char* line;
  };
  const Case cases[] = {
      {"number", R"({"sessionId":"s-1","latency":42.5})", "tovak-remote video-latency session=\"s-1\" 42.5\n"},
      {"object, compact", R"({"sessionId":"s-1","latency":{"p50": 12, "p95": [1, 2]}})",
       "tovak-remote video-latency session=\"s-1\" {\"p50\":12,\"p95\":[1,2]}\n"},
      {"line break and quote in the id", R"({"sessionId":"a\"\nb","latency":null})",
       "tovak-remote video-latency session=\"a\\\"\\u{000A}b\" null\n"},
      {"direction override in the id and the value", R"({"sessionId":"x\u202Ey","latency":"\u202E\n"})",
       "tovak-remote video-latency session=\"x\\u{202E}y\" \"\\u202e\\n\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    auto a = call(*dispatcher, "log_video_latency", c.args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(a.result, ok("null"));
  }
}

// The queue keeps the newest eight links. Of the ten pushed here, 1 and 2 are dropped and 3 to 10
// come back in the order they arrived; the second take finds nothing.
TEST_F(HostCommandsTest, DeepLinksAreTakenOnceOldestFirst) {
  for (int i = 1; i <= 10; ++i) services.deep_links->push("tovak://connect/" + std::to_string(i));
  std::string expected = "[";
  for (int i = 3; i <= 10; ++i)
    expected += std::string(i > 3 ? "," : "") + "\"tovak://connect/" + std::to_string(i) + "\"";
  expected += "]";
  EXPECT_EQ(call(*dispatcher, "deep_link_take", "{}").result, ok(expected));
  EXPECT_EQ(call(*dispatcher, "deep_link_take", "{}").result, ok("[]"));
}

TEST_F(HostCommandsTest, EngineClockNeverGoesBack) {
  std::uint64_t last = 0;
  for (int i = 0; i < 100; ++i) {
    auto a = call(*dispatcher, "engine_clock_us", "{}");
    // Asserted because stoull throws on text that is not a number.
    ASSERT_TRUE(a.result.ok);
    const std::uint64_t now = std::stoull(a.result.json);
    // Equal readings are allowed, since two calls can fall within the same microsecond.
    EXPECT_GE(now, last);
    last = now;
  }
  // Read after the last answer, so this holds only if the command counts from the same start as
  // uptime_us.
  EXPECT_LE(last, base::uptime_us());
}

// Has a device id at once but fails to fetch a code, so a hosting part can be built without any
// network.
class FakeRdv final : public engine::RdvAccess {
 public:
  std::optional<std::uint64_t> device_id() const override { return 424242424; }
  base::Result<Identity, std::string> fetch_code(std::string_view, bool) override {
    return base::Err{std::string("offline")};
  }
};

// A real engine over a temporary store, with or without a hosting part.
class EngineFixture : public ::testing::Test {
 protected:
  // Has to run before a test uses the dispatcher, which is null until then. With hosting false,
  // hosting_ is passed on as it stands, so a test that had a hosting part must reset it first.
  void make(bool hosting) {
    if (hosting) {
      hosting_ = std::make_shared<engine::HostingState>();
      hosting_->rdv = std::make_shared<FakeRdv>();
    }
    engine::EngineStore store{dir.path() / "engine-store.json", engine::new_store_data(1'700'000'000'000)};
    auto running = std::make_shared<Engine>(hosting ? std::nullopt : std::optional<std::string>("off"), nullptr,
                                            std::move(store), hosting_, false);
    auto handles = engine_handles(running);
    engine_ = running;
    services.engine = handles.api;
    services.video = handles.video;
    // Built last, after both engine handles have been put into the services.
    dispatcher = std::make_unique<Dispatcher>(services);
  }
  // Declared first and so destroyed last, after the engine whose store lies in this directory.
  testsupport::TempDir dir{"tr-ipc"};
  Services services = test::fake_services(nullptr);
  std::shared_ptr<engine::HostingState> hosting_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(EngineFixture, HostStatusReportsHostingAndPermissions) {
  struct Case {
    const char* name;
    bool hosting;
    bool running;
    bool input;
    bool capture;
    const char* json;
  };
  // "remote" depends on whether there is a hosting part at all, "hosting" on its running flag: a
  // part that is not running gives "on" and false.
  const Case cases[] = {
      {"no rendezvous", false, false, true, true,
       R"({"hosting":false,"inputInjection":true,"screenCapturePermitted":true,"remote":"unavailable","screenSource":false,"hostedElsewhere":null,"remoteError":null})"},
      {"hosting off", true, false, true, false,
       R"({"hosting":false,"inputInjection":true,"screenCapturePermitted":false,"remote":"on","screenSource":false,"hostedElsewhere":null,"remoteError":null})"},
      {"hosting on", true, true, false, true,
       R"({"hosting":true,"inputInjection":false,"screenCapturePermitted":true,"remote":"on","screenSource":false,"hostedElsewhere":null,"remoteError":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before make, which builds the dispatcher from these services.
    services.permissions = std::make_shared<test::FixedPermissions>(c.input, c.capture);
    make(c.hosting);
    if (c.hosting) hosting_->running.store(c.running);
    EXPECT_EQ(call(*dispatcher, "host_status", "{}").result, ok(c.json));
    dispatcher.reset();
    hosting_.reset();
  }
}

// Who is connected to this computer: its hosted sessions that have not
// ended, oldest first; sessions this computer views are not among them.
TEST_F(EngineFixture, HostSessionsListsTheLiveHostedSessions) {
  // Without a hosting part the answer is an empty list, not an error.
  make(false);
  EXPECT_EQ(call(*dispatcher, "host_sessions", "{}").result, ok("[]"));
  dispatcher.reset();
  make(true);
  struct Case {
    const char* id;
    const char* name;
    std::int64_t at;
    session::SessionPhase phase;
    bool viewer;
  };
  // The later session is inserted first, so the order must come from connected_at. "ended" is left
  // out for its phase and "viewed" for its viewer flag, while a session still authenticating is
  // listed.
  const Case cases[] = {
      {"later", "Kitchen laptop", 200, session::SessionPhase::Live, false},
      {"earlier", "Desk", 100, session::SessionPhase::Authenticating, false},
      {"ended", "Gone", 50, session::SessionPhase::Ended, false},
      {"viewed", "Elsewhere", 10, session::SessionPhase::Live, true},
  };
  {
    // Held only within this block, so the mutex is free again when the command reads the sessions.
    std::lock_guard lock(hosting_->sessions->mutex);
    for (const auto& c : cases) {
      engine::HostSession s;
      s.info.session_id = c.id;
      // Gives each peer its own id: 200 / 50 is 4, so "later" has 12345674, and "earlier" has
      // 12345672.
      s.info.peer.id = std::string("1234567") + std::to_string(c.at / 50);
      s.info.peer.name = c.name;
      s.info.connected_at = c.at;
      s.viewer = c.viewer;
      s.shared = media::host_session_shared_new(Quality::Balanced);
      s.shared->state.store(static_cast<std::uint8_t>(c.phase));
      hosting_->sessions->map.emplace(c.id, std::move(s));
    }
  }
  EXPECT_EQ(call(*dispatcher, "host_sessions", "{}").result,
            ok(R"([{"sessionId":"earlier","deviceId":"12345672","deviceName":"Desk","connectedAt":100},)"
               R"({"sessionId":"later","deviceId":"12345674","deviceName":"Kitchen laptop","connectedAt":200}])"));
}

TEST_F(EngineFixture, KeyframeRequestsRaiseTheSessionsFlag) {
  make(true);
  auto remote = media::host_session_shared_new(Quality::Balanced);
  // Cleared first, so that a raised flag can come only from the command. The test keeps its own
  // pointer to read it after the session has moved into the map.
  remote->force_keyframe.store(false);
  {
    std::lock_guard lock(hosting_->sessions->mutex);
    engine::HostSession s;
    s.info.session_id = "remote-1";
    s.shared = remote;
    hosting_->sessions->map.emplace("remote-1", std::move(s));
  }
  auto loop = media::loopback_shared_new(1'000'000);
  loop->force_keyframe.store(false);
  {
    // Loopback sessions are held by the engine under a mutex of their own, apart from the hosted
    // ones, so the command has to look in both places.
    std::lock_guard lock(engine_->loopback_mutex());
    engine::ViewSession v;
    v.info.session_id = "loop-1";
    v.shared = loop;
    engine_->loopback_sessions().emplace("loop-1", std::move(v));
  }
  EXPECT_EQ(call(*dispatcher, "request_keyframe", R"({"sessionId":"remote-1"})").result, ok("null"));
  EXPECT_TRUE(remote->force_keyframe.load());
  // A request must raise the flag of the named session alone.
  EXPECT_FALSE(loop->force_keyframe.load());
  EXPECT_EQ(call(*dispatcher, "request_keyframe", R"({"sessionId":"loop-1"})").result, ok("null"));
  EXPECT_TRUE(loop->force_keyframe.load());
  EXPECT_EQ(call(*dispatcher, "request_keyframe", R"({"sessionId":"nobody"})").result,
            err("That session has already ended."));
  EXPECT_EQ(call(*dispatcher, "request_keyframe", "{}").result,
            err("command request_keyframe missing required key sessionId"));
}

}  // namespace
}  // namespace tr::ipc
