#include <gtest/gtest.h>

#include "tr/link/session_socket.hpp"

namespace tr::link {
namespace {

std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 | static_cast<std::uint32_t>(c) << 8 |
         static_cast<std::uint32_t>(d);
}

TEST(SessionCandidates, OrderAndFilter) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"private ranges first, the rest after",
       {{ip(10, 0, 0, 5), true}, {ip(100, 64, 0, 9), true}, {ip(192, 168, 1, 7), true}, {ip(172, 20, 0, 1), true}},
       {"192.168.1.7:5000", "10.0.0.5:5000", "172.20.0.1:5000", "100.64.0.9:5000"}},
      {"loopback, unspecified, link-local and down interfaces left out",
       {{ip(127, 0, 0, 1), true}, {0, true}, {ip(169, 254, 3, 4), true}, {ip(10, 1, 1, 1), false},
        {ip(10, 2, 2, 2), true}},
       {"10.2.2.2:5000"}},
      {"the same address on two interfaces listed once", {{ip(10, 0, 0, 5), true}, {ip(10, 0, 0, 5), true}},
       {"10.0.0.5:5000"}},
      {"172.32/16 is not private", {{ip(172, 32, 0, 1), true}, {ip(172, 31, 0, 1), true}},
       {"172.31.0.1:5000", "172.32.0.1:5000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_texts(c.addresses, 5000), c.expected) << c.name;
}

TEST(SessionCandidates, AtMostEight) {
  std::vector<InterfaceAddress> many;
  for (int i = 1; i <= 9; ++i) many.push_back({ip(10, 0, 0, i), true});
  auto texts = candidate_texts(many, 1);
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts.back(), "10.0.0.8:1");
}

TEST(SessionSocketOpen, BindsAnIpv4PortAndListsItsCandidates) {
  auto s = open_session_socket();
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_TRUE(s->socket.valid());
  EXPECT_LE(s->candidates.size(), kMaxSessionCandidates);
  for (const auto& c : s->candidates) EXPECT_EQ(c.rfind("127.", 0), std::string::npos) << c;
}

}  // namespace
}  // namespace tr::link
