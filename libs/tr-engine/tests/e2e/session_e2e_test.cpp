// Two engines in two processes, a host and a viewer, meeting through the
// rendezvous stand-in: on loopback (with a relay), and in two network
// namespaces joined by two links (needs root).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tr/base/clock.hpp"
#include "tr/base/file.hpp"
#include "tr/engine/connect.hpp"
#include "tr/link/refusal.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/netlab.hpp"
#include "tr/testsupport/sound_bench.hpp"
#include "tr/testsupport/udp_fixtures.hpp"
#include "tr/testsupport/xvfb.hpp"
#include "tr_engine_test_util.hpp"
// Xlib's macros (Status, None, Bool) clash with the headers above; it comes last.
#include <X11/Xlib.h>

namespace tr::engine {
namespace {

using namespace std::chrono_literals;

const std::string kNode = std::string(TR_BINARY_DIR) + "/tests/support/tr-engine-node/tr-engine-node";

using Child = testsupport::ChildProcess;

std::vector<std::string> in_namespace(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

struct Host {
  std::unique_ptr<Child> process;
  std::string id;
  std::string code;
  // Why there is no id: how long the wait took and what the host printed.
  std::string no_id;
};

Host start_host(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Host h;
  const auto start = std::chrono::steady_clock::now();
  h.process = std::make_unique<Child>(argv, env);
  h.id = h.process->line_starting("id ").value_or("");
  if (h.id.empty()) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    h.no_id = "no id after " + std::to_string(waited.count()) + " s; the host printed:\n" + h.process->transcript();
  }
  h.code = h.process->line_starting("code ").value_or("");
  return h;
}

// ---------------------------------------------------------------------------
// Both processes on loopback, with a relay

class SessionLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kNode)) << kNode;
    ASSERT_TRUE(service_.start());
    service_.set_relay({relay_.address()});
  }
  std::vector<std::string> node(const test::TempDir& dir, std::vector<std::string> rest) {
    std::vector<std::string> argv = {kNode, dir.path().string(), service_.base_url()};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }

  // A host node and a viewer node in a live session, the viewer's pointer
  // moves (one every 100 ms) reaching the host's sink. `session` is empty,
  // and `why_not` says why, when it did not come up.
  struct Live {
    Host host;
    std::unique_ptr<Child> viewer;
    std::string session;
    std::string why_not;
  };
  Live live_session(const test::TempDir& hdir, const test::TempDir& vdir) {
    Live l;
    l.host = start_host(node(hdir, {"host"}), env_);
    if (l.host.id.empty()) {
      l.why_not = l.host.no_id;
      return l;
    }
    l.viewer = std::make_unique<Child>(node(vdir, {"view", l.host.id, l.host.code, "1000000", "90"}), env_);
    auto session = l.viewer->line_starting("live ");
    if (!session) {
      l.why_not = "the viewer did not connect: " + l.viewer->transcript();
    } else if (l.host.process->line_starting("live ") != session) {
      l.why_not = "the host runs another session: " + l.host.process->transcript();
    } else if (!l.host.process->line_starting("inputs " + *session, 60s)) {
      l.why_not = "the viewer's input did not reach the host: " + l.host.process->transcript();
    } else {
      l.session = *session;
    }
    return l;
  }

  tr::test::RdvTestService service_;
  testsupport::UdpRelay relay_;
  test::TempDir host_dir_;
  test::TempDir view_dir_;
  const std::vector<std::string> env_ = {"TR_LINK_LOOPBACK=1"};
};

