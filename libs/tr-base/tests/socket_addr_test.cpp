/*
 * Checks over a table of texts that SocketAddr::parse takes an IPv4 or bracketed IPv6 address with
 * a port, and that accepted texts print back unchanged.
 */
#include "tr/base/socket_addr.hpp"

#include <gtest/gtest.h>

namespace tr::base {
namespace {

TEST(SocketAddr, ParsesAndPrints) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {{"127.0.0.1:9000", true},   {"[::1]:9000", true}, {"127.0.0.1", false},    {"[::1]9000", false},
                        {"127.0.0.1:65536", false}, {"host:1", false},    {"127.0.0.1:-1", false}, {"[::1:9", false}};
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    // EXPECT_EQ lets the loop go on after a mismatch, so an empty result must not be dereferenced.
    if (a && c.ok) {
      EXPECT_EQ(a->to_string(), c.text);
    }
  }
}

}  // namespace
}  // namespace tr::base
