/*
 * Opens the UDP sockets of a session and moves datagrams through them in batches.
 * open_session_socket binds to a port the kernel picks and pairs it with the machine's usable IPv4
 * addresses. send_batch_to takes datagrams laid end to end in one buffer and has the kernel
 * segment runs of equal size; BatchReceiver does the reverse, cutting merged buffers back into
 * single datagrams for a callback. Segmentation is one switch for the whole process: a refusal on
 * one socket turns it off for all until set_udp_segmentation turns it on again.
 */
#include "tr/link/session_socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

// Older C libraries lack the UDP segmentation options.
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tr::link {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { close(); }

void Fd::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close, or the destructor after a close, do nothing; otherwise
  // it could close a number the system has since given to something else.
  fd_ = -1;
}

IoFailure io_failure_from_errno(int code) {
  // The usual display form of an OS error: the text and its number.
  return IoFailure{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}

namespace {

constexpr int kSessionSocketBufferBytes = 4 * 1024 * 1024;
// The DSCP value sits in the upper six bits of the TOS byte: 46 << 2 = 0xB8.
constexpr int kExpeditedForwardingTos = 0xB8;

// Takes the address in host byte order; a lower rank is listed earlier. The last test compares the
// top 12 bits, so an address starting 172.31 (0xAC1F) still matches 0xAC1, while 172.32 (0xAC20)
// falls through to 3.
int candidate_rank(std::uint32_t ip) {
  if ((ip >> 16) == 0xC0A8) return 0;  // 192.168.0.0/16
  if ((ip >> 24) == 10) return 1;      // 10.0.0.0/8
  if ((ip >> 20) == 0xAC1) return 2;   // 172.16.0.0/12
  return 3;
}

bool excluded_candidate(std::uint32_t ip) {
  return (ip >> 24) == 127 || ip == 0 || (ip >> 16) == 0xA9FE;  // loopback, unspecified, link-local
}

}  // namespace

// Drops interfaces that are down, excluded ranges and repeats, then orders by rank. The sort is
// stable, so addresses of equal rank keep the order of the interface list.
std::vector<std::string> candidate_texts(const std::vector<InterfaceAddress>& addresses, std::uint16_t port) {
  std::vector<std::uint32_t> kept;
  for (const auto& a : addresses) {
    if (!a.up || excluded_candidate(a.ipv4)) continue;
    if (std::find(kept.begin(), kept.end(), a.ipv4) != kept.end()) continue;
    kept.push_back(a.ipv4);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](std::uint32_t x, std::uint32_t y) { return candidate_rank(x) < candidate_rank(y); });
  // Cut only after sorting, so that private-range addresses are kept ahead of the others when
  // there are too many.
  if (kept.size() > kMaxSessionCandidates) kept.resize(kMaxSessionCandidates);
  std::vector<std::string> out;
  for (std::uint32_t ip : kept) {
    out.push_back(std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
                  std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF) + ":" + std::to_string(port));
  }
  return out;
}

// The Fd owns the socket from the first line, so each early error return also closes it.
base::Result<SessionSocket, IoFailure> open_session_socket() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Err{io_failure_from_errno(errno)};

  // Best effort: a smaller buffer or no DSCP marking still works.
  size_session_socket_buffers(fd.get());
  int tos = kExpeditedForwardingTos;
  (void)setsockopt(fd.get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return base::Err{io_failure_from_errno(errno)};
  // Binding to port 0 lets the kernel choose, so the real port has to be read back before the
  // candidates can be written.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return base::Err{io_failure_from_errno(errno)};
  std::uint16_t port = ntohs(bound.sin_port);

  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  // A failure here is not an error for the caller: the socket is returned with an empty candidate
  // list.
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // An interface without an address has a null ifa_addr.
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      addresses.push_back({ntohl(sin->sin_addr.s_addr), (it->ifa_flags & IFF_UP) != 0});
    }
    ::freeifaddrs(list);
  }
  return SessionSocket{std::move(fd), candidate_texts(addresses, port)};
}

// Makes a single attempt and returns errno as it is, so the caller decides what a full buffer
// (EAGAIN) or an interrupted call means.
base::Result<std::size_t, int> send_to(int fd, const SocketAddr& to, base::ByteView datagram) {
  sockaddr_storage storage{};
  socklen_t len = to.to_sockaddr(storage);
  ssize_t n =
      ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&storage), len);
  if (n < 0) return base::Err{errno};
  return static_cast<std::size_t>(n);
}

void size_session_socket_buffers(int fd) {
  const int buf = kSessionSocketBufferBytes;
  // The FORCE options pass the system-wide limit but need privilege; the plain ones work for any
  // process and are capped at that limit.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
}

