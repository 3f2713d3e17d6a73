#include "tr/engine/remote.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tr/engine/connect.hpp"
#include "tr/engine/refusals.hpp"
#include "tr/link/asking.hpp"
#include "tr/link/refusal.hpp"
#include "tr/rdv_client/operations.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/offer_flood.hpp"
#include "tr/testsupport/silent_listener.hpp"
#include "tr/testsupport/threads.hpp"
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

// A UDP socket on 127.0.0.1 and its port.
std::pair<link::Fd, std::uint16_t> udp_socket() {
  link::Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  timeval wait{0, 200'000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return {std::move(fd), ntohs(a.sin_port)};
}

class SlowConsent final : public ConsentPrompter {
 public:
  ConsentAnswer ask_host_consent(const IncomingRequest&, const Ask&) override {
    std::this_thread::sleep_for(1500ms);
    return ConsentAnswer::Accept;
  }
};

// While the person here decides, the viewer hears every second that it is
// asked to wait, with the seconds the prompt still has; the answer ends it.
TEST(HostDecision, ViewerIsToldWhileThePersonHereDecides) {
  const auto key = rdv_client::DeviceKey::from_seed({5});
  auto [host, host_port] = udp_socket();
  auto [viewer, viewer_port] = udp_socket();
  (void)host_port;
  link::LinkParams params;
  params.device_key = &key;
  params.session_id[3] = 9;
  params.candidates = {link::SocketAddr::v4({127, 0, 0, 1}, viewer_port)};
  link::SessionIdBytes id{};
  std::copy(params.session_id.begin(), params.session_id.end(), id.begin());

  SlowConsent slow;
  SignallingConsent consent(slow, host.get(), params);
  FixedGate gate(GateAnswer{Ask{30, 0}});
  EXPECT_EQ(decide_incoming(gate, &consent, IncomingRequest{}), std::nullopt);

  std::vector<link::StillAsking> heard;
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    const ssize_t n = ::recv(viewer.get(), buf.data(), buf.size(), 0);
    if (n < 0) break;
    auto signal =
        link::verify_session_asking(base::ByteView(buf.data(), static_cast<std::size_t>(n)), id, key.public_key());
    ASSERT_TRUE(signal) << "a datagram that is not a valid signal";
    heard.push_back(*signal);
  }
  // One signal at once and one a second later, each with its own number.
  EXPECT_EQ(heard, (std::vector<link::StillAsking>{{1, 30}, {2, 29}}));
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
  // The poll in flight is dropped, not waited out (it is held up to 5 s);
  // the bound is loose on purpose.
  const auto stopping = std::chrono::steady_clock::now();
  stop_host_loop(*hosting);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  EXPECT_FALSE(hosting->running.load());
  EXPECT_FALSE(hosting->host_thread.has_value());
  EXPECT_FALSE(hosting->reap_thread.has_value());
}

// A host that stops hosting takes its addresses back from the service; a
// viewer is then told at once that the other computer is offline, not after
// 10 s that a firewall may be in the way.
TEST(HostLoop, StoppingWithdrawsTheAddressesAndAViewerHearsTheHostIsOffline) {
  tr::test::RdvTestService service;
  ASSERT_TRUE(service.start());
  test::TempDir host_dir, view_dir;
  ::setenv("TR_RDV", service.base_url().c_str(), 1);
  auto host = start_rdv_worker(host_dir.path(), "Stopping host");
  auto viewer = start_rdv_worker(view_dir.path(), "Viewer");
  ::unsetenv("TR_RDV");
  ASSERT_TRUE(host.ok()) << host.error();
  ASSERT_TRUE(viewer.ok()) << viewer.error();
  auto code = rdv_fetch_code(**host, "Stopping host", true);
  ASSERT_TRUE(code.ok()) << code.error();
  const std::uint64_t host_id = rdv_device_id(**host).value_or(0);

  auto hosting = make_hosting_state(*host, nullptr);
  HostLoopContext context;
  context.hosting = hosting;
  context.gate = std::make_shared<FixedGate>(GateAnswer{Pass{}});
  ASSERT_TRUE(start_host_loop(context).ok());
  for (int i = 0; i < 1000 && service.candidates_of(host_id).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(service.candidates_of(host_id).empty()) << "the host never announced its addresses";
  stop_host_loop(*hosting);
  EXPECT_TRUE(service.candidates_of(host_id).empty());

  RemoteConnect connect{*viewer, std::make_shared<HostSessions>()};
  const auto t0 = std::chrono::steady_clock::now();
  auto r = connect_remote(connect, std::to_string(host_id), code->one_time_code, SecretKind::OneTimeCode);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kPeerOfflineText);
  EXPECT_LT(took, 8s) << "the service's answer already told";
}

