#pragma once
// Waking a computer: the magic packet for a MAC address, sent three times in
// a row to each target by one broadcast-enabled IPv4 UDP socket. Failed sends
// are part of the answer, not an error of the call.
//
// A wake goes to at most kMaxWakeTargets different targets, and wakes are
// rate limited (a burst of kWakeBurst, then one every kWakeRefillSeconds), so
// the command cannot be turned into a packet flood.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/base/socket_addr.hpp"
#include "tr/wol/magic_packet.hpp"
#include "tr/wol/targets.hpp"

namespace tr::wol {

inline constexpr int kSendsPerTarget = 3;
inline constexpr int kWakeBurst = 5;
inline constexpr std::uint64_t kWakeRefillSeconds = 12;
inline constexpr std::size_t kMaxWakeTargets = 8;

inline constexpr std::string_view kTooManyTargets = "Too many wake targets: at most 8 different targets per wake.";
inline constexpr std::string_view kNotAnAddress =
    "not an address: a target is an IPv4 address and a port, such as 192.168.1.255:9";

// Answer of unattended_wol_wake.
struct WakeResult {
  std::vector<std::string> sent;                            // targets whose three sends all succeeded
  std::vector<std::pair<std::string, std::string>> failed;  // target, text of its last failure
  std::uint64_t bytes = 0;                                  // accepted by the system, all targets
  bool operator==(const WakeResult&) const = default;
};

// {"sent":[...],"failed":[[target,error],...],"bytes":n}
base::Json wake_result_json(const WakeResult& result);

// A UDP socket bound to 0.0.0.0 on a system-chosen port with SO_BROADCAST on;
// linux_udp_sender.hpp has the real one.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  virtual base::Result<void, WolError> open() = 0;
  // Bytes the system accepted, or the system error's text.
  virtual base::Result<std::size_t, WolError> send_to(const base::SocketAddr& target,
                                                      std::span<const std::uint8_t> bytes) = 0;
};

class WakeRateLimiter {
 public:
  explicit WakeRateLimiter(const base::Clock& clock = base::MonotonicClock::instance()) : clock_(clock) {}
  // Takes one wake, or says how many whole seconds until the next is allowed.
  base::Result<void, WolError> take();

 private:
  const base::Clock& clock_;
  std::mutex mutex_;
  double tokens_ = kWakeBurst;
  std::optional<std::uint64_t> last_us_;
};

// The process's limiter.
WakeRateLimiter& process_wake_limiter();

struct WakeDeps {
  InterfaceSource& interfaces;
  PacketSender& sender;
  WakeRateLimiter* limiter = nullptr;  // none: unlimited
};

// `targets`: texts of socket addresses, each different one sent to once; more
// than kMaxWakeTargets different texts or addresses refuse the whole wake.
// Texts that are no address, and targets that may not be used (see
// targets.hpp), are answered in `failed` and get nothing; when no given target
// is left nothing is sent. Only an absent or empty list means the default
// targets.
base::Result<WakeResult, WolError> wake(std::string_view mac, const std::optional<std::vector<std::string>>& targets,
                                        const WakeDeps& deps);

}  // namespace tr::wol