TEST_F(SessionLoopback, ViewerSeesFramesHostGetsInputAndBothEnd) {
  Host host = start_host(node(host_dir_, {"host"}), env_);
  ASSERT_FALSE(host.id.empty()) << host.no_id;
  Child viewer(
      node(view_dir_, {"view", host.id.substr(0, 3) + " " + host.id.substr(3), "  " + host.code + " \n", "60"}), env_);
  auto session = viewer.line_starting("live ");
  ASSERT_TRUE(session) << "the viewer did not connect";
  EXPECT_EQ(host.process->line_starting("live "), session);
  EXPECT_EQ(viewer.line_starting("frames ", 180s), "60");
  // The host's test pattern moves everywhere, at 60 pictures a second, coded 4:2:0.
  const auto picture = viewer.line_starting("picture ");
  ASSERT_TRUE(picture);
  float moving = 0, refresh = 0;
  char chroma[8] = {};
  ASSERT_EQ(std::sscanf(picture->c_str(), "%f %f %7s", &moving, &refresh, chroma), 3) << *picture;
  EXPECT_GT(moving, 0.25f) << *picture;
  EXPECT_EQ(refresh, 60.0f);
  EXPECT_STREQ(chroma, "c420");
  EXPECT_TRUE(host.process->line_starting("inputs " + *session));
  EXPECT_TRUE(viewer.line_starting("ended"));
  // A host that does not record the session does not say it does.
  const std::string said = viewer.transcript();
  EXPECT_NE(said.find("state-live " + *session + "\n"), std::string::npos) << said;
  // The host hears of the end and lets the session go.
  EXPECT_EQ(host.process->line_starting("ended ", 120s), session);
}

// The viewer's End reaches the host at once: the host does not wait for the
// viewer's silence (8 s) and its next long poll to let the session go.
TEST_F(SessionLoopback, ViewerEndReachesTheHostAtOnce) {
  Host host = start_host(node(host_dir_, {"host"}), env_);
  ASSERT_FALSE(host.id.empty()) << host.no_id;
  Child viewer(node(view_dir_, {"view", host.id, host.code, "30"}), env_);
  auto session = viewer.line_starting("live ");
  ASSERT_TRUE(session) << "the viewer did not connect";
  EXPECT_EQ(host.process->line_starting("live "), session);
  ASSERT_TRUE(viewer.line_starting("ending", 180s));
  const auto ending = std::chrono::steady_clock::now();
  EXPECT_EQ(host.process->line_starting("ended ", 30s), session);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ending);
  RecordProperty("host_saw_end_ms", static_cast<int>(took.count()));
  // About a second: the reaper's period, the host node's own 200 ms look at
  // its sessions and joining the session's threads, on a loaded machine.
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(viewer.line_starting("ended"));
}

// A session whose link goes quiet (here the host's program is stopped, as a
// computer swamped or gone from its network would be) is said lost on both
// sides: the viewer after its 8 s of silence, and the host, once it runs
// again, from the viewer's word or its own silence. Neither says the other
// person ended it.
TEST_F(SessionLoopback, AQuietLinkIsSaidLostOnBothSides) {
  Live live = live_session(host_dir_, view_dir_);
  ASSERT_FALSE(live.session.empty()) << live.why_not;
  Child& viewer = *live.viewer;
  Child& host = *live.host.process;

  ::kill(host.pid(), SIGSTOP);
  EXPECT_EQ(viewer.line_starting("state-ended " + live.session + " ", 60s),
            "The connection to the other computer was lost.")
      << viewer.transcript();
  ::kill(host.pid(), SIGCONT);
  EXPECT_EQ(host.line_starting("state-ended " + live.session + " ", 60s), "The connection to the viewer was lost.")
      << host.transcript();
  EXPECT_TRUE(viewer.line_starting("ended", 30s)) << viewer.transcript();
}