// What the host loop tells the person here.
class NoticeEvents final : public session::EngineEvents {
 public:
  void session_state(const session::SessionStateEvent&) override {}
  void session_stats(const session::SessionStatsEvent&) override {}
  void devices_changed(const std::vector<session::DeviceEntry>&) override {}
  void session_paths(const session::SessionPathsEvent&) override {}
  void host_notice(const session::HostNoticeEvent& e) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(e);
  }
  std::vector<session::HostNoticeEvent> taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(notices_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<session::HostNoticeEvent> notices_;
};

// UDP sockets on loopback, as the viewers of a flood would have them, that
// keep every refusal ("TRDN") they receive: its session and when the kernel
// took it in.
class RefusalListeners {
 public:
  struct Heard {
    std::string session;
    std::uint64_t at_ns = 0;
  };

  explicit RefusalListeners(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int on = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      const int buffer = 4 << 20;
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      fds_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
    reader_ = std::thread([this] { read(); });
  }
  ~RefusalListeners() {
    stop_.store(true);
    reader_.join();
    for (int fd : fds_) ::close(fd);
  }

  // The candidates an offer names to reach these sockets: an address a
  // session socket could have (on loopback through TR_LINK_LOOPBACK).
  std::vector<std::string> candidates() const {
    std::vector<std::string> out;
    for (auto port : ports_) out.push_back("198.51.100.7:" + std::to_string(port));
    return out;
  }
  std::vector<Heard> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  std::set<std::string> sessions() {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& h : heard_) out.insert(h.session);
    return out;
  }

 private:
  void read() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back(pollfd{fd, POLLIN, 0});
    std::array<std::uint8_t, 2048> buf{};
    alignas(cmsghdr) std::array<char, 256> control{};
    while (!stop_.load()) {
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (const auto& p : polls) {
        if ((p.revents & POLLIN) == 0) continue;
        for (;;) {
          iovec io{buf.data(), buf.size()};
          msghdr m{};
          m.msg_iov = &io;
          m.msg_iovlen = 1;
          m.msg_control = control.data();
          m.msg_controllen = control.size();
          const ssize_t n = ::recvmsg(p.fd, &m, MSG_DONTWAIT);
          if (n < 0) break;
          if (n < 20 || std::memcmp(buf.data(), "TRDN", 4) != 0) continue;
          std::uint64_t at = 0;
          for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            at = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
          }
          std::lock_guard lock(mutex_);
          heard_.push_back(Heard{std::string(reinterpret_cast<const char*>(buf.data()) + 4, 16), at});
        }
      }
    }
  }

  std::vector<int> fds_;
  std::vector<std::uint16_t> ports_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Heard> heard_;
  std::thread reader_;
};

// The most of `heard` within any one second, by the kernel's clock.
std::size_t most_in_one_second(std::vector<RefusalListeners::Heard> heard) {
  std::sort(heard.begin(), heard.end(), [](const auto& a, const auto& b) { return a.at_ns < b.at_ns; });
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; last < heard.size(); ++last) {
    while (heard[last].at_ns - heard[first].at_ns >= 1'000'000'000u) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

// This process's UDP sockets.
std::size_t udp_sockets() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      // The tenth field is the inode.
      for (int i = 0; i < 9 && fields >> field; ++i) {}
      if (fields >> field) inodes.insert(field);
    }
  }
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9)) > 0) ++n;
  }
  return n;
}

