#pragma once
// A UDP endpoint between two fixed addresses: what the loopback session sends
// its packets through, plain or sealed.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/base/socket_addr.hpp"
#include "tr/proto/packet.hpp"
#include "tr/transport/seal.hpp"

namespace tr::transport {

struct EndpointError {
  enum class Kind : std::uint8_t { Io, Protocol, TooLarge, Crypto };

  Kind kind = Kind::Io;
  std::string io;             // Io: the system error's text
  proto::DecodeError decode;  // Protocol
  std::size_t length = 0;     // TooLarge
  std::size_t limit = 0;      // TooLarge
  TransportError crypto;      // Crypto

  static EndpointError from_errno(int err);
  static EndpointError protocol(proto::DecodeError e);
  static EndpointError too_large(std::size_t length, std::size_t limit);
  static EndpointError from_transport(TransportError e);

  std::string message() const;
  std::string to_string() const { return message(); }
};

struct EndpointCounters {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t datagrams_refused = 0;  // failed to open or to decode
  std::uint64_t foreign_datagrams = 0;  // came from another address than the peer
};

class UdpEndpoint {
 public:
  static constexpr std::size_t kSendScratch = 2048;
  static constexpr std::size_t kReceiveBuffer = 65536;
  static constexpr std::size_t kDatagramLimit = 65536;

  UdpEndpoint(UdpEndpoint&& other) noexcept;
  UdpEndpoint& operator=(UdpEndpoint&& other) noexcept;
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;
  ~UdpEndpoint();

  int fd() const { return fd_; }
  const base::SocketAddr& local() const { return local_; }
  const base::SocketAddr& peer() const { return peer_; }
  const EndpointCounters& counters() const { return counters_; }

  // Both ends of a loopback pair bind first and learn each other's port after.
  void set_peer(const base::SocketAddr& peer) { peer_ = peer; }

  // From then on packets are sealed on the way out / must open on the way in.
  void set_seal(SealState seal) { seal_.emplace(std::move(seal)); }
  void set_open(OpenState open) { open_.emplace(std::move(open)); }

  // Encodes (and seals, once a seal state is set) one packet and sends it to the peer.
  base::Result<void, EndpointError> send(const proto::Packet& packet);
  // Waits up to `timeout_ms` for one datagram from the peer and decodes (or
  // opens) it. nullopt on time-out and for a datagram from another address,
  // which is counted and dropped.
  base::Result<std::optional<proto::Packet>, EndpointError> receive(int timeout_ms);

 private:
  friend base::Result<UdpEndpoint, std::string> bind_udp_socket(const base::SocketAddr& local,
                                                                const base::SocketAddr& peer);
  UdpEndpoint(int fd, base::SocketAddr local, base::SocketAddr peer);

  int fd_ = -1;
  base::SocketAddr local_;
  base::SocketAddr peer_;
  std::optional<SealState> seal_;
  std::optional<OpenState> open_;
  base::Bytes scratch_;
  base::Bytes receive_buffer_;
  EndpointCounters counters_;
};

// A datagram socket of the local address's family, 4 MiB buffers each way and
// (IPv4) the expedited-forwarding type of service, bound to `local` (its port
// may be 0; local() then reports the port taken). Fails with the system error.
base::Result<UdpEndpoint, std::string> bind_udp_socket(const base::SocketAddr& local, const base::SocketAddr& peer);

}  // namespace tr::transport