// The person at the host ends a session, by its End or by switching hosting
// off: the viewer says that person ended it, and the viewer's input reaches
// the host no more. A host program that just stops keeps the older text.
TEST_F(SessionLoopback, TheHostsPersonEndsTheSession) {
  struct Case {
    const char* name;
    const char* how;  // a line for the host node; empty: its stdin closes (the program stops)
    std::string reason;
  };
  const Case cases[] = {
      {"End on the host's card", "end", "The person at the other computer ended the session."},
      {"hosting switched off", "hosting-off", "The person at the other computer ended the session."},
      {"the host program stops", "", "The remote computer ended the session."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir hdir, vdir;
    Live live = live_session(hdir, vdir);
    ASSERT_FALSE(live.session.empty()) << live.why_not;
    Host& host = live.host;
    Child& viewer = *live.viewer;
    const auto session = std::optional<std::string>(live.session);

    const std::string how = c.how;
    if (how == "end") {
      ASSERT_TRUE(host.process->write_line("end " + *session));
      EXPECT_EQ(host.process->line_starting("end-done ", 30s), session);
    } else if (how == "hosting-off") {
      ASSERT_TRUE(host.process->write_line(how));
      EXPECT_EQ(host.process->line_starting("hosting-off", 30s), "");
    } else {
      host.process->close_stdin();
    }
    if (!how.empty()) {
      EXPECT_EQ(host.process->line_starting("ended ", 60s), session);
    }
    EXPECT_EQ(viewer.line_starting("state-ended " + *session + " ", 30s), c.reason) << viewer.transcript();
    if (!how.empty()) {
      // The viewer goes on moving its pointer for a second after the end.
      ASSERT_TRUE(host.process->write_line("count " + *session));
      const auto at_end = host.process->line_starting("count " + *session + " ", 60s);
      ASSERT_TRUE(at_end);
      EXPECT_NE(*at_end, "0");
      std::this_thread::sleep_for(1500ms);
      ASSERT_TRUE(host.process->write_line("count " + *session));
      EXPECT_EQ(host.process->line_starting("count " + *session + " ", 60s), at_end)
          << "input reached the host after the session ended";
    }
    EXPECT_TRUE(viewer.line_starting("ended", 30s)) << viewer.transcript();
  }
}

// The viewer's pointer moves reach the host's X display through XTest: the
// viewer sends (x, x / 2) for x = 0, 7, 14, ... of 65535, which on a 640×480
// screen is the top-left corner, far from where Xvfb starts the pointer.
TEST_F(SessionLoopback, ViewerMovesTheHostsXPointer) {
  auto xvfb = testsupport::Xvfb::start(640, 480);
  ASSERT_NE(xvfb, nullptr);
  Display* display = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(display, nullptr);
  auto pointer = [display] {
    Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return std::make_pair(rx, ry);
  };
  const auto start = pointer();
  ASSERT_GT(start.first, 100);

  std::vector<std::string> host_env = env_;
  host_env.push_back("TR_NODE_INPUT=xtest");
  host_env.push_back("DISPLAY=" + xvfb->display());
  Host host = start_host(node(host_dir_, {"host"}), host_env);
  ASSERT_FALSE(host.id.empty()) << host.no_id;
  Child viewer(node(view_dir_, {"view", host.id, host.code, "100000", "60"}), env_);
  ASSERT_TRUE(viewer.line_starting("live ")) << "the viewer did not connect";

  std::pair<int, int> at = start;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(at.first < 20 && at.second < 10) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    at = pointer();
  }
  EXPECT_LT(at.first, 20);
  EXPECT_LT(at.second, 10);
  ::kill(viewer.pid(), SIGKILL);  // it would wait for frames it was never meant to count
  XCloseDisplay(display);
}

