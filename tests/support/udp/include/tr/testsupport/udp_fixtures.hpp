#pragma once
// UDP stand-ins for services outside the system, for tests only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>

namespace tr::testsupport {

// What a fixture does to each datagram it forwards.
struct Impairment {
  int drop_percent = 0;  // share of datagrams dropped at random
  int delay_ms = 0;      // fixed delay added to each datagram
  int jitter_ms = 0;     // extra random delay in [0, jitter_ms]: reorders datagrams
};

class Forwarder;
struct RelayState;

// A relay: an end binds with "TRB1" ‖ token ‖ value (8 bytes) ‖ signature (64
// bytes) and is answered "TRBA" ‖ 1; once both ends of a token are bound,
// every other datagram from one end goes to the other.
class UdpRelay {
 public:
  // Binds 127.0.0.1 (or `ip`) on `port` (0 = any free port).
  explicit UdpRelay(std::string ip = "127.0.0.1", std::uint16_t port = 0, Impairment impair = {});
  ~UdpRelay();
  std::uint16_t port() const;
  std::string address() const;  // "ip:port"
  void set_impairment(Impairment impair);
  std::uint64_t forwarded() const;
  std::uint64_t bindings() const;

 private:
  std::shared_ptr<RelayState> state_;
  std::unique_ptr<Forwarder> fwd_;
  std::string ip_;
};

// A proxy in front of one target: datagrams from clients go to the target
// (impaired), the target's answers go back to the last client (impaired too).
class ImpairProxy {
 public:
  ImpairProxy(const sockaddr_in& target, Impairment impair, std::string ip = "127.0.0.1", std::uint16_t port = 0);
  ~ImpairProxy();
  std::uint16_t port() const;
  void set_impairment(Impairment impair);
  // Drops the next `n` datagrams it would forward, one after another: a
  // burst of loss no repair packet makes up for.
  void drop_run(std::uint32_t n);
  std::uint64_t forwarded() const;
  std::uint64_t received() const;  // every datagram handled, dropped ones included

 private:
  std::unique_ptr<Forwarder> fwd_;
};

sockaddr_in make_addr(const std::string& ip, std::uint16_t port);

}  // namespace tr::testsupport
