/*
 * Supplies fixed keys, sessions and packets, a recording socket, and a simulation of two meshes on
 * one manual clock. A send passes from Socket to submit, which matches the address to a path and
 * queues an Event; run_until pops due events, and deliver feeds them to the other mesh. A mesh may
 * send from inside deliver, so the queue can grow while it is being drained.
 */
#include "mesh_util.hpp"

#include <algorithm>
#include <cstdlib>

namespace tr::mesh::testing {

tr::transport::SymmetricKey test_key(std::uint8_t fill) {
  tr::transport::SymmetricKey k{};
  k.fill(fill);
  return k;
}

MeshSession test_session(std::uint8_t send_fill, std::uint8_t recv_fill) {
  return MeshSession{tr::transport::SealState(test_key(send_fill), tr::transport::kMainLaneEpoch),
                     tr::transport::OpenState(test_key(recv_fill), tr::transport::kMainLaneEpoch)};
}

tr::proto::Packet test_packet(std::uint32_t sequence) {
  tr::proto::VideoFragment f;
  f.frame_id = 1;
  f.count = 1;
  f.frame_len = 4;
  f.payload = {1, 2, 3, 4};
  return tr::proto::Packet{sequence, f};
}

bool RecordingSocket::send_to(const SocketAddr& to, ByteView datagram) {
  if (fail_to && *fail_to == to) return false;
  log_->push_back(SentDatagram{to, Bytes(datagram.begin(), datagram.end())});
  return true;
}

bool is_probe(const Bytes& b) { return decode_probe(b).has_value(); }
bool is_probe_reply(const Bytes& b) { return decode_probe_reply(b).has_value(); }

// ---------------------------------------------------------------------------

class SimNet::Socket final : public MeshSocket {
 public:
  Socket(SimNet& net, bool from_a) : net_(net), from_a_(from_a) {}
  bool send_to(const SocketAddr& to, ByteView datagram) override {
    net_.submit(from_a_, to, datagram);
    return true;
  }

 private:
  // A reference, so the SimNet must stay at one address for as long as its meshes hold their
  // sockets.
  SimNet& net_;
  bool from_a_;
};

SocketAddr SimNet::a_addr(std::size_t i) { return SocketAddr::v4({10, 2, 0, static_cast<std::uint8_t>(i + 1)}, 6000); }
SocketAddr SimNet::b_addr(std::size_t i) { return SocketAddr::v4({10, 1, 0, static_cast<std::uint8_t>(i + 1)}, 5000); }

SimNet::SimNet(std::vector<PathSetup> paths, MeshConfig config, std::uint64_t start)
    : clock_(start), paths_(std::move(paths)) {
  std::vector<PathSpec> to_b, to_a;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    to_b.push_back({b_addr(i), PathKind::Direct});
    to_a.push_back({a_addr(i), PathKind::Direct});
  }
  // The fills are swapped between the sides: A seals with 0x11 and B opens with 0x11, while 0x22
  // serves the way back.
  auto a = make_mesh(config, to_b, test_session(0x11, 0x22), std::make_unique<Socket>(*this, true), false, clock_);
  auto b = make_mesh(config, to_a, test_session(0x22, 0x11), std::make_unique<Socket>(*this, false), false, clock_);
  if (!a.ok() || !b.ok()) std::abort();
  a_.emplace(std::move(a).value());
  b_.emplace(std::move(b).value());
}

void SimNet::submit(bool from_a, const SocketAddr& to, ByteView datagram) {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    // An address that belongs to no path runs off the end of the loop: the datagram vanishes,
    // though send_to still reports true.
    if (to != (from_a ? b_addr(i) : a_addr(i))) continue;
    const Link& link = from_a ? paths_[i].a_to_b : paths_[i].b_to_a;
    // A link with zero drop takes no random number, so adding one leaves the loss pattern of the
    // others unchanged for the same sends.
    if (link.drop > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < link.drop) return;
    // order_ breaks ties, so datagrams due at the same microsecond arrive in the order they were
    // sent.
    events_.push(Event{now() + link.delay, order_++, from_a, i, Bytes(datagram.begin(), datagram.end())});
    return;
  }
}

void SimNet::deliver(const Event& e) {
  Mesh& m = e.to_b ? *b_ : *a_;
  // Must be set before the call below, which is given no source address of its own.
  m.last_source = e.to_b ? a_addr(e.path) : b_addr(e.path);
  if (auto media = mesh_on_datagram(m, e.bytes, e.at)) (e.to_b ? b_media : a_media).push_back(media->sequence);
}

void SimNet::run_until(std::uint64_t end, std::uint64_t step, const std::function<bool()>& on_step) {
  while (now() < end) {
    // The last step is cut short to land on `end`: from 0 to 2'500 in steps of 1'000 the stops are
    // 1'000, 2'000 and 2'500. A step of zero would never advance time.
    const std::uint64_t next = std::min(end, now() + step);
    while (!events_.empty() && events_.top().at <= next) {
      // Copied out before pop, because deliver may push new events and a reference into the queue
      // would not survive.
      Event e = events_.top();
      events_.pop();
      // Keeps time from running backwards if a test has moved the clock past a queued event.
      clock_.set_us(std::max(now(), e.at));
      deliver(e);
    }
    clock_.set_us(next);
    mesh_tick(*a_, next);
    mesh_tick(*b_, next);
    if (on_step && on_step()) return;
  }
}

}  // namespace tr::mesh::testing