// A host loop on the rendezvous stand-in with viewers of its own, each viewer
// device a worker of its own; everything reaches everything on loopback.
class HostedOffers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    env_.loopback = true;
    new_host();
  }

  // A host device of its own: no poll of an earlier loop (dropped, but still
  // held by the service) can take its offers.
  void new_host() {
    host_ = device("Host");
    ASSERT_TRUE(host_);
    auto code = rdv_fetch_code(*host_, "Host", true);
    ASSERT_TRUE(code.ok()) << code.error();
    code_ = code->one_time_code;
    host_id_ = rdv_device_id(*host_).value_or(0);
    hosting_ = make_hosting_state(host_, notices_);
    notices_->taken();
  }
  void TearDown() override { stop_and_end(); }

  // Stops the host loop and ends every session, hosted and viewed; the next
  // unanswered offer names a socket of its own.
  void stop_and_end() {
    if (hosting_) stop_host_loop(*hosting_);
    if (silent_ >= 0) ::close(silent_);
    silent_ = -1;
    for (auto& sessions : {hosting_ ? hosting_->sessions : nullptr, viewed_}) {
      if (!sessions) continue;
      std::vector<HostSession> left;
      {
        std::lock_guard lock(sessions->mutex);
        for (auto& [id, s] : sessions->map) left.push_back(std::move(s));
        sessions->map.clear();
      }
      for (auto& s : left) drop_host_session(std::move(s));
    }
  }

  std::shared_ptr<RdvWorker> device(const std::string& name) {
    dirs_.push_back(std::make_unique<test::TempDir>());
    ::setenv("TR_RDV", service_.base_url().c_str(), 1);
    auto worker = start_rdv_worker(dirs_.back()->path(), name);
    ::unsetenv("TR_RDV");
    EXPECT_TRUE(worker.ok()) << worker.error();
    return worker.ok() ? *worker : nullptr;
  }

  void start(std::shared_ptr<IncomingGate> gate, std::size_t most = kMaxHostedSessions,
             std::size_t most_per_device = kMaxHostedSessionsPerDevice, std::size_t offers_at_once = kMaxOffersAtOnce,
             std::chrono::milliseconds record_wait = kAdmissionRecordWait) {
    HostLoopContext context;
    context.hosting = hosting_;
    context.gate = std::move(gate);
    context.link_env = env_;
    context.host_audio = std::nullopt;
    context.record_wait = record_wait;
    context.max_offers_at_once = offers_at_once;
    context.max_sessions = most;
    context.max_sessions_per_device = most_per_device;
    ASSERT_TRUE(start_host_loop(context).ok());
    for (int i = 0; i < 1000 && service_.candidates_of(host_id_).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(service_.candidates_of(host_id_).empty()) << "the host never announced its addresses";
  }

  base::Result<session::SessionInfo, std::string> connect(const std::shared_ptr<RdvWorker>& viewer) {
    RemoteConnect c{viewer, viewed_};
    c.link_env = env_;
    return connect_remote(c, std::to_string(host_id_), code_, SecretKind::OneTimeCode);
  }

  // An offer from `viewer` whose viewer never answers: its candidate is a
  // socket nobody reads.
  void offer_unanswered(const std::shared_ptr<RdvWorker>& viewer) {
    const std::string candidate = "198.51.100.7:" + std::to_string(silent_port());
    auto offered = rdv_client::rdv_connect(viewer->client(), viewer->device_key(), *rdv_device_id(*viewer), host_id_,
                                           code_, {candidate});
    EXPECT_TRUE(offered.ok()) << offered.error().message();
  }

  std::uint16_t silent_port() {
    if (silent_ < 0) {
      silent_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(silent_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  std::size_t hosted() {
    std::lock_guard lock(hosting_->sessions->mutex);
    return hosting_->sessions->map.size();
  }

  // This process's threads of that name (the host's and its viewers' alike).
  static std::size_t threads_named(const std::string& name) { return testsupport::threads_named(name); }

  tr::test::RdvTestService service_;
  std::shared_ptr<NoticeEvents> notices_ = std::make_shared<NoticeEvents>();
  std::vector<std::unique_ptr<test::TempDir>> dirs_;
  std::shared_ptr<RdvWorker> host_;
  std::shared_ptr<HostingState> hosting_;
  std::shared_ptr<HostSessions> viewed_ = std::make_shared<HostSessions>();
  std::string code_;
  std::uint64_t host_id_ = 0;
  link::LinkEnv env_;
  int silent_ = -1;
};

// A code holder cannot open sessions without limit: past the bound of one
// device, and past the bound of all, the next viewer is refused in words and
// the host starts nothing for it (a session is about 40 MB and 15 threads).
TEST_F(HostedOffers, TheSessionBoundsRefuseTheNextInWords) {
  start(std::make_shared<FixedGate>(GateAnswer{Pass{}}), 3, 1);
  struct Step {
    const char* name;
    int device;  // index into the viewers below
    std::optional<std::string> refusal;
    std::string host_says;
  };
  const std::string one_device = "device_session_limit (at most 1 sessions from one device at once";
  const std::string all = "session_limit (at most 3 sessions at once, and this computer hosts them)";
  const Step steps[] = {
      {"a first session", 0, std::nullopt, {}},
      {"a second from the same device", 0, link::refusal_message(link::kRefusalDeviceSessionLimit), one_device},
      {"another device's", 1, std::nullopt, {}},
      {"a third device's", 2, std::nullopt, {}},
      {"a fourth device's, past the bound of all", 3, link::refusal_message(link::kRefusalSessionLimit), all},
      {"the first device again", 0, link::refusal_message(link::kRefusalDeviceSessionLimit), one_device},
  };
  std::vector<std::shared_ptr<RdvWorker>> viewers;
  for (int i = 0; i < 4; ++i) viewers.push_back(device("Viewer " + std::to_string(i)));
  std::size_t live = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto& viewer = viewers[static_cast<std::size_t>(step.device)];
    testing::internal::CaptureStderr();
    auto r = connect(viewer);
    if (!step.refusal) {
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r.ok()) << r.error();
      ++live;
      // Once the host runs it: one sender thread a session.
      for (int i = 0; i < 1000 && (hosted() < live || threads_named("tr-p2p-host") < live); ++i)
        std::this_thread::sleep_for(10ms);
      ASSERT_EQ(hosted(), live);
      ASSERT_EQ(threads_named("tr-p2p-host"), live);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *step.refusal);
    // The host started nothing for it: no session, no sender.
    EXPECT_EQ(hosted(), live);
    EXPECT_EQ(threads_named("tr-p2p-host"), live);
    // And says why, once its refusal is sent.
    for (int i = 0; i < 1000 && threads_named("tr-eng-offer") > 0; ++i) std::this_thread::sleep_for(10ms);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("refused device " + std::to_string(*rdv_device_id(*viewer)) + ": " + step.host_says),
              std::string::npos)
        << said;
  }
}