namespace {

// Relaxed order is enough, since no other data is published through this flag.
std::atomic<bool> g_segmentation{true};

// A segmented send carries at most this many datagrams (the kernel's limit on
// older systems) and this many bytes (one IP packet's worth, with room for
// the headers).
constexpr std::size_t kMaxSegments = 64;
// 64,512 bytes, which also keeps the segment size within the 16 bits of the control message.
constexpr std::size_t kMaxSegmentedBytes = 63 * 1024;

// What a kernel or a route answers when it cannot segment: give up on it.
bool segmentation_refused(int error) {
  return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

// Aligned because the CMSG macros read and write a cmsghdr directly in these bytes.
struct SendControl {
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
};

}  // namespace

void set_udp_segmentation(bool on) { g_segmentation.store(on, std::memory_order_relaxed); }
bool udp_segmentation_enabled() { return g_segmentation.load(std::memory_order_relaxed); }

// ends[i] is the offset just past datagram i, which starts where the one before it ended.
// Datagrams go out in order, so out.count is always the length of the prefix the kernel took, and
// a caller can resume from there.
BatchSent send_batch_to(int fd, const SocketAddr& to, base::ByteView buffer, std::span<const std::size_t> ends) {
  sockaddr_storage storage{};
  const socklen_t len = to.to_sockaddr(storage);
  std::array<mmsghdr, kSocketBatch> msgs;
  std::array<iovec, kSocketBatch> iov;
  std::array<SendControl, kSocketBatch> control;
  std::array<std::size_t, kSocketBatch> carried;  // datagrams in each message
  BatchSent out;
  std::size_t from = 0;
  while (out.count < ends.size()) {
    // Read once per round, so that all messages of a round are built under the same setting.
    const bool segment = udp_segmentation_enabled();
    std::size_t next = out.count;  // the next datagram to place
    std::size_t at = from;
    std::size_t n = 0;  // messages
    bool any_segmented = false;
    while (n < kSocketBatch && next < ends.size()) {
      const std::size_t end = ends[next];
      if (end < at || end > buffer.size()) {
        // Bad offsets are reported only once everything placed before them has been sent; until
        // then the round just ends early.
        if (n == 0) return BatchSent{out.count, EINVAL};
        break;
      }
      // A run: datagrams of the first one's size, the last one possibly
      // shorter, as the kernel cuts a segmented send.
      const std::size_t size = end - at;
      std::size_t run = 1;
      std::size_t run_end = end;
      // With ends 1200, 2400, 3000, 4200 the sizes are 1200, 1200, 600, 1200. The first three form
      // one message with segment size 1200; the 600 closes the run, because only a last segment
      // may be short, and the fourth datagram starts a new message.
      while (segment && size > 0 && run < kMaxSegments && next + run < ends.size()) {
        const std::size_t e = ends[next + run];
        if (e < run_end || e > buffer.size()) break;
        const std::size_t s = e - run_end;
        if (s == 0 || s > size || e - at > kMaxSegmentedBytes) break;
        run_end = e;
        ++run;
        if (s < size) break;
      }
      iov[n] = iovec{const_cast<std::uint8_t*>(buffer.data()) + at, run_end - at};
      msgs[n] = mmsghdr{};
      msgs[n].msg_hdr.msg_name = &storage;
      msgs[n].msg_hdr.msg_namelen = len;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      if (run > 1) {
        msgs[n].msg_hdr.msg_control = control[n].bytes.data();
        msgs[n].msg_hdr.msg_controllen = control[n].bytes.size();
        // CMSG_FIRSTHDR looks at msg_control and msg_controllen, so both must be set before it.
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[n].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto gso = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
        any_segmented = true;
      }
      carried[n] = run;
      next += run;
      at = run_end;
      ++n;
    }
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (sent < 0) {
      if (any_segmented && segmentation_refused(errno)) {
        // Refused for segmenting: the same datagrams go again one by one.
        set_udp_segmentation(false);
        // Neither out.count nor from has moved, so the next round rebuilds the same datagrams, now
        // one per message.
        continue;
      }
      out.error = errno;
      return out;
    }
    // Returning here keeps the loop from spinning when nothing was accepted.
    if (sent == 0) {
      out.error = EAGAIN;
      return out;
    }
    // A short count leaves the failure of the next message to the next call.
    for (int m = 0; m < sent; ++m) out.count += carried[static_cast<std::size_t>(m)];
    // If two messages carrying 3 and 1 datagrams went out, count grows by 4 and the next round
    // starts at the end of the fourth. At least one was sent, so count - 1 is a valid index.
    from = ends[out.count - 1];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Batched receiving

namespace {

// A datagram longer than this arrives with MSG_TRUNC set and is skipped by receive.
constexpr std::size_t kPlainSlotBytes = 2048;
constexpr std::size_t kPlainSlots = kSocketBatch;
// A coalesced buffer holds up to 64 KiB of one sender's datagrams.
constexpr std::size_t kCoalescedSlotBytes = 65536;
constexpr std::size_t kCoalescedSlots = 32;

struct ReceiveControl {
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int)) + 32> bytes;
};

}  // namespace

// Slot i is the stretch of `buffers` starting at i * slot_bytes together with element i of each
// vector.
struct BatchReceiver::Slots {
  Slots(std::size_t count, std::size_t bytes)
      : slot_bytes(bytes),
        // Left unset: the kernel writes what is read (2 MiB for coalesced
        // slots, which each link thread makes).
        buffers(new std::uint8_t[count * bytes]),
        from(count),
        iov(count),
        control(count),
        msgs(count) {}
  std::size_t slot_bytes;
  std::unique_ptr<std::uint8_t[]> buffers;
  std::vector<sockaddr_storage> from;
  std::vector<iovec> iov;
  std::vector<ReceiveControl> control;
  std::vector<mmsghdr> msgs;
};

BatchReceiver::BatchReceiver(int fd, bool coalesce) : fd_(fd) {
  if (coalesce) {
    int on = 1;
    // If the kernel refuses the option, the receiver falls back to plain slots. Slot size must
    // follow the actual outcome, as a merged buffer would not fit in 2048 bytes.
    coalescing_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  slots_ = coalescing_ ? std::make_unique<Slots>(kCoalescedSlots, kCoalescedSlotBytes)
                       : std::make_unique<Slots>(kPlainSlots, kPlainSlotBytes);
}

// Defined here because destroying the slots needs the complete Slots type.
BatchReceiver::~BatchReceiver() = default;

// Returns the number of datagrams delivered, 0 when there was nothing to read or the call failed,
// and -1 as soon as the callback returns false; the rest of that batch is then not delivered. The
// spans point into the slots, so they hold only until the next call.
long BatchReceiver::receive(Each each, void* context) {
  Slots& s = *slots_;
  const std::size_t count = s.msgs.size();
  // The headers are rebuilt each time because recvmmsg overwrites the name and control lengths and
  // the flags.
  for (std::size_t i = 0; i < count; ++i) {
    s.iov[i] = iovec{s.buffers.get() + i * s.slot_bytes, s.slot_bytes};
    s.msgs[i] = mmsghdr{};
    s.msgs[i].msg_hdr.msg_name = &s.from[i];
    s.msgs[i].msg_hdr.msg_namelen = sizeof s.from[i];
    s.msgs[i].msg_hdr.msg_iov = &s.iov[i];
    s.msgs[i].msg_hdr.msg_iovlen = 1;
    if (coalescing_) {
      s.msgs[i].msg_hdr.msg_control = s.control[i].bytes.data();
      s.msgs[i].msg_hdr.msg_controllen = s.control[i].bytes.size();
    }
  }
  const int n = ::recvmmsg(fd_, s.msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  long delivered = 0;
  for (int i = 0; i < n; ++i) {
    mmsghdr& m = s.msgs[static_cast<std::size_t>(i)];
    if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
    auto source =
        SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(m.msg_hdr.msg_name), m.msg_hdr.msg_namelen);
    if (!source) continue;
    const SocketAddr from_addr = source->unmapped();
    // Without a size from the kernel the message is one datagram, taken whole.
    std::size_t segment = m.msg_len;
    if (coalescing_) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr; c = CMSG_NXTHDR(&m.msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
    }
    std::uint8_t* base = static_cast<std::uint8_t*>(m.msg_hdr.msg_iov->iov_base);
    std::size_t at = 0;
    // A 3000-byte message with segment 1200 is delivered as 1200, 1200 and 600. The test comes
    // last so that an empty datagram still reaches the callback once.
    do {
      const std::size_t len = std::min(segment, static_cast<std::size_t>(m.msg_len) - at);
      if (!each(context, std::span<std::uint8_t>(base + at, len), from_addr)) return -1;
      ++delivered;
      at += len;
    } while (at < m.msg_len);
  }
  return delivered;
}

// Reachable only from this machine. The kernel picks the port, which socket_local_address can read
// back.
base::Result<Fd, IoFailure> bind_loopback_udp() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Err{io_failure_from_errno(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return base::Err{io_failure_from_errno(errno)};
  return fd;
}

base::Result<SocketAddr, IoFailure> socket_local_address(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0)
    return base::Err{io_failure_from_errno(errno)};
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
  // getsockname succeeded, so errno says nothing useful here and a fixed code stands for an
  // address family that SocketAddr does not take.
  if (!addr) return base::Err{io_failure_from_errno(EAFNOSUPPORT)};
  return *addr;
}

}  // namespace tr::link
