#pragma once
// One UDP socket and one thread: receives datagrams, lets a routing rule pick
// where each goes, and sends it after the impairment's drop and delay.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tr/testsupport/udp_fixtures.hpp"

namespace tr::testsupport {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  sockaddr_in from{};
};

// Returns where to send the datagram (nullopt: drop it) and may answer
// directly through `reply`.
using Route = std::function<std::optional<sockaddr_in>(
    const Datagram&, const std::function<void(const std::vector<std::uint8_t>&, const sockaddr_in&)>& reply)>;

class Forwarder {
 public:
  Forwarder(const std::string& ip, std::uint16_t port, Impairment impair, Route route);
  ~Forwarder();
  std::uint16_t port() const { return port_; }
  void set_impairment(Impairment impair);
  void drop_run(std::uint32_t n) { drop_run_.store(n); }
  std::uint64_t forwarded() const { return forwarded_.load(); }
  std::uint64_t received() const { return received_.load(); }

 private:
  void run();
  void send_now(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  Route route_;
  std::mutex mu_;
  Impairment impair_;
  std::multimap<std::uint64_t, std::pair<std::vector<std::uint8_t>, sockaddr_in>> delayed_;  // due time (µs)
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint32_t> drop_run_{0};
  std::thread thread_;
};

}  // namespace tr::testsupport