// A flood of offers from devices that never answer (a hundred in ten
// seconds) keeps no real viewer out: it is in with its first offer, or told
// at once that the host is busy.
TEST_F(HostedOffers, ManyUnansweredOffersKeepNoViewerOut) {
  start(std::make_shared<FixedGate>(GateAnswer{Pass{}}));
  std::vector<std::shared_ptr<RdvWorker>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(device("Flood " + std::to_string(i)));
  auto viewer = device("Viewer");
  const auto asked_before = service_.request_count("/v1/connect");
  std::thread flooding([&] {
    for (const auto& f : flood) {
      offer_unanswered(f);
      std::this_thread::sleep_for(100ms);
    }
  });
  // Halfway through the flood.
  std::this_thread::sleep_for(5s);
  testing::internal::CaptureStderr();
  auto r = connect(viewer);
  testing::internal::GetCapturedStderr();
  flooding.join();
  if (!r.ok()) EXPECT_EQ(r.error(), link::refusal_message(link::kRefusalHostBusy));
  EXPECT_EQ(service_.request_count("/v1/connect"), asked_before + flood.size() + 1)
      << "the viewer had to ask for another offer";
  // Every offer is let go, and the thread (and socket) it had with it.
  for (int i = 0; i < 3000 && threads_named("tr-eng-offer") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads_named("tr-eng-offer"), 0u);
}

// A gate that keeps the next request of some devices waiting until let go, as
// a person who takes their time would; the others pass at once.
class HoldingGate final : public IncomingGate {
 public:
  GateAnswer check(const IncomingRequest& request) override {
    std::unique_lock lock(mutex_);
    const auto it = held_.find(request.peer_device_id);
    if (it == held_.end()) return Pass{};
    held_.erase(it);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    --waiting_;
    return Pass{};
  }
  void hold(const std::string& device) {
    std::lock_guard lock(mutex_);
    held_.insert(device);
  }
  bool wait_for_waiting(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return waiting_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<std::string> held_;
  std::size_t waiting_ = 0;
  bool released_ = false;
};

// A viewer the host cannot take now is told so at once, in words: when as
// many offers as it decides at once are being decided, or one of its own
// device's is. An offer of its own device that is only waiting for an answer
// it gave up on does not stand in its way.
TEST_F(HostedOffers, AViewerTheHostCannotTakeNowIsToldItIsBusy) {
  struct Case {
    const char* name;
    std::size_t offers_at_once;
    bool others_held;     // two other devices' offers wait in the gate
    bool own_held;        // an earlier offer of the viewer's device waits in the gate
    bool own_unanswered;  // an earlier offer of the viewer's device waits for an answer
    bool busy;
  };
  const Case cases[] = {
      {"as many offers being decided as the host takes", 2, true, false, false, true},
      {"an earlier offer of its own device being decided", kMaxOffersAtOnce, false, true, false, true},
      {"an earlier offer of its own device nobody answers", 1, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop_and_end();
    new_host();
    auto gate = std::make_shared<HoldingGate>();
    // Let go however the case ends: the host loop stops only once its offers have.
    const std::unique_ptr<HoldingGate, void (*)(HoldingGate*)> release_at_end(gate.get(),
                                                                              [](HoldingGate* g) { g->release(); });
    start(gate, kMaxHostedSessions, kMaxHostedSessionsPerDevice, c.offers_at_once);
    auto viewer = device("Viewer");
    testing::internal::CaptureStderr();
    std::size_t held = 0;
    if (c.others_held) {
      for (const char* name : {"Other 1", "Other 2"}) {
        auto other = device(name);
        gate->hold(std::to_string(*rdv_device_id(*other)));
        offer_unanswered(other);
        ++held;
      }
    }
    if (c.own_held) {
      gate->hold(std::to_string(*rdv_device_id(*viewer)));
      offer_unanswered(viewer);
      ++held;
    }
    if (held > 0) ASSERT_TRUE(gate->wait_for_waiting(held));
    if (c.own_unanswered) {
      offer_unanswered(viewer);
      // Once the host knocks at the address the offer named.
      pollfd p{silent_, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 30'000), 1);
    }
    auto r = connect(viewer);
    gate->release();
    testing::internal::GetCapturedStderr();
    if (c.busy) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), link::refusal_message(link::kRefusalHostBusy));
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
}

// A person refused (declined, or a rule said no) may try again at once: the
// refusal still on its way to them does not make the host "busy" for them.
TEST_F(HostedOffers, ARefusedViewerTryingAgainAtOnceIsAnswered) {
  class RefusingFirst final : public IncomingGate {
   public:
    GateAnswer check(const IncomingRequest&) override {
      if (refused_.exchange(true)) return Pass{};
      return Refuse{"declined"};
    }

   private:
    std::atomic<bool> refused_{false};
  };
  start(std::make_shared<RefusingFirst>());
  auto viewer = device("Viewer");
  testing::internal::CaptureStderr();
  auto first = connect(viewer);
  auto again = connect(viewer);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), link::refusal_message("declined"));
  EXPECT_TRUE(again.ok()) << again.error();
}