// The session's sound between two engines, each with its own sound daemon:
// the host sends what its sink plays, the viewer plays it into its own sink
// at the session's volume, as the program does.
TEST_F(SessionLoopback, TheViewerPlaysTheHostsSoundAtItsLevelWithVolumeAndMute) {
  if (!testsupport::PulseDaemon::installed()) GTEST_SKIP() << "pulseaudio is not installed";
  std::string why;
  auto bench = testsupport::SoundBench::start(&why);
  ASSERT_NE(bench, nullptr) << why;
  // The host shows a small, still screen: the sound, not the picture, is
  // what this test needs the machine's time for.
  auto xvfb = testsupport::Xvfb::start(320, 240);
  ASSERT_NE(xvfb, nullptr);
  std::vector<std::string> host_env = env_;
  host_env.push_back("DISPLAY=" + xvfb->display());
  host_env.push_back("PULSE_SERVER=" + bench->host_daemon().server());
  std::vector<std::string> view_env = env_;
  view_env.push_back("PULSE_SERVER=" + bench->viewer_daemon().server());
  view_env.push_back("TR_NODE_AUDIO=1");
  Host host = start_host(node(host_dir_, {"host", "--screen"}), host_env);
  ASSERT_FALSE(host.id.empty()) << host.no_id;
  Child viewer(node(view_dir_, {"view", host.id, host.code, "1000000", "60"}), view_env);
  ASSERT_TRUE(viewer.line_starting("live ")) << "the viewer did not connect";
  ASSERT_EQ(viewer.line_starting("audio "), "on") << viewer.transcript();
  ASSERT_TRUE(bench->play(&why)) << why;
  const std::uint64_t start_us = base::uptime_us();
  const auto command = [&](const std::string& line) {
    ASSERT_TRUE(viewer.write_line(line));
    ASSERT_TRUE(viewer.line_starting("ok " + line, 60s)) << viewer.transcript();
  };

  // Each phase is judged on its own span, after the sound's way through
  // both sinks and the jitter buffer has settled. A loaded machine may
  // starve a sound daemon for a moment: a phase is heard for up to five
  // spans, until one in which at most one frame in twenty broke up, and is
  // judged on the steadiest. A stream that breaks up all along does so in
  // every span.
  const testsupport::Heard& at_host = bench->at_host();
  const testsupport::Heard& at_viewer = bench->at_viewer();
  const auto broken_in = [&](std::uint64_t from, std::uint64_t to) {
    return at_viewer.dips(from, to, at_viewer.level_db(from, to), 6.0);
  };
  const auto steadiest = [&](std::uint64_t from, std::chrono::milliseconds span) {
    std::pair<std::uint64_t, std::uint64_t> best{from, from};
    std::size_t best_broken = SIZE_MAX;
    for (int i = 0; i < 5; ++i) {
      const std::uint64_t to = bench->listen(span);
      const std::size_t broken = broken_in(from, to);
      if (broken < best_broken) {
        best = {from, to};
        best_broken = broken;
      }
      if (broken * 20 <= at_viewer.frames(from, to)) break;
      from = to;
    }
    return best;
  };
  constexpr auto kSettle = 500ms;
  ASSERT_TRUE(bench->wait_for_tone(20s)) << "the tone never played steadily on both sinks";
  const auto [t0, t1] = steadiest(bench->listen(kSettle), 2000ms);
  command("volume 0.5");
  const auto [h0, h1] = steadiest(bench->listen(kSettle), 1000ms);
  command("mute");
  const std::uint64_t m0 = bench->listen(kSettle);
  const std::uint64_t m1 = bench->listen(500ms);
  viewer.close_stdin();
  EXPECT_TRUE(viewer.line_starting("ended"));

  // The delay is printed, not judged: how long it takes is for a benchmark.
  const auto [delay_ms, clicks] = bench->delay_ms();
  const double host_db = at_host.level_db(t0, t1);
  const double full_db = at_viewer.level_db(t0, t1);
  const double half_db = at_viewer.level_db(h0, h1);
  const double muted_db = at_viewer.loudest_db(m0, m1);
  const std::size_t full_frames = at_viewer.frames(t0, t1);
  const std::size_t broken = broken_in(t0, t1);
  std::printf(
      "session sound: host %.2f dBFS, viewer %.2f dBFS (%zu of %zu frames 6 dB under, heard from %.1f s), at "
      "volume 0.5 %.2f dBFS (heard from %.1f s), muted (loudest frame) %.1f dBFS; end-to-end delay %.1f ms "
      "(median of %zu clicks; goal 150 ms)\n",
      host_db, full_db, broken, full_frames, static_cast<double>(t0 - start_us) / 1e6, half_db,
      static_cast<double>(h0 - start_us) / 1e6, muted_db, delay_ms, clicks);

  EXPECT_GT(host_db, -20.0) << "the host's sink carries the tone";
  EXPECT_NEAR(full_db, host_db, 1.0) << "the viewer plays the host's sound at its level";
  // A loaded machine may starve a sound daemon for a moment; a stream that
  // breaks up frame after frame shows here.
  EXPECT_LE(broken * 4, full_frames) << "the sound plays unbroken";
  EXPECT_NEAR(half_db - full_db, -6.02, 1.0) << "volume 0.5";
  EXPECT_LT(muted_db, -60.0) << "mute silences it";
  EXPECT_GE(clicks, 3u) << "the tone's clicks reach the viewer's sink";
}

