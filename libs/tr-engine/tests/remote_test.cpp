#include "tr/engine/remote.hpp"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tr/test/rdv_test_service.hpp"
#include "tr_engine_test_util.hpp"

namespace tr::engine {
namespace {

using namespace std::chrono_literals;

class FixedGate final : public IncomingGate {
 public:
  explicit FixedGate(GateAnswer answer, bool fails = false) : answer_(std::move(answer)), fails_(fails) {}
  GateAnswer check(const IncomingRequest&) override {
    if (fails_) throw std::runtime_error("policy store unreadable");
    return answer_;
  }

 private:
  GateAnswer answer_;
  bool fails_;
};

class FixedConsent final : public ConsentPrompter {
 public:
  explicit FixedConsent(ConsentAnswer a) : answer_(a) {}
  ConsentAnswer ask_host_consent(const IncomingRequest&, const Ask&) override { return answer_; }

 private:
  ConsentAnswer answer_;
};

TEST(HostDecision, GateThenLocalUser) {
  struct Case {
    const char* name;
    GateAnswer gate;
    bool check_fails;
    std::optional<ConsentAnswer> consent;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"pass accepts", GateAnswer{Pass{}}, false, std::nullopt, std::nullopt},
      {"refuse gives its reason", GateAnswer{Refuse{"incoming_off"}}, false, std::nullopt, "incoming_off"},
      {"a failed check refuses as a policy error", GateAnswer{Pass{}}, true, std::nullopt, "policy_error"},
      {"ask and accept", GateAnswer{Ask{30, 0}}, false, ConsentAnswer::Accept, std::nullopt},
      {"ask and accept-and-trust", GateAnswer{Ask{30, 0}}, false, ConsentAnswer::AcceptAndTrust, std::nullopt},
      {"ask and refuse declines", GateAnswer{Ask{30, 0}}, false, ConsentAnswer::Refuse, "declined"},
      {"ask without anyone to ask declines", GateAnswer{Ask{30, 0}}, false, std::nullopt, "declined"},
  };
  for (const auto& c : cases) {
    FixedGate gate(c.gate, c.check_fails);
    std::optional<FixedConsent> consent;
    if (c.consent) consent.emplace(*c.consent);
    EXPECT_EQ(decide_incoming(gate, consent ? &*consent : nullptr, IncomingRequest{}), c.refusal) << c.name;
  }
}

TEST(HostDecision, RequestComesFromTheOfferedPeer) {
  rdv_client::PeerInfo peer;
  peer.device_id = 123456789;
  peer.name = "Desk";
  const IncomingRequest without = incoming_request_from(peer);
  EXPECT_EQ(without.peer_device_id, "123456789");
  EXPECT_EQ(without.peer_device_name, "Desk");
  EXPECT_EQ(without.peer_address, "");
  EXPECT_FALSE(without.password);
  EXPECT_TRUE(without.code_verified);
  peer.observed_ip = "192.0.2.7";
  EXPECT_EQ(incoming_request_from(peer).peer_address, "192.0.2.7");
}

HostSession session_in_phase(const std::string& id, session::SessionPhase phase, bool viewer) {
  HostSession s;
  s.info.session_id = id;
  s.shared = media::host_session_shared_new(session::Quality::Balanced);
  s.shared->state.store(static_cast<std::uint8_t>(phase));
  s.viewer = viewer;
  return s;
}

class StateEvents final : public session::EngineEvents {
 public:
  void session_state(const session::SessionStateEvent& e) override { states.push_back(e); }
  void session_stats(const session::SessionStatsEvent&) override {}
  void devices_changed(const std::vector<session::DeviceEntry>&) override {}
  void session_paths(const session::SessionPathsEvent&) override {}
  std::vector<session::SessionStateEvent> states;
};

TEST(HostSessionsMap, ReapingTakesEndedHostedSessionsOnly) {
  HostSessions sessions;
  HostSession ended = session_in_phase("hosted-ended", session::SessionPhase::Live, false);
  media::session_media_end(*ended.shared, "The viewer ended the session.");
  insert_host_session(sessions, std::move(ended));
  insert_host_session(sessions, session_in_phase("hosted-live", session::SessionPhase::Live, false));
  insert_host_session(sessions, session_in_phase("viewed-ended", session::SessionPhase::Ended, true));
  StateEvents events;
  EXPECT_EQ(reap_host_sessions(sessions, &events), 1u);
  {
    std::lock_guard lock(sessions.mutex);
    EXPECT_EQ(sessions.map.count("hosted-ended"), 0u);
    EXPECT_EQ(sessions.map.count("hosted-live"), 1u);
    EXPECT_EQ(sessions.map.count("viewed-ended"), 1u);
  }
  // Its statistics thread may have been stopped before it said so.
  ASSERT_EQ(events.states.size(), 1u);
  EXPECT_EQ(events.states[0].session_id, "hosted-ended");
  EXPECT_EQ(events.states[0].phase, session::SessionPhase::Ended);
  EXPECT_EQ(events.states[0].reason, std::optional<std::string>("The viewer ended the session."));
}

// A session's thread that looks into the map while its session is being
// replaced must not block the replacement: the old record is released only
// after the map's mutex is let go.
TEST(HostSessionsMap, ReplacedSessionIsReleasedOutsideTheLock) {
  auto sessions = std::make_shared<HostSessions>();
  HostSession old = session_in_phase("same", session::SessionPhase::Live, false);
  auto shared = old.shared;
  std::atomic<bool> looked_up{false};
  old.threads.emplace_back([sessions, shared, &looked_up] {
    while (!shared->stop.load()) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(sessions->mutex);  // as find_session would
    looked_up = true;
  });
  insert_host_session(*sessions, std::move(old));
  insert_host_session(*sessions, session_in_phase("same", session::SessionPhase::Live, false));
  EXPECT_TRUE(looked_up.load());
  std::lock_guard lock(sessions->mutex);
  EXPECT_NE(sessions->map.at("same").shared, shared);
}

TEST(HostLoop, AdvertisesItsSocketPollsAndStops) {
  tr::test::RdvTestService service;
  ASSERT_TRUE(service.start());
  test::TempDir dir;
  ::setenv("TR_RDV", service.base_url().c_str(), 1);
  auto worker = start_rdv_worker(dir.path(), "Loop test");
  ::unsetenv("TR_RDV");
  ASSERT_TRUE(worker.ok()) << worker.error();
  auto hosting = make_hosting_state(*worker, nullptr);
  HostLoopContext context;
  context.hosting = hosting;
  context.gate = std::make_shared<FixedGate>(GateAnswer{Pass{}});
  ASSERT_TRUE(start_host_loop(context).ok());
  bool polled = false;
  for (int i = 0; i < 1000 && !polled; ++i) {
    polled = service.request_count("/v1/poll") >= 1;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(polled);
  EXPECT_GE(service.request_count("/v1/heartbeat"), 1u);
  EXPECT_EQ(service.last_body("/v1/poll"), std::optional<std::string>("{\"wait_s\":5}"));
  stop_host_loop(*hosting);
  EXPECT_FALSE(hosting->running.load());
  EXPECT_FALSE(hosting->host_thread.has_value());
  EXPECT_FALSE(hosting->reap_thread.has_value());
}

}  // namespace
}  // namespace tr::engine