// Every admitted request is followed by what became of it: the gates hear
// that a viewer never came, or that its session went live.
TEST_F(HostedOffers, TheGatesHearWhatBecameOfEachAdmission) {
  class Recording final : public IncomingGate {
   public:
    GateAnswer check(const IncomingRequest&) override { return Pass{}; }
    void admitted(const IncomingRequest& request, const Admitted& outcome) override {
      std::lock_guard lock(mutex);
      heard.emplace_back(request.peer_device_id, outcome);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, Admitted>> heard;
  };
  auto gate = std::make_shared<Recording>();
  start(gate);
  auto absent = device("Absent");
  auto present = device("Present");
  testing::internal::CaptureStderr();
  offer_unanswered(absent);
  ASSERT_TRUE(connect(present).ok());
  // The absent viewer's offer is let go once it has been silent for kViewerSilenceLimitUs.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(gate->mutex);
      if (gate->heard.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  testing::internal::GetCapturedStderr();
  std::lock_guard lock(gate->mutex);
  std::map<std::string, Admitted> by_device(gate->heard.begin(), gate->heard.end());
  EXPECT_EQ(gate->heard.size(), 2u);
  EXPECT_EQ(by_device[std::to_string(*rdv_device_id(*absent))], (Admitted{Admitted::Outcome::NeverReached, {}}));
  EXPECT_EQ(by_device[std::to_string(*rdv_device_id(*present))], (Admitted{Admitted::Outcome::Live, {}}));
}

// A gate that lets every request through and keeps a record of it: kept at
// once, kept only once the host waits for it (by the test), or never.
class RecordKeepingGate final : public IncomingGate {
 public:
  enum class Record : std::uint8_t { KeptAtOnce, KeptWhileAwaited, NeverKept };
  static constexpr const char* kWhy = "the record's store is busy";

  explicit RecordKeepingGate(Record record) : record_(record) {}
  GateAnswer check(const IncomingRequest& request) override {
    if (request.records) {
      request.records->add([this](DecisionRecords::Deadline deadline) -> std::optional<std::string> {
        std::unique_lock lock(mutex_);
        awaited_ = true;
        changed_.notify_all();
        if (record_ == Record::KeptAtOnce) return std::nullopt;
        if (changed_.wait_until(lock, deadline, [this] { return kept_; })) return std::nullopt;
        return std::string(kWhy);
      });
    }
    return Pass{};
  }
  void admitted(const IncomingRequest&, const Admitted& outcome) override {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(outcome);
    changed_.notify_all();
  }
  // Keeps the record once the host waits for it.
  void keep_when_awaited() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [this] { return awaited_; });
    kept_ = true;
    changed_.notify_all();
  }
  std::optional<Admitted> outcome() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [this] { return !outcomes_.empty(); });
    return outcomes_.empty() ? std::nullopt : std::optional<Admitted>(outcomes_.front());
  }

 private:
  const Record record_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool awaited_ = false;
  bool kept_ = false;
  std::vector<Admitted> outcomes_;
};

