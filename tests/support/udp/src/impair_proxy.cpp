/*
 * Sits between clients and one fixed target by giving a Forwarder a rule, run on its thread, that
 * tells the two directions apart by the sender's address and port.
 */
#include <mutex>

#include "forwarder.hpp"

namespace tr::testsupport {

ImpairProxy::ImpairProxy(const sockaddr_in& target, Impairment impair, std::string ip, std::uint16_t port) {
  struct Peer {
    std::mutex mu;
    std::optional<sockaddr_in> client;
  };
  auto peer = std::make_shared<Peer>();
  fwd_ = std::make_unique<Forwarder>(ip, port, impair, [peer, target](const Datagram& d, const auto&) {
    std::lock_guard lock(peer->mu);
    const bool from_target = d.from.sin_addr.s_addr == target.sin_addr.s_addr && d.from.sin_port == target.sin_port;
    // Still empty before the first client datagram, so an early answer from the target is dropped.
    if (from_target) return peer->client;
    peer->client = d.from;
    return std::optional<sockaddr_in>(target);
  });
}

ImpairProxy::~ImpairProxy() = default;
std::uint16_t ImpairProxy::port() const { return fwd_->port(); }
void ImpairProxy::set_impairment(Impairment impair) { fwd_->set_impairment(impair); }
void ImpairProxy::drop_run(std::uint32_t n) { fwd_->drop_run(n); }
std::uint64_t ImpairProxy::forwarded() const { return fwd_->forwarded(); }
std::uint64_t ImpairProxy::received() const { return fwd_->received(); }

}  // namespace tr::testsupport
