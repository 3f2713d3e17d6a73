#pragma once
// Admission of incoming sessions on the host: each gate answers Pass, Refuse
// with a reason code, or Ask (the local user decides); a chain asks its gates
// in order. Once a request let through has become a session, or its viewer
// was never reached, the gates hear what became of it. A gate that keeps a
// record of its decision (the access log) leaves the wait for that record
// with the request: the host lets a session's picture and input flow only
// once every record of its admission is kept.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tr::engine {

inline constexpr std::string_view kReasonIncomingOff = "incoming_off";
inline constexpr std::string_view kReasonHostNotAccepting = "host_not_accepting";

// The records the gates keep of one request's decision, each with the wait
// for it to be kept (on disk). Gates add to it from the deciding thread; the
// host waits once the viewer has answered.
class DecisionRecords {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Waits at most until the deadline; nothing once kept, else why not.
  using Wait = std::function<std::optional<std::string>(Deadline)>;
  void add(Wait wait);
  // Nothing once every record is kept; else why the first that is not, as
  // it stands at the deadline (one already past only looks).
  std::optional<std::string> wait_kept(Deadline deadline) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Wait> waits_;
};

// What a gate is asked about.
struct IncomingRequest {
  std::string peer_device_id;  // decimal
  std::string peer_device_name;
  std::string peer_address;  // empty when unknown
  std::optional<std::string> password;
  bool code_verified = false;   // came through the rendezvous service with our one-time code
  std::string peer_device_key;  // Ed25519 public key, lower-case hex; the key exchange proves the peer holds it
  // Where the gates leave the waits for their records; none: nothing is waited for.
  std::shared_ptr<DecisionRecords> records;
};

struct Pass {
  bool operator==(const Pass&) const = default;
};
struct Refuse {
  std::string reason;
  bool operator==(const Refuse&) const = default;
};
struct Ask {
  std::uint64_t timeout_s = 0;
  std::uint32_t flags = 0;
  bool operator==(const Ask&) const = default;
};
using GateAnswer = std::variant<Pass, Refuse, Ask>;

// What became of a request that was let through (and allowed by the person
// here when asked): its session went live, its viewer never answered, or,
// once it answered, it was refused after all (the reason sent to it).
struct Admitted {
  enum class Outcome : std::uint8_t { Live, NeverReached, Refused };
  Outcome outcome = Outcome::Live;
  std::string refusal;  // Refused only
  bool operator==(const Admitted&) const = default;
};

// Gates are asked from several threads at once (one per offer being decided).
class IncomingGate {
 public:
  virtual ~IncomingGate() = default;
  virtual GateAnswer check(const IncomingRequest& request) = 0;
  // Told once for each request let through; nothing by default.
  virtual void admitted(const IncomingRequest& request, const Admitted& outcome) {
    (void)request;
    (void)outcome;
  }
};

// Asks its gates in order: a refusal ends the walk at once, the last Ask is
// kept, and an empty chain refuses with "host_not_accepting".
class GateChain final : public IncomingGate {
 public:
  explicit GateChain(std::vector<std::shared_ptr<IncomingGate>> gates) : gates_(std::move(gates)) {}
  GateAnswer check(const IncomingRequest& request) override;
  // Every gate hears it.
  void admitted(const IncomingRequest& request, const Admitted& outcome) override;

 private:
  std::vector<std::shared_ptr<IncomingGate>> gates_;
};

// Passes while its switch reads true, otherwise refuses with its reason. The
// switch is read on every check, so flipping it needs no new chain.
class PredicateGate final : public IncomingGate {
 public:
  PredicateGate(std::function<bool()> on, std::string_view reason) : on_(std::move(on)), reason_(reason) {}
  GateAnswer check(const IncomingRequest& request) override;

 private:
  std::function<bool()> on_;
  std::string_view reason_;
};

// The local user's answer to a consent prompt.
enum class ConsentAnswer : std::uint8_t { Accept = 0, AcceptAndTrust = 1, Refuse = 2 };

// Asks the person at this computer, waiting at most the Ask's time-out.
class ConsentPrompter {
 public:
  virtual ~ConsentPrompter() = default;
  virtual ConsentAnswer ask_host_consent(const IncomingRequest& request, const Ask& prompt) = 0;
};

}  // namespace tr::engine
