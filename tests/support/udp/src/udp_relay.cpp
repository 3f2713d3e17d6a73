/*
 * Pairs two UDP ends that present the same token and passes datagrams between them. Each datagram
 * reaches RelayState::route on the Forwarder's thread, which either records a bind and answers it
 * at once, past the impairment, or looks up the sender's counterpart. Sessions last as long as the
 * relay, since no entry is removed.
 */
#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <mutex>

#include "forwarder.hpp"

namespace tr::testsupport {
namespace {

constexpr std::size_t kBindFixed = 4 + 8 + 64;  // magic, value, signature around the token

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

struct RelayState {
  std::mutex mu;
  // token -> the (at most two) bound ends
  std::map<std::vector<std::uint8_t>, std::vector<sockaddr_in>> sessions;
  std::atomic<std::uint64_t> bindings{0};

  std::optional<sockaddr_in> route(
      const Datagram& d, const std::function<void(const std::vector<std::uint8_t>&, const sockaddr_in&)>& reply) {
    std::lock_guard lock(mu);
    // The strict > demands a token of at least one byte; a 76-byte datagram is treated as traffic.
    if (d.bytes.size() > kBindFixed && std::memcmp(d.bytes.data(), "TRB1", 4) == 0) {
      // Everything between the magic and the last 72 bytes: a 92-byte request carries a 16-byte
      // token.
      std::vector<std::uint8_t> token(d.bytes.begin() + 4, d.bytes.end() - 72);
      auto& ends = sessions[token];
      bool known = false;
      for (auto& e : ends) known = known || same(e, d.from);
      if (!known && ends.size() < 2) ends.push_back(d.from);
      // A newly added end is last in the list; a third address matches neither end and is answered
      // 0.
      bool bound = known || (!ends.empty() && same(ends.back(), d.from));
      // Counts repeated and refused requests too.
      ++bindings;
      reply({'T', 'R', 'B', 'A', static_cast<std::uint8_t>(bound ? 1 : 0)}, d.from);
      return std::nullopt;
    }
    for (auto& [token, ends] : sessions) {
      if (ends.size() != 2) continue;
      if (same(ends[0], d.from)) return ends[1];
      if (same(ends[1], d.from)) return ends[0];
    }
    return std::nullopt;  // not bound: a real relay drops it too
  }
};

UdpRelay::UdpRelay(std::string ip, std::uint16_t port, Impairment impair)
    : state_(std::make_shared<RelayState>()), ip_(ip) {
  fwd_ = std::make_unique<Forwarder>(
      ip, port, impair, [state = state_](const Datagram& d, const auto& reply) { return state->route(d, reply); });
}

UdpRelay::~UdpRelay() = default;
std::uint16_t UdpRelay::port() const { return fwd_->port(); }
std::string UdpRelay::address() const { return ip_ + ":" + std::to_string(port()); }
void UdpRelay::set_impairment(Impairment impair) { fwd_->set_impairment(impair); }
std::uint64_t UdpRelay::forwarded() const { return fwd_->forwarded(); }
std::uint64_t UdpRelay::bindings() const { return state_->bindings.load(); }

}  // namespace tr::testsupport
