#include "tr/link/asking.hpp"

#include <gtest/gtest.h>

namespace tr::link {
namespace {

using rdv_client::DeviceKey;

const SessionIdBytes kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(AskingTest, RoundTripAndLayout) {
  struct Case {
    std::uint64_t sent;
    std::uint32_t received;
  };
  const Case cases[] = {{0, 0}, {30, 30}, {255, 255}, {256, 255}, {1'000'000, 255}};
  const auto key = DeviceKey::from_seed({1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const auto d = encode_session_asking(key, kSession, c.sent);
    ASSERT_EQ(d.size(), kSessionAskingSize);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "TRAK");
    EXPECT_EQ(d[20], c.received);
    EXPECT_EQ(verify_session_asking(d, kSession, key.public_key()), c.received);
  }
}

TEST(AskingTest, RefusesAnythingNotSignedByThePeerForThisSession) {
  const auto key = DeviceKey::from_seed({1});
  const auto good = encode_session_asking(key, kSession, 30);
  SessionIdBytes other = kSession;
  other[15] ^= 0xFF;
  struct Case {
    const char* name;
    base::Bytes datagram;
    SessionIdBytes session;
    rdv_client::PublicKey peer;
  };
  auto changed = [&](std::size_t at) {
    base::Bytes d = good;
    d[at] ^= 1;
    return d;
  };
  base::Bytes longer = good;
  longer.push_back(0);
  const Case cases[] = {
      {"another session", good, other, key.public_key()},
      {"another key", good, kSession, DeviceKey::from_seed({2}).public_key()},
      {"seconds changed", changed(20), kSession, key.public_key()},
      {"magic changed", changed(0), kSession, key.public_key()},
      {"signature changed", changed(60), kSession, key.public_key()},
      {"one byte short", base::Bytes(good.begin(), good.end() - 1), kSession, key.public_key()},
      {"one byte long", longer, kSession, key.public_key()},
      {"empty", {}, kSession, key.public_key()},
      {"all-zero key", good, kSession, rdv_client::PublicKey{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_session_asking(c.datagram, c.session, c.peer));
  }
}

}  // namespace
}  // namespace tr::link