// A session's picture and input flow only once its admission is kept: the
// host waits for the record once the viewer has answered, at most its bound
// (zero: it only looks), and one not kept by then is refused in words, with
// the person here told why; none of its media start.
TEST_F(HostedOffers, ASessionStartsOnlyOnceItsAdmissionIsKept) {
  using Record = RecordKeepingGate::Record;
  struct Case {
    const char* name;
    Record record;
    std::chrono::milliseconds bound;
    bool live;
  };
  const Case cases[] = {
      {"kept before the viewer answers, a bound of zero", Record::KeptAtOnce, 0ms, true},
      {"kept while the host waits", Record::KeptWhileAwaited, kAdmissionRecordWait, true},
      {"never kept, a bound of zero", Record::NeverKept, 0ms, false},
      {"never kept", Record::NeverKept, 500ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop_and_end();
    new_host();
    auto gate = std::make_shared<RecordKeepingGate>(c.record);
    start(gate, kMaxHostedSessions, kMaxHostedSessionsPerDevice, kMaxOffersAtOnce, c.bound);
    auto viewer = device("Viewer");
    const std::string id = std::to_string(*rdv_device_id(*viewer));
    testing::internal::CaptureStderr();
    std::thread keeper;
    if (c.record == Record::KeptWhileAwaited) keeper = std::thread([&] { gate->keep_when_awaited(); });
    auto r = connect(viewer);
    if (keeper.joinable()) keeper.join();
    const auto outcome = gate->outcome();
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.live) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(outcome, (Admitted{Admitted::Outcome::Live, {}}));
      EXPECT_TRUE(notices_->taken().empty());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), link::refusal_message(link::kRefusalNotRecorded));
    EXPECT_EQ(outcome, (Admitted{Admitted::Outcome::Refused, std::string(link::kRefusalNotRecorded)}));
    EXPECT_EQ(hosted(), 0u);
    EXPECT_EQ(threads_named("tr-p2p-host"), 0u);
    EXPECT_NE(said.find("refused device " + id + ": not_recorded (its admission was not on disk within " +
                        std::to_string(c.bound.count()) + " ms: " + RecordKeepingGate::kWhy + ")"),
              std::string::npos)
        << said;
    session::HostNoticeEvent told;
    told.kind = session::HostNoticeEvent::Kind::NotRecorded;
    told.device_id = id;
    told.device_name = "Viewer";
    told.why = RecordKeepingGate::kWhy;
    EXPECT_EQ(notices_->taken(), std::vector<session::HostNoticeEvent>{told});
  }
}

constexpr std::size_t kHeldAtOnce = 4;
constexpr std::size_t kFloodDevices = 64;
constexpr std::size_t kFloodThreads = 8;
// Far more than the host refused as busy before it had room to (256 waited
// at most, 32 at a time for 450 ms each).
constexpr std::uint64_t kFloodOffers = 900;

// A host that decides kHeldAtOnce offers at once, each held by the person
// here (devices whose requests they take their time over), so that every
// other offer is refused as busy; and a flood of such offers.
class HostedFlood : public HostedOffers {
 protected:
  void SetUp() override {
    HostedOffers::SetUp();
    start(gate_, kMaxHostedSessions, kMaxHostedSessionsPerDevice, kHeldAtOnce);
    testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < kHeldAtOnce; ++i) {
      auto holder = device("Held");
      gate_->hold(std::to_string(*rdv_device_id(*holder)));
      offer_unanswered(holder);
    }
    ASSERT_TRUE(gate_->wait_for_waiting(kHeldAtOnce));
  }
  void TearDown() override {
    stop_flood();
    testing::internal::GetCapturedStderr();
    HostedOffers::TearDown();
  }

  // Floods the host with offers naming the listeners' addresses; returns
  // once kFloodOffers were made.
  void flood(const RefusalListeners& listeners) {
    flood_.emplace(service_.base_url(), host_id_, code_, listeners.candidates());
    ASSERT_EQ(flood_->start(kFloodDevices, kFloodThreads), "");
    ASSERT_TRUE(flood_->wait_offers(kFloodOffers, 120s)) << flood_->offers() << " offers";
  }
  // The flood ends, and the held offers are let go: the host loop can stop.
  void stop_flood() {
    flood_.reset();
    gate_->release();
  }

  std::shared_ptr<HoldingGate> gate_ = std::make_shared<HoldingGate>();
  std::optional<testsupport::OfferFlood> flood_;
};

// Viewers that connect during a flood of requests the host refuses as busy
// hear that it is busy, never that the host stopped answering; and the
// person here is told once that requests are being refused.
TEST_F(HostedFlood, ViewersConnectingDuringTheFloodHearTheHostIsBusy) {
  constexpr int kViewers = 3;
  std::vector<std::shared_ptr<RdvWorker>> viewers;
  for (int i = 0; i < kViewers; ++i) viewers.push_back(device("Viewer " + std::to_string(i)));
  RefusalListeners flooded(1);
  flood(flooded);
  std::vector<std::future<base::Result<session::SessionInfo, std::string>>> connects;
  for (const auto& viewer : viewers)
    connects.push_back(std::async(std::launch::async, [&, viewer] { return connect(viewer); }));
  for (int i = 0; i < kViewers; ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    auto r = connects[i].get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), link::refusal_message(link::kRefusalHostBusy));
  }
  stop_flood();
  session::HostNoticeEvent told;
  told.kind = session::HostNoticeEvent::Kind::RefusingBusy;
  told.answering = kHeldAtOnce;
  EXPECT_EQ(notices_->taken(), std::vector<session::HostNoticeEvent>{told});
}

