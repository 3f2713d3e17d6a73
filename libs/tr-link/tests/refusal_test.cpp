/*
 * Checks how a refused connection is reported: the text shown for a reason code, and the signed
 * datagram that carries the code to the peer. A datagram made by encode_session_deny is verified
 * against the session id and the signer's public key, and any mismatch gives no reason at all
 * rather than an error.
 */
#include "tr/link/refusal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tr::link {
namespace {

using rdv_client::DeviceKey;

// Sixteen different bytes, so a shifted or reordered copy in the datagram would not compare equal.
const SessionIdBytes kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A fixed seed gives the same key on each call, so a public key taken from one call verifies what
// another signed.
DeviceKey host_key() { return DeviceKey::from_seed({1}); }

TEST(RefusalTest, MessagesForEachReason) {
  struct Case {
    std::string reason;
    std::string message;
  };
  // Codes match exactly: a capital letter or a trailing space leads to the general message. That
  // message escapes line breaks and direction marks, doubles backslashes so that no reason can
  // imitate an escape, and replaces invalid UTF-8. The literal before "evil" is split because the
  // hex escape would otherwise swallow the "e".
  const Case cases[] = {
      {"blocked", "This device is blocked on the other computer."},
      {"declined", "The person at the other computer declined the connection."},
      {"prompt_timeout", "The person at the other computer declined the connection."},
      {"locked_out", "Too many failed attempts. Try again later."},
      {"not_trusted", "The other computer only accepts trusted devices."},
      {"incoming_off", "The other computer is not accepting connections right now."},
      {"host_not_accepting", "The other computer is not accepting connections right now."},
      {"outside_schedule", "Unattended access is outside its allowed hours on the other computer."},
      {"not_recorded",
       "The other computer cannot record this session in its access log right now, so it did not start it. Try again "
       "in a moment."},
      {"Declined", "The other computer refused the connection (Declined)."},
      {"", "The other computer refused the connection ()."},
      {"policy_error", "The other computer refused the connection (policy_error)."},
      {"declined ", "The other computer refused the connection (declined )."},
      {"bad\nline", "The other computer refused the connection (bad\\u{000A}line)."},
      {"\xE2\x80\xAE"
       "evil",
       "The other computer refused the connection (\\u{202E}evil)."},
      {"back\\slash", "The other computer refused the connection (back\\\\slash)."},
      {"caf\xC3\xA9", "The other computer refused the connection (caf\xC3\xA9)."},
      {"bad\xFF", "The other computer refused the connection (bad\xEF\xBF\xBD)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(refusal_message(c.reason), c.message);
  }
}

TEST(RefusalTest, DatagramLayoutAndRoundTrip) {
  struct Case {
    const char* name;
    std::string reason;
    std::size_t size;
    std::string received;
  };
  // The fixed part is 85 bytes: 4 magic, 16 session id, 1 length and 64 signature. "declined" adds
  // 8 and makes 93. In the last case 63 + 2 bytes are cut to 64, which leaves half a character
  // that the reader replaces.
  const Case cases[] = {
      {"empty reason", "", 85, ""},
      {"short code", "declined", 93, "declined"},
      {"70 bytes are cut to 64", std::string(70, 'r'), 149, std::string(64, 'r')},
      {"cut inside a UTF-8 sequence is replaced", std::string(63, 'a') + "\xC3\xA9", 149,
       std::string(63, 'a') + "\xEF\xBF\xBD"},
  };
  const auto key = host_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = encode_session_deny(key, kSession, c.reason);
    ASSERT_EQ(d.size(), c.size);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "TRDN");
    EXPECT_TRUE(std::equal(kSession.begin(), kSession.end(), d.begin() + 4));
    // The length byte follows the magic and the session id, at offset 4 + 16 = 20.
    EXPECT_EQ(d[20], c.size - 85);
    auto reason = verify_session_deny(d, kSession, key.public_key());
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(*reason, c.received);
  }
}

TEST(RefusalTest, InvalidRefusalsAreIgnored) {
  const auto key = host_key();
  const auto good = encode_session_deny(key, kSession, "declined");
  SessionIdBytes other_session = kSession;
  other_session[15] ^= 1;
  rdv_client::PublicKey not_a_point{};
  not_a_point.fill(0xFF);
  struct Case {
    const char* name;
    base::Bytes datagram;
    // The defaults are the valid values, so a case names only what it changes.
    SessionIdBytes session = kSession;
    rdv_client::PublicKey peer = host_key().public_key();
  };
  // Flips one bit at the given place in a fresh copy; good itself stays intact for the other
  // cases.
  auto changed = [&](std::size_t at) {
    auto d = good;
    d[at] ^= 0x01;
    return d;
  };
  auto extended = good;
  extended.push_back(0);
  auto shortened = good;
  shortened.pop_back();
  auto claims_more = good;
  // One above the limit of 64. The datagram is resized to 150 bytes to agree with the announced
  // length, so the case does not fail on a size mismatch.
  claims_more[20] = 65;
  claims_more.resize(65 + 85);
  // The short case has 84 bytes, one less than a refusal with an empty reason.
  const Case cases[] = {
      {"another session id", good, other_session},
      {"one byte more than announced", extended},
      {"one byte less than announced", shortened},
      {"reason length above 64", claims_more},
      {"wrong magic", changed(0)},
      {"tampered reason", changed(21)},
      {"tampered signature", changed(good.size() - 1)},
      {"signed by another key", good, kSession, DeviceKey::from_seed({2}).public_key()},
      {"peer key is not a curve point", good, kSession, not_a_point},
      {"too short", base::Bytes(84, 0)},
      {"empty", base::Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_session_deny(c.datagram, c.session, c.peer).has_value());
  }
}

}  // namespace
}  // namespace tr::link
