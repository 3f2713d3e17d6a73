// The host's video sender and the viewer's receive loop, each in its own
// network namespace, over sealed links through a 20 ms delay proxy: random
// loss on the viewer's side, or a rate cap on the host's. Every delivered
// frame is checked byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media_loss_util.hpp"
#include "tr/link/link.hpp"
#include "tr/link/link_testing.hpp"
#include "tr/testsupport/netlab.hpp"
#include "tr/testsupport/udp_fixtures.hpp"

namespace tr::media {
namespace {

using testsupport::NetLab;

constexpr int kAddedDelayMs = 20;
constexpr int kSocketBufferBytes = 4 << 20;
// The window a frame has before the viewer gives it up, plus the path: a
// frame delivered later than this was late for the screen.
constexpr std::uint64_t kOnTimeUs = 250'000;

// ---------------------------------------------------------------------------
// The synthetic frames themselves: a changed frame must never pass.

TEST(SyntheticFrames, CheckCatchesEveryKindOfDamage) {
  const test::SyntheticFrameInfo info{41, 123'456, true};
  const base::Bytes good = test::make_synthetic_frame(info, 5'000);
  struct Case {
    const char* name;
    base::Bytes bytes;
    bool passes;
  };
  base::Bytes flipped = good;
  flipped[3'000] ^= 0x01;
  base::Bytes cut(good.begin(), good.end() - 1);
  base::Bytes other_index = test::make_synthetic_frame({42, 123'456, true}, 5'000);
  std::memcpy(other_index.data() + 24, good.data() + 24, good.size() - 24);
  base::Bytes header_only(good.begin(), good.begin() + test::kSyntheticHeaderSize);
  const Case cases[] = {
      {"intact frame", good, true},
      {"one flipped bit in the body", flipped, false},
      {"last byte missing", cut, false},
      {"body of another frame", other_index, false},
      {"shorter than the header", base::Bytes(10, 0), false},
      {"header alone", header_only, false},
  };
  for (const auto& c : cases) {
    const auto checked = test::check_synthetic_frame(c.bytes);
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    if (checked && c.passes) {
      EXPECT_EQ(checked->index, info.index) << c.name;
      EXPECT_EQ(checked->capture_us, info.capture_us) << c.name;
      EXPECT_TRUE(checked->keyframe) << c.name;
    }
  }
}

TEST(SyntheticFrames, SizesFollowTheBitRateBelowTheNominalSizes) {
  const test::FrameSizes nominal{30'000, 300'000};
  struct Case {
    const char* name;
    std::uint32_t bitrate;
    bool scaled;
  };
  const Case cases[] = {
      {"ample rate keeps the nominal sizes", 30'000'000, false},
      {"8 Mbit/s scales both down", 8'000'000, true},
      {"2 Mbit/s scales both down", 2'000'000, true},
  };
  for (const auto& c : cases) {
    const auto s = test::frame_sizes_for(c.bitrate, nominal, 60, 120);
    if (!c.scaled) {
      EXPECT_EQ(s.delta, nominal.delta) << c.name;
      EXPECT_EQ(s.keyframe, nominal.keyframe) << c.name;
      continue;
    }
    EXPECT_LT(s.delta, nominal.delta) << c.name;
    // One keyframe interval of frames fits the rate.
    const double bits = 8.0 * static_cast<double>(s.keyframe + 119 * s.delta);
    EXPECT_LE(bits / 2.0, c.bitrate * 1.01) << c.name;
    EXPECT_NEAR(static_cast<double>(s.keyframe) / static_cast<double>(s.delta), 10.0, 0.1) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Sessions between two namespaces

struct Bound {
  link::Fd fd;
  std::uint16_t port = 0;
};

// A UDP socket bound to `ip` port 0 in the calling thread's namespace.
base::Result<Bound, std::string> bind_udp(const std::string& ip) {
  link::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Err{std::string("socket: ") + std::strerror(errno)};
  // A keyframe leaves in one paced burst; the default buffer would add loss
  // of its own to what the test sets.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  sockaddr_in a = testsupport::make_addr(ip, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return base::Err{std::string("bind: ") + std::strerror(errno)};
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return base::Err{std::string("getsockname: ") + std::strerror(errno)};
  return Bound{std::move(fd), ntohs(a.sin_port)};
}

link::SocketAddr at(const std::string& ip, std::uint16_t port) {
  return *link::SocketAddr::parse(ip + ":" + std::to_string(port));
}

struct Scenario {
  const char* name;
  int loss_percent;   // dropped on arrival in the viewer's namespace
  int rate_cap_kbit;  // on what the host's namespace sends; 0: none
  // When the cap comes into force: 0 before the first frame, else this long
  // into the session.
  std::uint64_t cap_after_ms;
  std::uint64_t duration_ms;
  double min_delivered;  // share of the frames the sender sent
  // Some frame loses more than its repair packets make up for, so the viewer
  // must ask for fragments again. At random loss alone that is chance (the
  // repair rate follows the loss it sees: at 5% the repair packets covered
  // every frame in about one run in five), so these runs also lose a run of
  // datagrams midway, more than any frame's repair packets.
  bool expect_retransmission_repairs;
  // Capped from the start: the median delay stays below this, and from 2 s on
  // the host sends under the cap.
  std::uint64_t max_median_delay_us = 1'000'000;
  bool sends_under_cap_after_2s = false;
};

// Datagrams lost one after another in a run that expects retransmissions: a
// frame at these rates is about 20 of them, its repair packets a few more.
constexpr std::uint32_t kLossRun = 24;

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The host's link and the proxy live in namespace A, the viewer's link in B;
// both links talk only to the proxy, which delays each direction by 20 ms and
// forwards across the veth pair.
class MediaLoss : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (auto why = NetLab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    auto made = NetLab::create(1);
    ASSERT_TRUE(made) << made.error();
    lab = std::move(*made);

    base::Result<Bound, std::string> viewer_socket = base::Err{std::string("not made")};
    lab->run_in(lab->ns_b(), [&] { viewer_socket = bind_udp(NetLab::addr_b(1)); });
    ASSERT_TRUE(viewer_socket) << viewer_socket.error();

    base::Result<Bound, std::string> host_socket = base::Err{std::string("not made")};
    lab->run_in(lab->ns_a(), [&] {
      host_socket = bind_udp(NetLab::addr_a(1));
      proxy = std::make_unique<testsupport::ImpairProxy>(
          testsupport::make_addr(NetLab::addr_b(1), viewer_socket->port),
          testsupport::Impairment{.drop_percent = 0, .delay_ms = kAddedDelayMs, .jitter_ms = 0}, NetLab::addr_a(1));
    });
    ASSERT_TRUE(host_socket) << host_socket.error();
    const link::SocketAddr proxy_addr = at(NetLab::addr_a(1), proxy->port());

    const auto keys = link::loopback_test_keys();
    auto host_link = link::start_link_thread(link::LinkStart{
        .socket = std::move(host_socket->fd), .remote = proxy_addr, .role = transport::kRoleHost, .keys = keys});
    ASSERT_TRUE(host_link) << host_link.error();
    host = std::move(*host_link);
    auto viewer_link = link::start_link_thread(link::LinkStart{.socket = std::move(viewer_socket->fd),
                                                               .remote = proxy_addr,
                                                               .role = transport::kRoleController,
                                                               .keys = keys});
    ASSERT_TRUE(viewer_link) << viewer_link.error();
    viewer = std::move(*viewer_link);
  }

  void TearDown() override {
    // Links first (their threads stop and their sockets close), then the
    // proxy, then the namespaces.
    host.reset();
    viewer.reset();
    proxy.reset();
    lab.reset();
  }

  std::unique_ptr<NetLab> lab;
  std::unique_ptr<testsupport::ImpairProxy> proxy;
  link::LinkHandle host;
  link::LinkHandle viewer;
};

std::uint32_t median_of_later_half(std::vector<std::uint32_t> samples) {
  if (samples.empty()) return 0;
  std::vector<std::uint32_t> later(samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
  std::nth_element(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(later.size() / 2), later.end());
  return later[later.size() / 2];
}

TEST_P(MediaLoss, FramesArriveWholeAndInOrder) {
  const Scenario& s = GetParam();
  if (s.loss_percent > 0) {
    ASSERT_TRUE(lab->set_loss(lab->ns_b(), s.loss_percent));
  }
  if (s.rate_cap_kbit > 0 && s.cap_after_ms == 0) {
    ASSERT_TRUE(lab->set_rate(lab->ns_a(), 1, s.rate_cap_kbit));
  }

  test::MediaRunConfig config;
  config.duration_ms = s.duration_ms;
  bool capped = true;
  if (s.rate_cap_kbit > 0 && s.cap_after_ms > 0) {
    config.midway_ms = s.cap_after_ms;
    config.midway = [&] { capped = lab->set_rate(lab->ns_a(), 1, s.rate_cap_kbit).ok(); };
  } else if (s.expect_retransmission_repairs) {
    config.midway_ms = s.duration_ms / 2;
    config.midway = [&] { proxy->drop_run(kLossRun); };
  }
  auto run = test::run_media(host, viewer, config);
  ASSERT_TRUE(run) << run.error();
  const auto& r = *run;
  const std::uint32_t settled_rate = median_of_later_half(r.published_rates);
  std::printf("[ %s ] %s settled_rate=%.2fMbit/s replays=%llu\n", s.name, r.summary(kOnTimeUs).c_str(),
              settled_rate / 1e6, static_cast<unsigned long long>(viewer->stats->replays.load()));

  ASSERT_TRUE(capped);
  EXPECT_FALSE(r.host_end_reason) << *r.host_end_reason;
  EXPECT_FALSE(r.viewer_end_reason) << *r.viewer_end_reason;
  ASSERT_GT(r.frames_sent, 0u);
  EXPECT_EQ(r.corrupt, 0u);
  EXPECT_EQ(r.misordered, 0u);
  EXPECT_GE(static_cast<double>(r.frames_delivered()), s.min_delivered * static_cast<double>(r.frames_sent));
  if (s.expect_retransmission_repairs) {
    EXPECT_GT(r.nacked_fragments(), 0u) << "the repair packets alone made up for every loss";
  }
  // A fragment the viewer asks for again is sent again, in time to be used.
  if (r.nacked_fragments() > 0) {
    EXPECT_GT(r.retransmissions_sent, 0u) << r.nacked_fragments() << " fragments asked for, none sent again";
    EXPECT_GT(r.retransmissions_received(), 0u) << "retransmissions sent but none was accepted by the viewer";
  }
  if (s.rate_cap_kbit > 0) {
    EXPECT_LE(settled_rate, static_cast<std::uint32_t>(s.rate_cap_kbit) * 1000u);
    EXPECT_LT(r.median_delay_us(), s.max_median_delay_us);
  }
  if (s.sends_under_cap_after_2s) {
    // Samples are 100 ms apart; what the host's link sent from 2 s to the end
    // of the run, sealed datagrams without their UDP and IP headers.
    constexpr std::size_t kFrom = 20;
    ASSERT_GT(r.host_bytes_sent.size(), kFrom + 10);
    const double bytes = static_cast<double>(r.host_bytes_sent.back() - r.host_bytes_sent[kFrom - 1]);
    const double seconds = static_cast<double>(r.host_bytes_sent.size() - kFrom) / 10.0;
    const double sent_bps = bytes * 8.0 / seconds;
    std::printf("[ %s ] sent after 2 s: %.2f Mbit/s\n", s.name, sent_bps / 1e6);
    EXPECT_LE(sent_bps, s.rate_cap_kbit * 1000.0);
  }
}

std::string scenario_name(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

// The balanced preset lets the sender climb to 15 Mbit/s, so the capped run
// has to find the cap by itself.
INSTANTIATE_TEST_SUITE_P(Impairments, MediaLoss,
                         ::testing::Values(Scenario{"NoLoss", 0, 0, 0, 8'000, 0.99, false},
                                           Scenario{"TwoPercentLoss", 2, 0, 0, 9'000, 0.99, false},
                                           Scenario{"FivePercentLoss", 5, 0, 0, 9'000, 0.95, true},
                                           Scenario{"TenMbitCapMidSession", 0, 10'000, 3'000, 10'000, 0.95, false}),
                         scenario_name);

// With the cap in force before the first frame, the first keyframe meets the
// bottleneck at once, before the delay trend has any history: a queue built
// then would stay level for the whole session and never show as a rising
// delay. The sender's budget lets out at most 50 ms ahead of its rate,
// answers the viewer's requests for the keyframe still on its way with that
// keyframe, and makes the encoder give way to what waits to be sent.
INSTANTIATE_TEST_SUITE_P(StartUnderCap, MediaLoss,
                         ::testing::Values(Scenario{"TenMbitCapFromStart", 0, 10'000, 0, 10'000, 0.98, false, 100'000,
                                                    true}),
                         scenario_name);

}  // namespace
}  // namespace tr::media