// However many offers are refused, each refusal goes where its viewer was
// seen (no more than kMaxObservedCandidates of the addresses an offer names,
// kDenySends times), and all of them together stay within their datagrams a
// second.
TEST_F(HostedFlood, RefusalsStayWithinTheirDatagramsPerOfferAndPerSecond) {
  // Each offer names eight addresses, as many as the host takes of one.
  RefusalListeners flooded(link::kMaxPeerCandidates);
  flood(flooded);
  // Once the host has stopped, nothing more is sent.
  stop_flood();
  stop_host_loop(*hosting_);
  const auto heard = flooded.heard();
  ASSERT_FALSE(heard.empty()) << "no refusal reached the flood";
  std::map<std::string, std::size_t> per_offer;
  for (const auto& h : heard) ++per_offer[h.session];
  const auto most_of_one = std::max_element(per_offer.begin(), per_offer.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_LE(most_of_one->second, link::kDenySends * link::kMaxObservedCandidates);
  // Within any second: a second's worth and the burst, besides the
  // refusal under way as that second began.
  EXPECT_LE(most_in_one_second(heard),
            kRefusalDatagramsPerSecond + kRefusalDatagramBurst + link::kMaxObservedCandidates)
      << heard.size() << " datagrams to " << per_offer.size() << " offers";
}

// A burst of offers refused by the admission (incoming connections off) holds
// no more threads and sockets than the bound of offers decided at once (here
// lowered, so that a burst on a slow machine reaches it) and the refusals'
// own; and each device's viewer is told.
TEST_F(HostedOffers, ABurstOfRefusedOffersKeepsThreadsAndSocketsWithinTheirBound) {
  constexpr std::size_t kBurstDevices = 200;
  constexpr std::size_t kAtOnce = 8;
  start(std::make_shared<FixedGate>(GateAnswer{Refuse{std::string(kReasonIncomingOff)}}), kMaxHostedSessions,
        kMaxHostedSessionsPerDevice, kAtOnce);
  RefusalListeners viewers(1);
  const std::size_t sockets_before = udp_sockets();
  // The most threads and sockets seen, looked at again and again until it goes.
  class Peaks {
   public:
    Peaks() : thread_([this] { run(); }) {}
    ~Peaks() { stop(); }
    void stop() {
      going_.store(false);
      if (thread_.joinable()) thread_.join();
    }
    std::size_t offer_threads = 0, deny_threads = 0, sockets = 0;

   private:
    void run() {
      while (going_.load()) {
        offer_threads = std::max(offer_threads, threads_named("tr-eng-offer"));
        deny_threads = std::max(deny_threads, threads_named("tr-eng-deny"));
        sockets = std::max(sockets, udp_sockets());
        std::this_thread::sleep_for(2ms);
      }
    }
    std::atomic<bool> going_{true};
    std::thread thread_;
  };
  Peaks peaks;
  testing::internal::CaptureStderr();
  testsupport::OfferFlood burst(service_.base_url(), host_id_, code_, viewers.candidates());
  ASSERT_EQ(burst.start(kBurstDevices, kFloodThreads), "");
  ASSERT_TRUE(burst.wait_offers(2 * kBurstDevices, 120s)) << burst.offers() << " offers";
  burst.stop();
  // Every device's last offer is refused in words.
  for (int i = 0; i < 6000 && viewers.sessions().size() < kBurstDevices; ++i) std::this_thread::sleep_for(10ms);
  peaks.stop();
  testing::internal::GetCapturedStderr();
  EXPECT_GE(viewers.sessions().size(), kBurstDevices);
  EXPECT_LE(peaks.offer_threads, kAtOnce);
  EXPECT_LE(peaks.deny_threads, 1u);
  // Each offer being decided holds its socket, the loop one for the next,
  // and the refusals theirs and one they share.
  EXPECT_LE(peaks.sockets, sockets_before + kAtOnce + 1 + kRefusalSocketsAtOnce + 1);
}

// A connect made the moment the program starts, before this device has
// registered, is never signed with an ID this device does not have: it waits
// for the registration under way and goes on, or says that the service is
// not answering yet (or what its last attempt met); it never blames the clock.
TEST(ConnectBeforeRegistration, WaitsForTheRegistrationOrSaysTheServiceIsNotAnsweringYet) {
  struct Case {
    const char* name;
    int unhealthy_replies;  // 503s before the service answers its health check
    int viewers;
  };
  const Case cases[] = {
      {"the service answers at once", 0, 20},
      {"the service is starting", 2, 3},
  };
  tr::test::RdvTestService service;
  ASSERT_TRUE(service.start());
  test::TempDir host_dir;
  ::setenv("TR_RDV", service.base_url().c_str(), 1);
  auto host = start_rdv_worker(host_dir.path(), "Host");
  ASSERT_TRUE(host.ok()) << host.error();
  const std::string host_id = std::to_string(rdv_device_id(**host).value_or(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.viewers; ++i) {
      test::TempDir view_dir;
      service.force_reply("/healthz", 503, R"({"error":"starting"})", c.unhealthy_replies);
      testing::internal::CaptureStderr();
      auto viewer = start_rdv_worker(view_dir.path(), "Viewer", {}, FirstAnswer::Background);
      ASSERT_TRUE(viewer.ok()) << viewer.error();
      // A code that is not the host's: the service's answer shows that the
      // request was signed by a registered device.
      RemoteConnect connect{*viewer, std::make_shared<HostSessions>()};
      auto r = connect_remote(connect, host_id, "AAA-AAA", SecretKind::OneTimeCode);
      testing::internal::GetCapturedStderr();
      ASSERT_FALSE(r.ok());
      // Or, once an attempt met the starting service, what it answered.
      EXPECT_TRUE(r.error() == kCodeMismatchText || r.error() == kNotRegisteredText ||
                  r.error() == "rendezvous error 503: starting")
          << r.error();
    }
  }
  ::unsetenv("TR_RDV");
}

// Before this device has ever registered, a connect and Home's identity say
// what the last attempt met, in the words they use once it has registered:
// nothing listens at the address, its name does not resolve, something else
// (a portal's page) answers, or the service takes the call and says nothing.
TEST(ConnectBeforeRegistration, SaysWhatTheLastAttemptMetAsOnceRegistered) {
  const auto closed_port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    return ntohs(a.sin_port);
  };
  tr::test::RdvTestService portal;
  ASSERT_TRUE(portal.start());
  portal.force_reply("/v1/register", 200, "<!DOCTYPE html><html><body>Sign in to the guest network</body></html>",
                     1000);
  testsupport::SilentListener silent;
  struct Case {
    const char* name;
    std::string address;
    std::string_view words;
  };
  const Case cases[] = {
      {"nothing listens there", "http://127.0.0.1:" + std::to_string(closed_port()), rdv_client::kServiceRefusedText},
      {"its name does not resolve", "https://rdv.invalid", rdv_client::kServiceNotFoundText},
      {"a portal's page answers", portal.base_url(), rdv_client::kServiceNotItsAnswerText},
      {"it takes the call and says nothing", silent.http_url(), rdv_client::kServiceNoAnswerText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ::setenv("TR_RDV", c.address.c_str(), 1);
    testing::internal::CaptureStderr();
    auto viewer = start_rdv_worker(dir.path(), "Viewer", {}, FirstAnswer::Background);
    ::unsetenv("TR_RDV");
    ASSERT_TRUE(viewer.ok()) << viewer.error();
    // The first attempt's outcome: a failure, and attempts go on.
    EXPECT_FALSE((*viewer)->await_registration(std::chrono::steady_clock::now() + 60s));
    RemoteConnect connect{*viewer, std::make_shared<HostSessions>()};
    auto r = connect_remote(connect, "123456789", "AAA-AAA", SecretKind::OneTimeCode);
    auto id = rdv_fetch_code(**viewer, "Viewer", false);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(std::string(c.words) + std::string(rdv_client::kDetailsMark))) << r.error();
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(id.error().starts_with(std::string(c.words) + std::string(rdv_client::kDetailsMark))) << id.error();
    EXPECT_FALSE((*viewer)->registered());
  }
}

// Waiting for the registration ends with the connect: one cancelled while the
// service is silent says so at once.
TEST(ConnectBeforeRegistration, ACancelledConnectStopsWaiting) {
  testsupport::SilentListener silent;
  test::TempDir view_dir;
  ::setenv("TR_RDV", silent.http_url().c_str(), 1);
  auto viewer = start_rdv_worker(view_dir.path(), "Viewer", {}, FirstAnswer::Background);
  ::unsetenv("TR_RDV");
  ASSERT_TRUE(viewer.ok()) << viewer.error();
  ASSERT_TRUE(silent.accept_one(10s)) << "the health check never came";
  auto keep_going = std::make_shared<std::atomic<bool>>(true);
  RemoteConnect connect{*viewer, std::make_shared<HostSessions>()};
  connect.keep_going = keep_going;
  std::string error;
  std::thread connecting([&] {
    auto r = connect_remote(connect, "123456789", "AAA-AAA", SecretKind::OneTimeCode);
    if (!r.ok()) error = r.error();
  });
  keep_going->store(false);
  connecting.join();
  EXPECT_EQ(error, link::kLinkCancelledText);
  EXPECT_FALSE((*viewer)->registered());
}

}  // namespace
}  // namespace tr::engine
