// A session's statistics on a mesh link over loopback, through the impairment
// proxy (40 ms each way, 2 % loss): the round trip the statistics report is
// the one the mesh measures on its active path.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tr/link/link.hpp"
#include "tr/link/link_testing.hpp"
#include "tr/link/mesh_link.hpp"
#include "tr/link/session_socket.hpp"
#include "tr/media/session_stats.hpp"
#include "tr/session/recording_events.hpp"
#include "tr/testsupport/udp_fixtures.hpp"

namespace tr::media {
namespace {

link::Fd bound_socket() {
  auto fd = link::bind_loopback_udp();
  EXPECT_TRUE(fd.ok());
  return std::move(*fd);
}

// The caller reads the port before the socket is moved into a link, because the descriptor is gone
// from the test after that.
std::uint16_t port_of(const link::Fd& fd) { return link::socket_local_address(fd.get())->port; }

TEST(MeshSessionStats, RoundTripIsTheActivePathsUnderDelay) {
  link::Fd host_fd = bound_socket();
  link::Fd viewer_fd = bound_socket();
  const std::uint16_t viewer_port = port_of(viewer_fd);
  // The proxy has to exist before either link, since its port is the remote address of both. It
  // needs the viewer's port up front to know where to forward.
  testsupport::ImpairProxy proxy(testsupport::make_addr("127.0.0.1", viewer_port),
                                 testsupport::Impairment{.drop_percent = 2, .delay_ms = 40, .jitter_ms = 0});
  const link::SocketAddr proxy_addr = link::SocketAddr::v4({127, 0, 0, 1}, proxy.port());
  // Both ends get the same keys, hello and key confirmation, and differ only in socket and role.
  // The proxy is the established address and also the one candidate, so neither end is offered a
  // direct path around the delay.
  auto start = [&](link::Fd fd, std::uint8_t role) {
    link::MeshLinkStart s;
    s.socket = std::move(fd);
    s.established = proxy_addr;
    s.role = role;
    s.keys = link::loopback_test_keys();
    s.hello = base::Bytes{'T', 'R', 'K', '1'};
    s.key_confirm = base::Bytes{'T', 'R', 'K', 'C'};
    s.candidates = {proxy_addr};
    return link::start_mesh_media_link(std::move(s));
  };
  auto host = start(std::move(host_fd), transport::kRoleHost);
  ASSERT_TRUE(host.ok()) << host.error();
  auto viewer = start(std::move(viewer_fd), transport::kRoleController);
  ASSERT_TRUE(viewer.ok()) << viewer.error();

  auto shared = make_session_shared(1, 0);
  // No session runs here to move the state along, so the test sets the live phase itself before
  // the reporter ticks.
  shared->state.store(kPhaseLive);
  auto events = std::make_shared<session::RecordingEvents>();
  SessionStatsReporter reporter("mesh-stats", shared, *viewer, events);

  // Until the active path has a few probe replies behind it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Counts polls that find a measured path, not probe replies, so eight of them take at least 2 s.
  // The 0.25 given to each tick matches the 250 ms sleep before it.
  for (int measured = 0; measured < 8 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    reporter.tick(0.25, 0);
    const auto active = link::active_mesh_path(**viewer);
    if (active && active->srtt_ms) ++measured;
  }
  // One more tick right before the path is read, so that the last event and the path's figure are
  // taken close together and can be compared.
  reporter.tick(0.25, 0);
  const auto active = link::active_mesh_path(**viewer);
  ASSERT_TRUE(active && active->srtt_ms) << "no measured active path within 20 s";
  const std::optional<double> path_srtt = active->srtt_ms;
  ASSERT_FALSE(events->stats.empty());
  const session::SessionStatsEvent last = events->stats.back();
  std::printf("mesh stats: round trip %.1f ms, path srtt %.1f ms, loss %.2f %%, path loss %.2f %% in %.2f %% round\n",
              last.rtt_ms, *path_srtt, last.loss_pct, active->fwd_loss_pct, active->rt_loss_pct);
  // Two crossings at 40 ms make 80 ms, and the floor leaves 5 ms of slack. The next check allows a
  // fifth of the path's figure, 16 ms at 80 ms.
  EXPECT_GE(*path_srtt, 75.0) << "40 ms each way";
  EXPECT_NEAR(last.rtt_ms, *path_srtt, *path_srtt * 0.2);
}

}  // namespace
}  // namespace tr::media
