#include "forwarder.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"
#include "tr/base/random.hpp"
#include "tr/base/thread.hpp"

namespace tr::testsupport {

sockaddr_in make_addr(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

Forwarder::Forwarder(const std::string& ip, std::uint16_t port, Impairment impair, Route route)
    : route_(std::move(route)), impair_(impair) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = make_addr(ip, port);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    base::diag("udp fixture: cannot bind " + ip + ":" + std::to_string(port));
    std::abort();
  }
  int buf = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  auto t = base::spawn_named("tr-test-udpfwd", [this] { run(); });
  if (!t.ok()) std::abort();
  thread_ = std::move(*t);
}

Forwarder::~Forwarder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void Forwarder::set_impairment(Impairment impair) {
  std::lock_guard lock(mu_);
  impair_ = impair;
}

void Forwarder::send_now(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) {
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

namespace {

// Datagrams taken or sent with one system call: the stand-in network must
// carry far more than the transports it tests, or every measurement through
// it measures this thread instead.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kMaxDatagram = 65536;

// Sends `count` datagrams; one the kernel refuses is dropped, as a full
// interface queue would drop it, and the rest still go.
void send_batch(int fd, mmsghdr* msgs, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const int sent = sendmmsg(fd, msgs + done, static_cast<unsigned>(count - done), 0);
    done += sent > 0 ? static_cast<std::size_t>(sent) : 1;
  }
}

}  // namespace

void Forwarder::run() {
  // This thread stands in for the network, which does not wait behind the
  // machine's other work: at the product's own thread priority, a loaded
  // test machine does not add its scheduling delays to the path's.
  base::raise_thread_priority();
  // Receive buffers are left uninitialised: only the pages datagrams touch
  // are ever backed.
  std::unique_ptr<std::uint8_t[]> bufs(new std::uint8_t[kBatch * kMaxDatagram]);
  std::array<iovec, kBatch> in_iov{};
  std::array<mmsghdr, kBatch> in{};
  std::array<sockaddr_in, kBatch> from{};
  std::array<iovec, kBatch> out_iov{};
  std::array<mmsghdr, kBatch> out{};
  std::array<sockaddr_in, kBatch> out_to{};
  std::vector<std::pair<std::vector<std::uint8_t>, sockaddr_in>> due;
  Datagram d;  // reused: its bytes keep their capacity
  auto reply = [this](const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) { send_now(bytes, to); };
  auto queue_out = [&](std::size_t& n, const std::uint8_t* data, std::size_t len, const sockaddr_in& to) {
    out_to[n] = to;
    out_iov[n] = iovec{const_cast<std::uint8_t*>(data), len};
    out[n] = mmsghdr{};
    out[n].msg_hdr.msg_name = &out_to[n];
    out[n].msg_hdr.msg_namelen = sizeof out_to[n];
    out[n].msg_hdr.msg_iov = &out_iov[n];
    out[n].msg_hdr.msg_iovlen = 1;
    ++n;
  };
  while (!stop_) {
    // Send what is due, a batch at a time, between batches of input, so
    // that a busy input does not hold back what the delay has released.
    int wait_ms = 20;
    {
      std::unique_lock lock(mu_);
      const std::uint64_t now = base::monotonic_us();
      due.clear();
      while (!delayed_.empty() && delayed_.begin()->first <= now && due.size() < kBatch) {
        due.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
      }
      if (!delayed_.empty()) {
        const std::uint64_t next = delayed_.begin()->first;
        wait_ms = next <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(20, (next - now) / 1000 + 1));
      }
    }
    if (!due.empty()) {
      std::size_t n = 0;
      for (const auto& [bytes, to] : due) queue_out(n, bytes.data(), bytes.size(), to);
      send_batch(fd_, out.data(), n);
    }
    for (std::size_t i = 0; i < kBatch; ++i) {
      in_iov[i] = iovec{bufs.get() + i * kMaxDatagram, kMaxDatagram};
      in[i] = mmsghdr{};
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_namelen = sizeof from[i];
      in[i].msg_hdr.msg_iov = &in_iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(fd_, in.data(), kBatch, 0, nullptr);
    if (got <= 0) {
      if (!due.empty()) continue;  // more may be due already
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, wait_ms);
      continue;
    }
    Impairment imp;
    {
      std::lock_guard lock(mu_);
      imp = impair_;
    }
    std::size_t now_n = 0;
    for (int i = 0; i < got; ++i) {
      const std::uint8_t* data = bufs.get() + static_cast<std::size_t>(i) * kMaxDatagram;
      const std::size_t len = in[i].msg_len;
      d.bytes.assign(data, data + len);
      d.from = from[i];
      auto to = route_(d, reply);
      ++received_;
      if (!to) continue;
      const bool drop = imp.drop_percent > 0 && static_cast<int>(base::random_below(100)) < imp.drop_percent;
      if (drop) continue;
      if (std::uint32_t run = drop_run_.load(); run > 0 && drop_run_.compare_exchange_strong(run, run - 1)) continue;
      ++forwarded_;
      std::uint64_t delay_us = static_cast<std::uint64_t>(imp.delay_ms) * 1000;
      if (imp.jitter_ms > 0) delay_us += base::random_below(static_cast<std::uint32_t>(imp.jitter_ms) * 1000 + 1);
      if (delay_us == 0) {
        queue_out(now_n, data, len, *to);
      } else {
        std::lock_guard lock(mu_);
        delayed_.emplace(base::monotonic_us() + delay_us, std::pair{d.bytes, *to});
      }
    }
    send_batch(fd_, out.data(), now_n);
  }
}

}  // namespace tr::testsupport
