#include "tr/engine/gate.hpp"

namespace tr::engine {

GateAnswer GateChain::check(const IncomingRequest& request) {
  if (gates_.empty()) return Refuse{std::string(kReasonHostNotAccepting)};
  GateAnswer held = Pass{};
  for (const auto& gate : gates_) {
    GateAnswer answer = gate->check(request);
    if (std::holds_alternative<Refuse>(answer)) return answer;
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