TEST_F(SessionLoopback, FailedConnectsShowTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> host_env;
    bool wrong_code;
    bool host_frozen;
    std::string expected;
    bool host_stopped = false;  // the host's program quit before the connect
    bool no_relay = false;      // the service offers no relay
  };
  const Case cases[] = {
      {"wrong code", {}, true, false, std::string(kCodeMismatchText)},
      {"refused by the gate",
       {"TR_NODE_GATE=refuse:incoming_off"},
       false,
       false,
       link::refusal_message("incoming_off")},
      {"declined by the local user", {"TR_NODE_GATE=ask-decline"}, false, false, link::refusal_message("declined")},
      {"host unreachable",
       {},
       false,
       true,
       "No answer from the other device through the relay. It may have gone offline."},
      // Announced, then silent: no firewall is blamed for a host that stopped.
      {"host unreachable without a relay", {}, false, true, std::string(link::kPeerStoppedAnsweringText), false, true},
      {"host program stopped", {}, false, false, std::string(kPeerOfflineText), true},
  };
  for (const auto& c : cases) {
    service_.set_relay(c.no_relay ? std::vector<std::string>{} : std::vector<std::string>{relay_.address()});
    test::TempDir hdir, vdir;
    std::vector<std::string> henv = env_;
    henv.insert(henv.end(), c.host_env.begin(), c.host_env.end());
    Host host = start_host(node(hdir, {"host"}), henv);
    ASSERT_FALSE(host.id.empty()) << c.name << ": " << host.no_id;
    if (c.host_frozen || c.host_stopped) {
      // Once it has announced its addresses: a host that never did reads as offline.
      const std::uint64_t id = std::stoull(host.id);
      for (int i = 0; i < 1000 && service_.candidates_of(id).empty(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_FALSE(service_.candidates_of(id).empty()) << c.name << ": the host never announced itself";
    }
    if (c.host_frozen) ::kill(host.process->pid(), SIGSTOP);
    if (c.host_stopped) {
      host.process->close_stdin();
      // Its output closes as it exits, after hosting has stopped.
      EXPECT_FALSE(host.process->line_starting("\x01", 30s));
      ASSERT_NE(host.process->transcript().find("(output closed)"), std::string::npos) << c.name;
    }
    const std::string code = c.wrong_code ? (host.code == "AAA-AAA" ? "BBB-BBB" : "AAA-AAA") : host.code;
    const auto t0 = std::chrono::steady_clock::now();
    Child viewer(node(vdir, {"view", host.id, code, "1"}), env_);
    EXPECT_EQ(viewer.line_starting("error ", 90s), c.expected) << c.name;
    // The service's answer already said no one is there: no 10 s knock.
    if (c.host_stopped) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << c.name;
    }
  }
}

