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

GateAnswer PredicateGate::check(const IncomingRequest&) {
  if (on_()) return Pass{};
  return Refuse{std::string(reason_)};
}

}  // namespace tr::engine
