#pragma once
// Shared by the mesh tests: fixed test keys, a socket that records what the
// mesh sends, and a two-mesh network in simulated time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/mesh/mesh.hpp"

namespace tr::mesh::testing {

// Distinct keys per direction, as a link has; the values only need to differ.
tr::transport::SymmetricKey test_key(std::uint8_t fill);

// The main-lane session of one side: seals with `send_fill`, opens `recv_fill`.
MeshSession test_session(std::uint8_t send_fill, std::uint8_t recv_fill);

// A media packet that seals into a main-lane datagram.
tr::proto::Packet test_packet(std::uint32_t sequence);

struct SentDatagram {
  SocketAddr to;
  Bytes bytes;
};

// Records every send; refuses sends to `fail_to` when set.
class RecordingSocket final : public MeshSocket {
 public:
  explicit RecordingSocket(std::shared_ptr<std::vector<SentDatagram>> log) : log_(std::move(log)) {}
  bool send_to(const SocketAddr& to, ByteView datagram) override;
  std::optional<SocketAddr> fail_to;

 private:
  std::shared_ptr<std::vector<SentDatagram>> log_;
};

bool is_probe(const Bytes& b);
bool is_probe_reply(const Bytes& b);

// Two meshes, A and B, joined by N simulated paths. Path i of A points at
// B's address i and the other way round; a datagram A sends on path i reaches
// B from A's address i after the path's delay in that direction, unless the
// path drops it. Time only moves in run_until.
class SimNet {
 public:
  struct Link {
    std::uint64_t delay = 10'000;  // one way, µs
    double drop = 0.0;             // share of datagrams lost, 0..1
  };
  struct PathSetup {
    Link a_to_b;
    Link b_to_a;
  };

  explicit SimNet(std::vector<PathSetup> paths, MeshConfig config = {}, std::uint64_t start = 1'000'000);

  static SocketAddr a_addr(std::size_t i);
  static SocketAddr b_addr(std::size_t i);

  Mesh& a() { return *a_; }
  Mesh& b() { return *b_; }
  std::uint64_t now() const { return clock_.now_us(); }
  tr::base::ManualClock& clock() { return clock_; }

  void set_link(std::size_t path, PathSetup setup) { paths_[path] = setup; }
  PathSetup link(std::size_t path) const { return paths_[path]; }

  // Steps both meshes every `step` µs and delivers what is due, until `end`.
  // `on_step` (optional) runs after each step and may stop the run by
  // returning true.
  void run_until(std::uint64_t end, std::uint64_t step = 1'000, const std::function<bool()>& on_step = nullptr);

  // Media packets each side opened, with their sequence numbers.
  std::vector<std::uint32_t> a_media, b_media;

 private:
  class Socket;
  struct Event {
    std::uint64_t at;
    std::uint64_t order;
    bool to_b;
    std::size_t path;
    Bytes bytes;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  void submit(bool from_a, const SocketAddr& to, ByteView datagram);
  void deliver(const Event& e);

  tr::base::ManualClock clock_;
  std::vector<PathSetup> paths_;
  std::optional<Mesh> a_, b_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  std::uint64_t order_ = 0;
  std::mt19937 rng_{20240601};
};

// The same delay both ways, nothing lost.
inline SimNet::PathSetup symmetric(std::uint64_t delay) { return {{delay}, {delay}}; }

}  // namespace tr::mesh::testing
