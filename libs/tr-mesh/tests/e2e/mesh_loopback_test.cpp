// Two meshes on real loopback UDP sockets, joined by several paths that run
// through the test's own forwarding shim, which delays or drops per path.

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mesh_util.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"
#include "tr/mesh/mesh.hpp"

namespace tr::mesh {
namespace {

using tr::base::monotonic_us;

constexpr std::uint64_t kMs = 1'000;
constexpr std::uint64_t kSec = 1'000'000;

// Returns a non-blocking descriptor that the caller has to close, or -1 with nothing left open.
int bind_udp(const SocketAddr& addr) {
  const int fd = ::socket(addr.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (!addr.is_v4()) {
    // An IPv6 socket can carry IPv4 traffic through mapped addresses only with this option off,
    // and it has to be set before the bind.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  sockaddr_storage ss{};
  const socklen_t len = addr.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding to port 0 lets the kernel pick a port, so the real address has to be read back from the
// socket.
SocketAddr local_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return *SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

const SocketAddr kLoopback0 = SocketAddr::v4({127, 0, 0, 1}, 0);

// One relay-like forwarder per path: what A sends to the leg's A side leaves
// from its B side towards B, and the other way round, after the leg's delay,
// unless the leg drops it.
class Shim {
 public:
  struct Leg {
    int fd_a = -1, fd_b = -1;
    SocketAddr a_side, b_side;  // the addresses the meshes see
    // The test thread changes delay and drop rate while the shim thread reads them, hence the
    // atomics. They also make a leg impossible to copy or move, so the vector is built at its
    // final size.
    std::atomic<std::uint64_t> delay{0};
    std::atomic<std::uint32_t> drop_permille{0};
  };

  Shim(std::size_t legs, SocketAddr a, SocketAddr b) : a_(a), b_(b), legs_(legs) {
    for (Leg& l : legs_) {
      l.fd_a = bind_udp(kLoopback0);
      l.fd_b = bind_udp(kLoopback0);
      l.a_side = local_addr(l.fd_a);
      l.b_side = local_addr(l.fd_b);
    }
    // The thread starts in the constructor body, when all members exist, including those declared
    // after thread_, and the leg sockets and addresses are filled in. run() can therefore read
    // them without a lock.
    auto t = tr::base::spawn_named("tr-mesh-shim", [this] { run(); });
    if (t.ok()) thread_ = std::move(t).value();
  }
  ~Shim() {
    // The thread must be joined before the descriptors are closed, or it could still poll or send
    // on them. Its 1 ms poll timeout bounds how long an idle thread takes to notice the flag.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Leg& l : legs_) {
      ::close(l.fd_a);
      ::close(l.fd_b);
    }
  }
  bool running() const { return thread_.joinable(); }
  Leg& leg(std::size_t i) { return legs_[i]; }

 private:
  struct Pending {
    std::uint64_t at;
    std::uint64_t order;
    int fd;
    SocketAddr to;
    Bytes bytes;
    // Together with std::greater this puts the earliest due datagram on top of the queue. Equal
    // due times fall back to arrival order, so a constant delay does not reorder traffic.
    bool operator>(const Pending& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  void run() {
    std::vector<pollfd> fds;
    for (Leg& l : legs_) {
      // Two entries per leg, A side first: index 2k is leg k's fd_a and 2k + 1 its fd_b, which the
      // loop below undoes with i / 2 and i % 2.
      fds.push_back({l.fd_a, POLLIN, 0});
      fds.push_back({l.fd_b, POLLIN, 0});
    }
    std::uint8_t buf[65536];
    while (!stop_) {
      ::poll(fds.data(), fds.size(), 1);
      const std::uint64_t now = monotonic_us();
      for (std::size_t i = 0; i < fds.size(); ++i) {
        Leg& l = legs_[i / 2];
        const bool from_a = i % 2 == 0;
        for (;;) {
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n < 0) break;
          // The draw is between 0 and 999, so 0 permille drops nothing, 1000 drops everything and
          // 400 drops about two in five.
          if (std::uniform_int_distribution<std::uint32_t>(0, 999)(rng_) < l.drop_permille.load()) continue;
          // The delay is read on arrival, so changing it later does not affect datagrams already
          // queued.
          pending_.push(
              Pending{now + l.delay.load(), order_++, from_a ? l.fd_b : l.fd_a, from_a ? b_ : a_, Bytes(buf, buf + n)});
        }
      }
      while (!pending_.empty() && pending_.top().at <= monotonic_us()) {
        // This is a reference into the queue, so the pop has to wait until the send is done.
        const Pending& p = pending_.top();
        sockaddr_storage ss{};
        const socklen_t len = p.to.to_sockaddr(ss);
        ::sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
        pending_.pop();
      }
    }
  }

  SocketAddr a_, b_;
  std::vector<Leg> legs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
  std::uint64_t order_ = 0;
  std::mt19937 rng_{7};
};

// Both meshes with their sockets, driven from the test thread.
struct Pair {
  Pair(std::size_t paths, SocketAddr a_bind = kLoopback0) {
    a_fd = bind_udp(a_bind);
    b_fd = bind_udp(kLoopback0);
    // On failure the optionals stay empty and ready() turns false, which lets a test skip instead
    // of crash.
    if (a_fd < 0 || b_fd < 0) {
      if (a_fd >= 0) ::close(a_fd);
      if (b_fd >= 0) ::close(b_fd);
      return;
    }
    // The shim sends from IPv4 sockets, so a mapped address of A must be turned into its plain
    // IPv4 form first.
    SocketAddr a_seen = local_addr(a_fd).unmapped();
    shim.emplace(paths, a_seen, local_addr(b_fd));
    std::vector<PathSpec> to_b, to_a;
    for (std::size_t i = 0; i < paths; ++i) {
      // A is given the leg's A side as the address of B, and B the leg's B side as the address of
      // A, so neither mesh sees the other's real socket.
      to_b.push_back({shim->leg(i).a_side, PathKind::Relay});
      to_a.push_back({shim->leg(i).b_side, PathKind::Relay});
    }
    a.emplace(std::move(
        make_mesh({}, to_b, testing::test_session(0x11, 0x22), std::make_unique<UdpMeshSocket>(a_fd), !a_bind.is_v4())
            .value()));
    b.emplace(std::move(
        make_mesh({}, to_a, testing::test_session(0x22, 0x11), std::make_unique<UdpMeshSocket>(b_fd), false).value()));
  }
  bool ready() const { return a && b && shim && shim->running(); }

  void receive(Mesh& m, int fd, std::vector<std::uint32_t>& media) {
    std::uint8_t buf[65536];
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) return;
      auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
      if (!from) continue;
      // The mesh tells which path a datagram came in on from last_source, so it has to be set
      // before the call.
      m.last_source = *from;
      if (auto got = mesh_on_datagram(m, ByteView(buf, static_cast<std::size_t>(n)), monotonic_us())) {
        media.push_back(got->sequence);
      }
    }
  }

  // Runs both meshes until `done` holds or `limit` passes; true when done.
  bool pump(std::uint64_t limit, const std::function<bool()>& done) {
    // The meshes receive and tick only inside this loop. The condition is tested after both have
    // ticked, and with an empty one the loop runs for the full limit.
    const std::uint64_t end = monotonic_us() + limit;
    while (monotonic_us() < end) {
      pollfd fds[2] = {{a_fd, POLLIN, 0}, {b_fd, POLLIN, 0}};
      ::poll(fds, 2, 1);
      receive(*a, a_fd, a_media);
      receive(*b, b_fd, b_media);
      const std::uint64_t now = monotonic_us();
      mesh_tick(*a, now);
      mesh_tick(*b, now);
      if (done && done()) return true;
    }
    return false;
  }

  int a_fd = -1, b_fd = -1;
  std::optional<Shim> shim;
  std::optional<Mesh> a, b;
  std::vector<std::uint32_t> a_media, b_media;
};

TEST(MeshLoopback, PicksTheBestPathSwitchesWhenItDegradesAndDropsASilentOne) {
  Pair p(3);
  ASSERT_TRUE(p.ready());
  // These are one-way delays, so the round trips are 80, 10 and 40 ms.
  const std::uint64_t delays[] = {40 * kMs, 5 * kMs, 20 * kMs};
  for (std::size_t i = 0; i < 3; ++i) p.shim->leg(i).delay = delays[i];

  ASSERT_TRUE(p.pump(15 * kSec, [&] {
    const auto rows = mesh_path_stats(*p.a, monotonic_us());
    return p.a->active == 1u && p.b->active == 1u && rows[0].alive && rows[2].standby;
  })) << "both sides settle on the 5 ms path, the 20 ms path on standby";

  // Sealed media crosses on the active path plus its standby copy.
  for (std::uint32_t s = 1; s <= 50; ++s)
    mesh_send(*p.a, tr::transport::seal_datagram(p.a->session.seal, testing::test_packet(s)));
  // The set folds duplicates and so waits for 50 distinct numbers; the size of the vector then
  // shows whether one was delivered twice.
  ASSERT_TRUE(p.pump(10 * kSec, [&] { return std::set(p.b_media.begin(), p.b_media.end()).size() == 50; }));
  EXPECT_EQ(p.b_media.size(), 50u) << "second copies are refused as replays";
  EXPECT_GE(p.a->counters.extra_copies, 50u);

  // The active path gets slow: after the hold time the mesh moves to the 20 ms path.
  const std::uint64_t degraded = monotonic_us();
  // The round trip becomes 300 ms. Smoothing takes the estimate from 10 to about 46 and then 78
  // ms, so the second slow reply puts it well behind the 40 ms of path 2.
  p.shim->leg(1).delay = 150 * kMs;
  ASSERT_TRUE(p.pump(30 * kSec, [&] { return p.a->active == 2u; }));
  EXPECT_GE(monotonic_us() - degraded, 1 * kSec);

  // The new active path goes silent: not alive once the live window has
  // passed since its last reply, and replaced at once.
  const std::uint64_t cut = monotonic_us();
  p.shim->leg(2).drop_permille = 1000;
  ASSERT_TRUE(p.pump(10 * kSec, [&] { return !path_live(p.a->paths[2].figures, 400 * kMs, monotonic_us()); }));
  const std::uint64_t dead_after = monotonic_us() - cut;
  // The three extra seconds leave room for replies already queued in the shim and for a busy
  // machine.
  EXPECT_LT(dead_after, 400 * kMs + 3 * kSec);
  ASSERT_TRUE(p.a->paths[2].figures.last_heard);
  EXPECT_GE(monotonic_us() - *p.a->paths[2].figures.last_heard, 400 * kMs);
  // pump reads the clock again for its condition, so the path may have died just after the last
  // tick. One more tick lets the mesh react.
  mesh_tick(*p.a, monotonic_us());
  EXPECT_NE(p.a->active, 2u);
  const auto rows = mesh_path_stats(*p.a, monotonic_us());
  EXPECT_FALSE(rows[2].alive);
  EXPECT_TRUE(rows[0].alive);
}

TEST(MeshLoopback, LossyPathLosesToACleanOneOfEqualDelay) {
  Pair p(2);
  ASSERT_TRUE(p.ready());
  p.shim->leg(0).delay = 10 * kMs;
  p.shim->leg(1).delay = 10 * kMs;
  // The drop applies in both directions, so about 64% of round trips fail. On equal scores the
  // lower index ranks first, so ending on path 1 shows that the loss penalty counted.
  p.shim->leg(0).drop_permille = 400;
  // Settles on path 1 once the loss estimate of path 0 has built up.
  ASSERT_TRUE(p.pump(30 * kSec, [&] {
    return p.a->active == 1u && p.a->paths[0].figures.fwd_loss > 0.0 && p.a->paths[0].figures.rt_loss > 0.0;
  }));
}

TEST(MeshLoopback, Ipv6SocketReachesIpv4PathsThroughMappedAddresses) {
  // This socket only finds out whether the host supports IPv6 at all.
  const int probe_fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe_fd < 0) GTEST_SKIP() << "no IPv6 sockets here";
  ::close(probe_fd);
  Pair p(2, *SocketAddr::parse("[::ffff:127.0.0.1]:0"));
  if (!p.ready()) GTEST_SKIP() << "cannot bind an IPv6 socket to the mapped loopback address";
  ASSERT_TRUE(p.a->socket_v6);
  ASSERT_TRUE(p.pump(15 * kSec, [&] { return p.a->active.has_value() && p.a->paths[0].figures.replies > 0; }));
  EXPECT_EQ(p.a->counters.unknown_source, 0u) << "replies from ::ffff:127.0.0.1 match the IPv4 paths";
}

}  // namespace
}  // namespace tr::mesh
