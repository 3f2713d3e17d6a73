/*
 * Runs a request past the gates in order: the first refusal ends the walk, a question is held
 * until the rest have answered, and otherwise the request passes. Waits are kept separately and
 * called one by one.
 */
#include "tr/engine/gate.hpp"

namespace tr::engine {

void DecisionRecords::add(Wait wait) {
  std::lock_guard lock(mutex_);
  waits_.push_back(std::move(wait));
}

// Copies the list under the lock and calls the waits outside it, so a slow wait cannot block
// add().
std::optional<std::string> DecisionRecords::wait_kept(Deadline deadline) const {
  std::vector<Wait> waits;
  {
    std::lock_guard lock(mutex_);
    waits = waits_;
  }
  for (const auto& wait : waits)
    if (auto missing = wait(deadline)) return missing;
  return std::nullopt;
}

GateAnswer GateChain::check(const IncomingRequest& request) {
  if (gates_.empty()) return Refuse{std::string(kReasonHostNotAccepting)};
  GateAnswer held = Pass{};
  for (const auto& gate : gates_) {
    GateAnswer answer = gate->check(request);
    if (std::holds_alternative<Refuse>(answer)) return answer;
    // A later gate may still refuse, so a question is only held.
    if (std::holds_alternative<Ask>(answer)) held = std::move(answer);
  }
  return held;
}

void GateChain::admitted(const IncomingRequest& request, const Admitted& outcome) {
  for (const auto& gate : gates_) gate->admitted(request, outcome);
}

GateAnswer PredicateGate::check(const IncomingRequest&) {
  if (on_()) return Pass{};
  return Refuse{std::string(reason_)};
}

}  // namespace tr::engine
