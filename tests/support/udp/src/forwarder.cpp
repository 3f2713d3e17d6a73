#include "forwarder.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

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

void Forwarder::run() {
  // This thread stands in for the network, which does not wait behind the
  // machine's other work: at the product's own thread priority, a loaded
  // test machine does not add its scheduling delays to the path's.
  base::raise_thread_priority();
  std::vector<std::uint8_t> buf(65536);
  auto reply = [this](const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) { send_now(bytes, to); };
  while (!stop_) {
    // Send what is due, then wait for input until the next due time (at most 20 ms).
    int wait_ms = 20;
    {
      std::unique_lock lock(mu_);
      const std::uint64_t now = base::monotonic_us();
      while (!delayed_.empty() && delayed_.begin()->first <= now) {
        auto item = std::move(delayed_.begin()->second);
        delayed_.erase(delayed_.begin());
        lock.unlock();
        send_now(item.first, item.second);
        lock.lock();
      }
      if (!delayed_.empty())
        wait_ms = static_cast<int>(std::min<std::uint64_t>(20, (delayed_.begin()->first - now) / 1000 + 1));
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) continue;
    for (;;) {
      Datagram d;
      socklen_t len = sizeof d.from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
      if (n < 0) break;
      d.bytes.assign(buf.begin(), buf.begin() + n);
      auto to = route_(d, reply);
      if (!to) {
        ++received_;
        continue;
      }
      Impairment imp;
      {
        std::lock_guard lock(mu_);
        imp = impair_;
      }
      const bool drop = imp.drop_percent > 0 && static_cast<int>(base::random_below(100)) < imp.drop_percent;
      ++received_;
      if (drop) continue;
      ++forwarded_;
      std::uint64_t delay_us = static_cast<std::uint64_t>(imp.delay_ms) * 1000;
      if (imp.jitter_ms > 0) delay_us += base::random_below(static_cast<std::uint32_t>(imp.jitter_ms) * 1000 + 1);
      if (delay_us == 0) {
        send_now(d.bytes, *to);
      } else {
        std::lock_guard lock(mu_);
        delayed_.emplace(base::monotonic_us() + delay_us, std::pair{std::move(d.bytes), *to});
      }
    }
  }
}

}  // namespace tr::testsupport
