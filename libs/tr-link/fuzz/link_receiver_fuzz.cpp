// Whatever reaches a running link's socket: the link thread's dispatch must
// take any datagram from the current path or elsewhere without harm.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "link_thread.hpp"
#include "tr/link/link_testing.hpp"

namespace {

using namespace tr::link;

// Holds one LinkReceiver built without its thread, so the fuzzer can call the dispatch directly.
// It keeps the receiving ends of the channels and a share of the current path, which lets each run
// tidy up after itself.
struct Harness {
  ChannelReceiver<tr::proto::Packet> media, control;
  ChannelReceiver<tr::base::Bytes> audio;
  std::array<ChannelReceiver<tr::base::Bytes>, 4> lanes;
  std::optional<LinkReceiver> receiver;
  std::shared_ptr<CurrentPath> path;
  SocketAddr peer = SocketAddr::v4({127, 0, 0, 1}, 9);  // discard port: answers go nowhere

  Harness() {
    auto keys = loopback_test_keys();
    LinkThreadParams p;
    p.socket = std::make_shared<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    p.path = std::make_shared<CurrentPath>(peer);
    path = p.path;
    p.route = std::make_shared<std::atomic<std::uint8_t>>(kRouteRelay);
    p.candidates = {SocketAddr::v4({127, 0, 0, 1}, 10)};
    p.role = tr::transport::kRoleController;
    // Both keys are chosen by p.role, so the role has to be set before them.
    p.send_key = keys.send_key(p.role);
    p.receive_key = keys.receive_key(p.role);
    p.hello = tr::base::Bytes(200, 'H');
    p.key_confirm = tr::base::Bytes(37, 'C');
    p.stats = std::make_shared<LinkStats>();
    p.stop = std::make_shared<std::atomic<bool>>(false);
    auto [m, mr] = make_channel<tr::proto::Packet>(8);
    auto [c, cr] = make_channel<tr::proto::Packet>(8);
    auto [a, ar] = make_channel<tr::base::Bytes>(8);
    p.media = m;
    p.control = c;
    p.audio = a;
    media = mr;
    control = cr;
    audio = ar;
    for (std::size_t i = 0; i < 4; ++i) {
      auto [tx, rx] = make_channel<tr::base::Bytes>(8);
      p.lanes[i] = tx;
      lanes[i] = rx;
    }
    // The parameters are moved away here, so path and the channel ends must have been kept by now.
    // The start time matches the first value of now below.
    receiver.emplace(std::move(p), 1'000'000);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One harness serves all inputs, so the receiver's state carries over from one to the next.
  static Harness h;
  if (size == 0) return 0;
  // The first byte picks the source and the clock step.
  SocketAddr from = (data[0] & 1) ? h.peer : SocketAddr::v4({127, 0, 0, 2}, 11);
  static std::uint64_t now = 1'000'000;
  // Time only moves forward, by 0 to 255 ms. A first byte of 3 means the peer's address and a step
  // of 3 ms.
  now += data[0] * 1'000;
  (void)h.receiver->handle_datagram(tr::base::ByteView(data + 1, size - 1), from, now);
  // Puts the path back to the peer, so that a change made by this input does not decide what the
  // next one's source counts as.
  h.path->set(h.peer);
  // Each channel was made with a capacity of 8; draining them gives the next input room to
  // deliver.
  while (h.media.try_pop()) {}
  while (h.control.try_pop()) {}
  while (h.audio.try_pop()) {}
  for (auto& l : h.lanes)
    while (l.try_pop()) {}
  return 0;
}
