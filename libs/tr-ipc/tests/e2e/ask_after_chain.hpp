#pragma once
// A gate for the end-to-end tests' hosts: asks the person at this computer
// about every request the chain lets through.

#include <memory>
#include <variant>

#include "tr/ipc/dispatcher.hpp"

namespace tr::ipc::test {

class AskAfterChain final : public IncomingGate {
 public:
  explicit AskAfterChain(std::shared_ptr<IncomingGate> chain) : chain_(std::move(chain)) {}
  engine::GateAnswer check(const engine::IncomingRequest& request) override {
    auto answer = chain_->check(request);
    if (std::holds_alternative<engine::Pass>(answer)) return engine::Ask{20, 0};
    return answer;
  }

  void admitted(const engine::IncomingRequest& request, const engine::Admitted& outcome) override {
    chain_->admitted(request, outcome);
  }

 private:
  std::shared_ptr<IncomingGate> chain_;
};

}  // namespace tr::ipc::test
