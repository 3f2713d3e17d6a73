#pragma once
// The UDP socket every remote session starts from, and the LAN addresses on it
// that the two sides publish to each other as candidates.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/mesh/path.hpp"

namespace tr::link {

using SocketAddr = mesh::SocketAddr;

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

 private:
  int fd_ = -1;
};

inline constexpr std::size_t kMaxSessionCandidates = 8;

struct SessionSocket {
  Fd socket;                            // IPv4 UDP, bound to 0.0.0.0 port 0
  std::vector<std::string> candidates;  // "a.b.c.d:port", at most 8
};

// An operating-system error as the user sees it.
struct IoFailure {
  int code = 0;
  std::string text;
  std::string message() const { return text; }
  std::string to_string() const { return text; }
};
IoFailure io_failure_from_errno(int code);

base::Result<SessionSocket, IoFailure> open_session_socket();

// One interface address as the enumeration reports it.
struct InterfaceAddress {
  std::uint32_t ipv4 = 0;  // host order
  bool up = false;
};

// The candidate texts for `port` from enumerated interface addresses: up
// interfaces only, no loopback, unspecified or link-local address, each
// address once, private ranges first (192.168/16, 10/8, 172.16/12, then the
// rest, stable), at most eight.
std::vector<std::string> candidate_texts(const std::vector<InterfaceAddress>& addresses, std::uint16_t port);

// sendto on an IPv4 or IPv6 destination; the system error code on failure.
base::Result<std::size_t, int> send_to(int fd, const SocketAddr& to, base::ByteView datagram);

// Datagrams a batched send or receive call moves at most.
inline constexpr std::size_t kSocketBatch = 64;

// Sends buffer[previous end, end) for ends[0..) in order to one destination,
// up to kSocketBatch a call (sendmmsg). Returns how many went before the
// first failure and that failure's system error code (0 when all went).
struct BatchSent {
  std::size_t count = 0;
  int error = 0;
};
BatchSent send_batch_to(int fd, const SocketAddr& to, base::ByteView buffer, std::span<const std::size_t> ends);

// Batched sends hand runs of equal-sized datagrams to the kernel as one
// segmented send (UDP GSO) when the system allows it: one trip through the
// network stack per run instead of one per datagram, the datagrams on the
// wire unchanged. The first refusal turns it off for the process, and the
// plain path carries on. Tests switch it to reach both paths.
void set_udp_segmentation(bool on);
bool udp_segmentation_enabled();

// Receives datagrams in batches (recvmmsg) into buffers made once. Where the
// system coalesces a sender's datagrams (UDP GRO), a buffer holds a run of
// them and is split here; each datagram reaches the caller in arrival order,
// in a buffer it may change in place until the next receive.
class BatchReceiver {
 public:
  explicit BatchReceiver(int fd, bool coalesce = true);
  BatchReceiver(const BatchReceiver&) = delete;
  BatchReceiver& operator=(const BatchReceiver&) = delete;
  ~BatchReceiver();

  using Each = bool (*)(void* context, std::span<std::uint8_t> datagram, const SocketAddr& from);
  // One receive without waiting: calls `each` for every datagram, stopping
  // early when it answers false. Returns the datagrams delivered, or -1 when
  // `each` asked to stop. Truncated datagrams and unknown source addresses
  // are skipped.
  long receive(Each each, void* context);
  template <class F>
  long receive(F&& f) {
    return receive(
        [](void* c, std::span<std::uint8_t> d, const SocketAddr& from) { return (*static_cast<F*>(c))(d, from); }, &f);
  }

  bool coalescing() const { return coalescing_; }

 private:
  struct Slots;
  int fd_;
  bool coalescing_ = false;
  std::unique_ptr<Slots> slots_;
};

// Asks for 4 MiB send and receive buffers: past the system's cap when the
// process may (SO_*BUFFORCE), else as much as the cap allows. A keyframe or a
// stream's window leaves in one burst, and the usual cap of about 208 KiB
// drops part of it.
void size_session_socket_buffers(int fd);

// A UDP socket bound to 127.0.0.1 port 0.
base::Result<Fd, IoFailure> bind_loopback_udp();
// The address a socket is bound to.
base::Result<SocketAddr, IoFailure> socket_local_address(int fd);

}  // namespace tr::link
