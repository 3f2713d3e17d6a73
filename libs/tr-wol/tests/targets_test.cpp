/*
 * Checks target selection on made-up interface lists, with no real network involved. One table
 * compares the complete default list, since its order is the order of sending; the other feeds the
 * networks from usable_subnets to refuse_target and checks which addresses and ports get through.
 */
#include "tr/wol/targets.hpp"

#include <gtest/gtest.h>

namespace tr::wol {
namespace {

// The defaults describe an interface that is up and no loopback, so a case spells out only what
// makes it unusual.
InterfaceAddr iface(const char* name, Ipv4 addr, Ipv4 mask, bool up = true, bool loopback = false) {
  return InterfaceAddr{name, up, loopback, addr, mask};
}

std::vector<std::string> texts(const std::vector<base::SocketAddr>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.to_string());
  return out;
}

TEST(DefaultTargets, LimitedBroadcastThenEachNetworkOnNineAndSeven) {
  const Ipv4 m24{255, 255, 255, 0};
  struct Case {
    const char* what;
    std::vector<InterfaceAddr> interfaces;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> only_limited{"255.255.255.255:9", "255.255.255.255:7"};
  const Case cases[] = {
      {"no interface", {}, only_limited},
      {"loopback, link-local, down, no address and /31 add nothing",
       {iface("lo", {127, 0, 0, 1}, {255, 0, 0, 0}, true, true), iface("e0", {169, 254, 3, 4}, {255, 255, 0, 0}),
        iface("e1", {192, 168, 1, 20}, m24, false), InterfaceAddr{"e2", true, false, std::nullopt, std::nullopt},
        iface("e3", {10, 0, 0, 1}, {255, 255, 255, 254}), iface("e4", {10, 0, 0, 1}, {255, 255, 255, 255}),
        iface("e5", {0, 0, 0, 0}, m24)},
       only_limited},
      {"one /24",
       {iface("e0", {192, 168, 1, 20}, m24)},
       {"255.255.255.255:9", "255.255.255.255:7", "192.168.1.255:9", "192.168.1.255:7"}},
      {"a second address on the same network adds nothing",
       {iface("e0", {192, 168, 1, 20}, m24), iface("e1", {192, 168, 1, 21}, m24)},
       {"255.255.255.255:9", "255.255.255.255:7", "192.168.1.255:9", "192.168.1.255:7"}},
      {"two networks in interface order",
       {iface("e0", {10, 1, 2, 3}, {255, 255, 240, 0}), iface("e1", {192, 168, 1, 20}, m24)},
       {"255.255.255.255:9", "255.255.255.255:7", "10.1.15.255:9", "10.1.15.255:7", "192.168.1.255:9",
        "192.168.1.255:7"}},
      {"prefix 0 broadcasts to all ones, already listed", {iface("e0", {10, 1, 2, 3}, {0, 0, 0, 0})}, only_limited},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(default_targets(c.interfaces)), c.expected) << c.what;
}

TEST(RefuseTarget, OnlyWakePortsOnTheLocalNetworks) {
  const auto subnets = usable_subnets({iface("e0", {192, 168, 1, 20}, {255, 255, 255, 0})});
  struct Case {
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"255.255.255.255:9", true},  {"255.255.255.255:7", true}, {"192.168.1.255:9", true},
      {"192.168.1.77:7", true},     {"192.168.1.20:9", true},    {"192.168.1.0:9", false},
      {"192.168.1.255:53", false},  {"192.168.2.255:9", false},  {"10.0.0.255:9", false},
      {"8.8.8.8:9", false},         {"127.0.0.1:9", false},      {"[fe80::1]:9", false},
      {"255.255.255.255:0", false},
  };
  for (const auto& c : cases) {
    auto t = base::SocketAddr::parse(c.target);
    // Each text must parse, so that a refusal below comes from refuse_target and not from the
    // parser.
    ASSERT_TRUE(t) << c.target;
    const auto why = refuse_target(*t, subnets);
    EXPECT_EQ(!why.has_value(), c.allowed) << c.target;
    if (why) {
      EXPECT_EQ(*why, kTargetNotAllowed);
    }
  }
}

}  // namespace
}  // namespace tr::wol
