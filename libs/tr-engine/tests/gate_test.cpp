#include "tr/engine/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tr::engine {
namespace {

class FixedGate final : public IncomingGate {
 public:
  explicit FixedGate(GateAnswer answer) : answer_(std::move(answer)) {}
  GateAnswer check(const IncomingRequest&) override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  GateAnswer answer_;
};

TEST(GateChainTest, WalkOfTheChain) {
  struct Case {
    const char* name;
    std::vector<GateAnswer> gates;
    GateAnswer expected;
    int gates_asked;
  };
  const Case cases[] = {
      {"empty chain refuses", {}, Refuse{"host_not_accepting"}, 0},
      {"all pass", {Pass{}, Pass{}}, Pass{}, 2},
      {"ask then pass keeps the ask", {Ask{30, 0}, Pass{}}, Ask{30, 0}, 2},
      {"later ask wins", {Ask{30, 0}, Ask{60, 5}}, Ask{60, 5}, 2},
      {"refusal drops a held ask", {Ask{30, 0}, Refuse{"not_trusted"}}, Refuse{"not_trusted"}, 2},
      {"refusal stops the walk", {Pass{}, Refuse{"locked_out"}, Ask{10, 0}, Pass{}}, Refuse{"locked_out"}, 2},
      {"first refusal wins", {Refuse{"blocked"}, Refuse{"declined"}}, Refuse{"blocked"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<FixedGate>> fixed;
    std::vector<std::shared_ptr<IncomingGate>> gates;
    for (const auto& a : c.gates) {
      fixed.push_back(std::make_shared<FixedGate>(a));
      gates.push_back(fixed.back());
    }
    GateChain chain(gates);
    EXPECT_EQ(chain.check(IncomingRequest{}), c.expected);
    int asked = 0;
    for (const auto& g : fixed) asked += g->calls;
    EXPECT_EQ(asked, c.gates_asked);
    // Every check starts afresh.
    EXPECT_EQ(chain.check(IncomingRequest{}), c.expected);
  }
}

TEST(GateChainTest, IncomingSwitchOffRefusesBeforeThePolicyIsAsked) {
  std::atomic<bool> allowed{false};
  auto policy = std::make_shared<FixedGate>(Ask{30, 0});
  GateChain chain({std::make_shared<PredicateGate>([&] { return allowed.load(); }, kReasonIncomingOff), policy});
  EXPECT_EQ(chain.check(IncomingRequest{}), (GateAnswer{Refuse{"incoming_off"}}));
  EXPECT_EQ(policy->calls, 0);
  allowed = true;
  EXPECT_EQ(chain.check(IncomingRequest{}), (GateAnswer{Ask{30, 0}}));
  EXPECT_EQ(policy->calls, 1);
}

TEST(GateChainTest, PredicateGateGivesItsReasonEachTime) {
  PredicateGate gate([] { return false; }, kReasonIncomingOff);
  for (int i = 0; i < 2; ++i) {
    auto answer = gate.check(IncomingRequest{});
    ASSERT_TRUE(std::holds_alternative<Refuse>(answer));
    EXPECT_EQ(std::get<Refuse>(answer).reason, "incoming_off");
    EXPECT_EQ(std::get<Refuse>(answer).reason.size(), 12u);
  }
  EXPECT_EQ(PredicateGate([] { return true; }, kReasonIncomingOff).check(IncomingRequest{}), (GateAnswer{Pass{}}));
}

}  // namespace
}  // namespace tr::engine
