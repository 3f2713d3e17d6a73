#pragma once
// The receiving side and path keeper of a single-path link: what the thread
// "tr-eng-link" does with each datagram and on each timer. Kept apart from
// the thread so that it can be driven datagram by datagram.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lane_inbox.hpp"
#include "link_wire.hpp"
#include "tr/link/media_link.hpp"
#include "tr/transport/seal.hpp"

namespace tr::link {

inline constexpr std::uint64_t kLinkPollWaitUs = 50'000;
inline constexpr std::uint64_t kPingPeriodUs = 1'000'000;
inline constexpr std::uint64_t kFastProbePeriodUs = 400'000;
inline constexpr std::uint64_t kSlowProbePeriodUs = 3'000'000;
inline constexpr std::uint64_t kFastProbeSpanUs = 15'000'000;
inline constexpr std::uint64_t kHelloResendGapUs = 200'000;
inline constexpr std::size_t kLinkReceiveBuffer = 2048;

inline constexpr std::uint32_t kProbeRequest = 1;
inline constexpr std::uint32_t kProbeReply = 2;

// Everything the link thread owns or shares; the MediaLink keeps the other
// ends of the channels.
struct LinkThreadParams {
  std::shared_ptr<Fd> socket;
  std::shared_ptr<CurrentPath> path;
  std::shared_ptr<std::atomic<std::uint8_t>> route;
  std::optional<SocketAddr> primary_relay;
  std::vector<SocketAddr> candidates;
  std::uint8_t role = transport::kRoleHost;
  transport::SymmetricKey send_key{};
  transport::SymmetricKey receive_key{};
  base::Bytes hello;
  base::Bytes key_confirm;
  std::shared_ptr<LinkStats> stats;
  std::shared_ptr<std::atomic<bool>> stop;
  ChannelSender<proto::Packet> media;
  ChannelSender<proto::Packet> control;
  ChannelSender<base::Bytes> audio;
  std::array<ChannelSender<base::Bytes>, 4> lanes;     // FILE, DEVS, PRES, COLL
  std::array<ChannelReceiver<base::Bytes>, 4> spares;  // their receivers' used buffers
  bool debug = false;
};

// Whether a peer's repeated hello deserves our hello and confirmation again:
// only a datagram with a hello's full layout and our session id, so that a
// short forged "TRK1" cannot turn us into an amplifier towards a third party.
bool is_hello_for_session(base::ByteView datagram, base::ByteView our_hello);

class LinkReceiver {
 public:
  LinkReceiver(LinkThreadParams params, std::uint64_t now_us);

  // Probes and pings that are due.
  void run_timers(std::uint64_t now_us);
  // One received datagram, handed on at once. False when the thread should
  // end (a consumer of the media or input channel has gone).
  bool handle_datagram(base::ByteView datagram, const SocketAddr& from, std::uint64_t now_us);
  // The same for a datagram of a received batch, in its own buffer;
  // payload-lane datagrams wait unopened in the receiver until flush(), and
  // their buffers must stay as they are until then.
  bool handle_in_place(std::span<std::uint8_t> datagram, const SocketAddr& from, std::uint64_t now_us);
  // Opens the payload-lane datagrams of the batch (the cipher shared with a
  // helper thread) and hands them to their channels, each lane's under one
  // lock.
  void flush();

  void move_path(const SocketAddr& to, const char* reason, std::uint64_t now_us);

  const LinkThreadParams& params() const { return p_; }
  bool should_stop() const { return p_.stop && p_.stop->load(std::memory_order_acquire); }

  // Builds a sealed PATH-lane probe list [kind, n] (n counts this lane's sends).
  base::Bytes seal_path_packet(std::uint32_t kind, std::optional<std::uint32_t> echo);

 private:
  void send(const SocketAddr& to, base::ByteView datagram);
  bool handle_lane(Lane lane, std::span<std::uint8_t> datagram, const SocketAddr& from, std::uint64_t now_us);
  bool handle_main(base::ByteView datagram, const SocketAddr& from, std::uint64_t now_us);
  // The current path, read under its lock only when it has moved.
  const std::optional<SocketAddr>& current_path();
  void count_open_failure(const transport::TransportError& e, bool input_lane);

  LinkThreadParams p_;
  std::uint64_t start_us_;
  std::uint64_t next_probe_us_;
  std::uint64_t next_ping_us_;
  std::uint64_t last_hello_resend_us_;
  KeepaliveFigures keepalive_;

  transport::OpenState open_main_;
  transport::OpenState open_path_;
  transport::OpenState open_input_;
  LaneInbox inbox_;
  transport::SealState seal_path_;
  std::uint32_t path_sequence_ = 0;
  base::Bytes scratch_;
  std::optional<SocketAddr> path_copy_;
  std::optional<std::uint64_t> path_copy_version_;
};

// The thread body: runs until the stop flag is raised or a consumer leaves.
void link_thread_main(LinkReceiver& receiver);

}  // namespace tr::link
