/*
 * Checks the signed datagram that says a device is still asking, and the wait for an answer which
 * such signals control. Encoding signs a sequence and a count of seconds for one session;
 * verifying with that session and the signer's public key gives both back as a StillAsking.
 * AnswerWait turns the signals it hears into one deadline, with times passed in by hand, so no
 * test sleeps.
 */
#include "tr/link/asking.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tr::link {
namespace {

using rdv_client::DeviceKey;

const SessionIdBytes kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The fields are also read at fixed offsets, because an encoder and a verifier that changed
// together would still pass a plain round trip.
TEST(AskingTest, RoundTripAndLayout) {
  struct Case {
    std::uint32_t sequence;
    std::uint64_t sent;
    std::uint32_t received;
  };
  // The seconds travel in 16 bits, so a larger count must stop at 65535. Cutting off the high bits
  // instead would turn 1'000'000 into 16'960.
  const Case cases[] = {{1, 0, 0}, {2, 30, 30}, {7, 600, 600}, {0xFFFFFFFF, 65535, 65535}, {3, 1'000'000, 65535}};
  const auto key = DeviceKey::from_seed({1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const auto d = encode_session_asking(key, kSession, c.sequence, c.sent);
    ASSERT_EQ(d.size(), kSessionAskingSize);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "TRA2");
    EXPECT_EQ(base::get_u32le(d, 20), c.sequence);
    EXPECT_EQ(base::get_u16le(d, 24), c.received);
    EXPECT_EQ(verify_session_asking(d, kSession, key.public_key()), (StillAsking{c.sequence, c.received}));
  }
}

TEST(AskingTest, RefusesAnythingNotSignedByThePeerForThisSession) {
  const auto key = DeviceKey::from_seed({1});
  const auto good = encode_session_asking(key, kSession, 4, 30);
  SessionIdBytes other = kSession;
  other[15] ^= 0xFF;
  struct Case {
    const char* name;
    base::Bytes datagram;
    SessionIdBytes session;
    rdv_client::PublicKey peer;
  };
  // Flips the lowest bit of one byte: at 20 the sequence 4 becomes 5, at 24 the 30 seconds become
  // 31. Both are plausible values, so only the signature can show the change.
  auto changed = [&](std::size_t at) {
    base::Bytes d = good;
    d[at] ^= 1;
    return d;
  };
  base::Bytes longer = good;
  longer.push_back(0);
  // The first format: magic "TRAK", a seconds byte and no sequence, 85 bytes.
  base::Bytes first_format(good.begin(), good.begin() + 21);
  first_format[3] = 'K';
  first_format.insert(first_format.end(), good.end() - 64, good.end());
  const Case cases[] = {
      {"another session", good, other, key.public_key()},
      {"another device's key", good, kSession, DeviceKey::from_seed({2}).public_key()},
      {"sequence changed", changed(20), kSession, key.public_key()},
      {"seconds changed", changed(24), kSession, key.public_key()},
      {"magic changed", changed(0), kSession, key.public_key()},
      {"signature changed", changed(60), kSession, key.public_key()},
      {"one byte short", base::Bytes(good.begin(), good.end() - 1), kSession, key.public_key()},
      {"one byte long", longer, kSession, key.public_key()},
      {"the first format", first_format, kSession, key.public_key()},
      {"empty", {}, kSession, key.public_key()},
      {"all-zero key", good, kSession, rdv_client::PublicKey{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_session_asking(c.datagram, c.session, c.peer));
  }
}

// Times in seconds for readability; the wait works in microseconds.
constexpr std::uint64_t s(double seconds) { return static_cast<std::uint64_t>(seconds * 1'000'000); }

// The end is the time heard, plus the seconds held to the cap, plus the grace: 1 + 30 + 3 = 34, or
// 1 + 120 + 3 = 124 for 600 seconds. A later signal can only lower it: 30 seconds heard at 9 would
// give 42, so 14 stays.
TEST(AnswerWaitTest, EndsWhereThePromptFirstSaidAndNeverPastTheCap) {
  // `taken` is what heard() must return: whether the sequence is newer than the last one taken,
  // not whether the end moved.
  struct Heard {
    std::uint64_t at;
    StillAsking signal;
    bool taken;
  };
  struct Case {
    const char* name;
    std::vector<Heard> heard;
    std::uint64_t deadline;
  };
  // Cap 120 s, grace 3 s.
  const Case cases[] = {
      {"one signal: its seconds and the grace", {{s(1), {1, 30}, true}}, s(34)},
      {"an honest prompt counting down keeps the same end",
       {{s(1), {1, 30}, true}, {s(2), {2, 29}, true}, {s(3), {3, 28}, true}},
       s(34)},
      {"the same signal again is not taken",
       {{s(1), {1, 30}, true}, {s(20), {1, 30}, false}, {s(31), {1, 30}, false}},
       s(34)},
      {"an older signal is not taken", {{s(1), {5, 30}, true}, {s(9), {4, 30}, false}}, s(34)},
      {"a later signal cannot push the end out", {{s(1), {1, 10}, true}, {s(9), {2, 30}, true}}, s(14)},
      {"a later signal can bring it forward", {{s(1), {1, 30}, true}, {s(2), {2, 0}, true}}, s(5)},
      {"a prompt longer than the cap ends at the cap", {{s(1), {1, 600}, true}}, s(124)},
      {"a host that keeps asking ends at the cap",
       {{s(1), {1, 65535}, true}, {s(60), {2, 65535}, true}, {s(119), {3, 65535}, true}},
       s(124)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWait wait(s(120), s(3));
    EXPECT_FALSE(wait.awaited());
    EXPECT_EQ(wait.deadline(), 0u);
    for (const auto& h : c.heard) EXPECT_EQ(wait.heard(h.signal, h.at), h.taken) << h.at;
    EXPECT_TRUE(wait.awaited());
    EXPECT_EQ(wait.deadline(), c.deadline);
  }
}

}  // namespace
}  // namespace tr::link
