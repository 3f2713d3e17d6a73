/*
 * Carries out a wake request: parses the address, settles the targets, takes a token from the
 * limiter if there is one, then opens the sender and sends. Faults of a single target land in the
 * result's failed list, while faults of the whole request come back as an error before the first
 * send.
 */
#include "tr/wol/wake.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace tr::wol {

base::Json wake_result_json(const WakeResult& r) {
  base::Json j = base::Json::object();
  j["sent"] = base::Json::array();
  for (const auto& s : r.sent) j["sent"].push_back(s);
  j["failed"] = base::Json::array();
  for (const auto& [target, error] : r.failed) j["failed"].push_back(base::Json::array({target, error}));
  j["bytes"] = r.bytes;
  return j;
}

base::Result<void, WolError> WakeRateLimiter::take() {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = clock_.now_us();
  if (last_us_) {
    const double refill = static_cast<double>(base::saturating_sub(now, *last_us_)) / 1e6 / kWakeRefillSeconds;
    // The cap keeps a long pause from saving up more than one burst.
    tokens_ = std::min<double>(kWakeBurst, tokens_ + refill);
  }
  // Stored on a refusal too; the time up to now is already credited in tokens_, so no waiting is
  // lost or counted twice.
  last_us_ = now;
  if (tokens_ < 1.0) {
    // Rounded up, so that a retry after the stated time finds a full token: with half a token and
    // a refill of 12 s it says 6.
    const auto wait = static_cast<long long>(std::ceil((1.0 - tokens_) * kWakeRefillSeconds));
    return base::Err{WolError{"Too many wake requests; try again in " + std::to_string(std::max(wait, 1LL)) + " s."}};
  }
  tokens_ -= 1.0;
  return base::ok_result;
}

WakeRateLimiter& process_wake_limiter() {
  static WakeRateLimiter limiter;
  return limiter;
}

base::Result<WakeResult, WolError> wake(std::string_view mac_text, const std::optional<std::vector<std::string>>& given,
                                        const WakeDeps& deps) {
  auto mac = parse_mac(mac_text);
  if (!mac) return base::Err{mac.error()};

  // Each different text once, and each address once however it is written.
  WakeResult result;
  std::vector<base::SocketAddr> parsed;
  std::unordered_set<std::string> seen;
  const bool named = given && !given->empty();
  if (named) {
    for (const auto& t : *given) {
      auto a = base::SocketAddr::parse(t);
      // Keyed by the normal form when the text parses, otherwise by the text itself. Repeats are
      // skipped before the limit is checked and so do not count towards it.
      if (!seen.insert(a ? a->to_string() : t).second) continue;
      if (seen.size() > kMaxWakeTargets) return base::Err{WolError{std::string(kTooManyTargets)}};
      if (a)
        parsed.push_back(*a);
      else
        result.failed.emplace_back(t, std::string(kNotAnAddress));
    }
  }

  auto interfaces = deps.interfaces.list();
  if (!interfaces) return base::Err{interfaces.error()};

  std::vector<base::SocketAddr> targets;
  if (!named) {
    targets = default_targets(*interfaces);
  } else {
    const auto subnets = usable_subnets(*interfaces);
    for (const auto& t : parsed) {
      if (auto why = refuse_target(t, subnets))
        result.failed.emplace_back(t.to_string(), *why);
      else
        targets.push_back(t);
    }
    // Leaves before the limiter, so a request with nothing to send costs no token and opens no
    // socket.
    if (targets.empty()) return result;
  }

  if (deps.limiter != nullptr) {
    auto allowed = deps.limiter->take();
    if (!allowed) return base::Err{allowed.error()};
  }
  auto opened = deps.sender.open();
  if (!opened) return base::Err{opened.error()};

  const MagicPacket packet = magic_packet(*mac);
  for (const auto& t : targets) {
    std::optional<std::string> last_error;
    for (int i = 0; i < kSendsPerTarget; ++i) {
      auto n = deps.sender.send_to(t, packet);
      if (n)
        result.bytes += *n;
      else
        last_error = n.error().text;
    }
    // One failed send is enough to list the target as failed, though its successful sends still
    // count in bytes.
    if (last_error)
      result.failed.emplace_back(t.to_string(), *last_error);
    else
      result.sent.push_back(t.to_string());
  }
  return result;
}

}  // namespace tr::wol