// Another process holds the access log's lock (as a stopped program in the
// middle of an append would): the viewer is answered within its first
// offer's wait all the same. A session starts only once its admission is on
// disk: while the lock stays held the viewer is told in words that the host
// cannot record it; let go within the host's wait, the session goes live.
// Either way both entries reach the log, in order, once the lock is free.
TEST_F(SessionLoopback, AHeldAccessLogHoldsNoViewerUp) {
  struct Case {
    const char* name;
    const char* holder;  // what the holding process runs once it has the lock
    std::optional<std::string> refusal;
    std::string outcome;
  };
  const Case cases[] = {
      {"held throughout the connect", "echo held; exec cat", link::refusal_message(link::kRefusalNotRecorded),
       "Admitted { outcome: Refused, code: not_recorded }"},
      {"let go after 1 s", "echo held; sleep 1", std::nullopt, "Admitted { outcome: Live }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir hdir, vdir;
    std::vector<std::string> henv = env_;
    henv.push_back("TR_NODE_GATE=policy");
    Host host = start_host(node(hdir, {"host"}), henv);
    ASSERT_FALSE(host.id.empty()) << host.no_id;
    // Made as hosting starts, after the host has said its id.
    const auto log = hdir.path() / "config" / "access.log";
    for (int i = 0; i < 3000 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(log)) << host.process->transcript();
    auto holder = std::make_unique<Child>(std::vector<std::string>{"flock", log.string(), "sh", "-c", c.holder},
                                          std::vector<std::string>{});
    ASSERT_TRUE(holder->line_starting("held"));
    const auto asked_before = service_.request_count("/v1/connect");
    Child viewer(node(vdir, {"view", host.id, host.code, "1"}), env_);
    if (c.refusal) {
      EXPECT_EQ(viewer.line_starting("error ", 90s), *c.refusal) << viewer.transcript();
    } else {
      const auto session = viewer.line_starting("live ");
      ASSERT_TRUE(session) << viewer.transcript();
      EXPECT_TRUE(viewer.line_starting("ended"));
    }
    EXPECT_EQ(service_.request_count("/v1/connect"), asked_before + 1) << "the viewer asked for a second offer";
    holder.reset();  // lets go now if it still holds the lock
    // Written by the host's writer once the lock is free: the admission, then what became of it.
    std::string text;
    for (int i = 0; i < 3000; ++i) {
      text = base::read_file(log).value_or("");
      if (text.find(c.outcome) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    const auto accepted = text.find("\"decision\":\"Accept { reason: OneTimeCode }\"");
    const auto outcome = text.find("\"decision\":\"" + c.outcome + "\"");
    ASSERT_NE(accepted, std::string::npos) << text;
    ASSERT_NE(outcome, std::string::npos) << text;
    EXPECT_LT(accepted, outcome) << text;
  }
}

// ---------------------------------------------------------------------------
// Two namespaces joined by two links

// Forwards TCP connections accepted inside a namespace to a port on this
// process's own loopback, so processes in the namespace reach the service.
class TcpBridge {
 public:
  TcpBridge(const testsupport::NetLab& lab, const std::string& ns, std::uint16_t target) : target_(target) {
    lab.run_in(ns, [&] {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::listen(listener_, 16);
      socklen_t len = sizeof a;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    });
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~TcpBridge() {
    stop_ = true;
    accept_thread_.join();
    for (auto& t : pumps_) t.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int inner = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (inner < 0) continue;
      const int outer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = testsupport::make_addr("127.0.0.1", target_);
      if (::connect(outer, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(inner);
        ::close(outer);
        continue;
      }
      pumps_.emplace_back([this, inner, outer] { pump(inner, outer); });
    }
  }
  void pump(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) closed = true;
      }
      if (closed) break;
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> pumps_;
};

// A host in one namespace and a viewer in the other, each reaching the
// rendezvous stand-in through its own bridge.
class SessionNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testsupport::NetLab::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(std::filesystem::exists(kNode)) << kNode;
    auto lab = testsupport::NetLab::create(2);
    ASSERT_TRUE(lab.ok()) << lab.error();
    lab_ = std::move(*lab);
    ASSERT_TRUE(service_.start());
    bridge_a_ = std::make_unique<TcpBridge>(*lab_, lab_->ns_a(), service_.port());
    bridge_b_ = std::make_unique<TcpBridge>(*lab_, lab_->ns_b(), service_.port());
    host_ =
        start_host(in_namespace(lab_->ns_a(), {kNode, host_dir_.path().string(), url(bridge_a_->port()), "host"}), {});
    ASSERT_FALSE(host_.id.empty()) << host_.no_id;
  }
  void TearDown() override {
    // The processes go before the bridges and the namespaces they run in.
    viewer_.reset();
    host_.process.reset();
    bridge_a_.reset();
    bridge_b_.reset();
  }
  static std::string url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

  // Starts the viewer for `frames` frames; returns the session id it printed.
  std::optional<std::string> connect_viewer(int frames) {
    viewer_ = std::make_unique<Child>(
        in_namespace(lab_->ns_b(), {kNode, view_dir_.path().string(), url(bridge_b_->port()), "view", host_.id,
                                    host_.code, std::to_string(frames), std::to_string(kViewerWait.count())}),
        std::vector<std::string>{});
    return viewer_->line_starting("live ");
  }

  // The viewer gives up counting after this; the test waits a little longer.
  static constexpr std::chrono::seconds kViewerWait{150};
  static constexpr std::chrono::seconds kTestWait{180};

  std::unique_ptr<testsupport::NetLab> lab_;
  tr::test::RdvTestService service_;
  std::unique_ptr<TcpBridge> bridge_a_;
  std::unique_ptr<TcpBridge> bridge_b_;
  test::TempDir host_dir_, view_dir_;
  Host host_;
  std::unique_ptr<Child> viewer_;
};

TEST_F(SessionNamespaces, SessionSurvivesLosingOneOfTwoPaths) {
  auto session = connect_viewer(450);
  ASSERT_TRUE(session);
  EXPECT_EQ(host_.process->line_starting("live "), session);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(lab_->set_link_up(1, false).ok());
  // Most of the 450 frames arrive after the path went down.
  EXPECT_EQ(viewer_->line_starting("frames ", kTestWait), "450");
  EXPECT_TRUE(viewer_->line_starting("ended"));
  (void)lab_->set_link_up(1, true);
}

TEST_F(SessionNamespaces, LostFragmentsComeBackWhenTheViewerAsks) {
  auto session = connect_viewer(1800);
  ASSERT_TRUE(session) << "the viewer did not connect";
  // Each time one datagram in four starts going missing on the way into the
  // viewer, the sender's repair shards lag behind the loss for a while and
  // the viewer has to ask for fragments again; the pauses let the sender's
  // loss estimate fall back in between.
  constexpr int kLossBursts = 4;
  for (int i = 0; i < kLossBursts; ++i) {
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(lab_->set_loss(lab_->ns_b(), 25).ok());
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(lab_->set_loss(lab_->ns_b(), 0).ok());
  }
  const auto frames = viewer_->line_starting("frames ", kTestWait);
  ASSERT_TRUE(frames);
  EXPECT_GE(std::stoull(*frames), 300u) << "the session did not keep up under loss";
  const auto repairs = viewer_->line_starting("repairs ");
  ASSERT_TRUE(repairs);
  RecordProperty("repairs", *repairs);
  const std::uint64_t repaired = std::stoull(*repairs);
  const std::uint64_t nacked = std::stoull(repairs->substr(repairs->find("nacked ") + 7));
  EXPECT_GT(nacked, 0u) << *repairs;
  EXPECT_GT(repaired, 0u) << "retransmissions never reached the viewer: " << *repairs;
}

}  // namespace
}  // namespace tr::engine
