/*
 * Creates, verifies and revokes invite tokens and checks which error a bad one gives. A token is
 * the claims as JSON text in hex, a dot, and a hex tag made with the book's key. Books get a fixed
 * key and the current time is passed in, so only the nonce differs from run to run. Verifying
 * checks tag, session, expiry and revocation, while revoking asks only for readable claims and
 * stores their nonce in the book.
 */
#include "tr/collab/invite.hpp"

#include <gtest/gtest.h>

#include "tr/base/hex.hpp"

namespace tr::collab {
namespace {

// Calls take the time as an argument, so expiry can be tested to the millisecond without waiting.
constexpr u64 kNow = 1'700'000'000'000;

// Books with the same fill share a key, so a token of one carries a matching tag for the other; a
// different fill makes the tag fail.
InviteBook book_for(std::string id, std::uint8_t fill = 7) {
  InviteBook b;
  b.session_id = std::move(id);
  b.key.fill(fill);
  return b;
}

// Makes a payload out of any text, without a tag, for tokens that create_invite would not produce.
std::string hex_of(std::string_view text) {
  return base::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string upper(std::string s) {
  // The cast matters because toupper is undefined for a negative char other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Flips one hex digit of the payload to another hex digit.
std::string tamper_payload(std::string token) {
  // The result is still hex, so the failure must come from the tag and not from decoding. Claims
  // start with {"s", in hex 7b2273, so the digit 2 becomes 0 and the quote turns into byte 02.
  token[2] = token[2] == '0' ? '1' : '0';
  return token;
}

std::string error_text(const base::Result<InviteClaims, InviteError>& r) { return r ? "" : r.error().message(); }

TEST(InviteTest, VerifyChecksInOrder) {
  const InviteBook book = book_for("s1");
  // Expires at kNow + 60'000. The last good moment is one millisecond earlier, since a token is
  // already expired when now equals its expiry.
  const std::string good = create_invite(book, InviteMode::Collaborate, 60'000, kNow);
  // A copy, so the revocation stays out of the book that the other cases use.
  InviteBook revoked = book;
  ASSERT_TRUE(revoke_invite(revoked, good));
  InviteBook other_session = book;  // same key, other id: the tag matches, "s" does not
  other_session.session_id = "s2";
  // 513 bytes are 1026 hex digits, just over the limit. The tag does not belong to this payload
  // either, so the error "malformed invite" shows that length is checked before the tag.
  const std::string long_payload = hex_of(std::string(513, ' ')) + "." + good.substr(good.find('.') + 1);

  // The payload ends at the first dot, so an added ".00" puts a dot into the tag, which is then
  // not hex: malformed. An empty tag or one cut by a whole byte is still readable and fails as a
  // signature instead.
  struct Case {
    const char* name;
    // Null picks the book with the other key, which is declared after this table.
    const InviteBook* book;
    std::string token;
    u64 now;
    std::string error;  // empty: verifies
  } cases[] = {
      {"valid", &book, good, kNow, ""},
      {"upper-case hex in both parts", &book, upper(good), kNow, ""},
      {"one millisecond before expiry", &book, good, kNow + 59'999, ""},
      {"at expiry", &book, good, kNow + 60'000, "invite expired"},
      {"ttl 0 expires at once", &book, create_invite(book, InviteMode::View, 0, kNow), kNow, "invite expired"},
      {"no dot", &book, good.substr(0, good.find('.')), kNow, "malformed invite"},
      {"second dot lands in the tag", &book, good + ".00", kNow, "malformed invite"},
      {"odd payload", &book, "abc." + good.substr(good.find('.') + 1), kNow, "malformed invite"},
      {"payload not hex", &book, "zz" + good.substr(2), kNow, "malformed invite"},
      {"payload over 1024 hex digits", &book, long_payload, kNow, "malformed invite"},
      {"changed payload digit", &book, tamper_payload(good), kNow, "invite signature does not verify"},
      {"short tag", &book, good.substr(0, good.size() - 2), kNow, "invite signature does not verify"},
      {"empty tag", &book, good.substr(0, good.find('.') + 1), kNow, "invite signature does not verify"},
      {"key of another session", nullptr, good, kNow, "invite signature does not verify"},
      {"signed claims of another session", &other_session, good, kNow, "invite is for another session"},
      {"revoked", &revoked, good, kNow, "invite was revoked"},
      {"expiry is checked before revocation", &revoked, good, kNow + 60'000, "invite expired"},
  };
  const InviteBook other_key = book_for("s1", 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_invite(c.book ? *c.book : other_key, c.token, c.now);
    EXPECT_EQ(error_text(r), c.error);
  }
}

TEST(InviteTest, ClaimsOfAValidToken) {
  // The quotes in the id make sure that it is escaped when written and restored when read.
  const InviteBook book = book_for("room \"7\"");
  const std::string token = create_invite(book, InviteMode::View, 1'000, kNow);
  auto claims = verify_invite(book, token, kNow);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->s, "room \"7\"");
  EXPECT_EQ(claims->m, InviteMode::View);
  EXPECT_EQ(claims->e, kNow + 1'000);
  EXPECT_EQ(claims->n.size(), 18u);
  EXPECT_EQ(claims->n.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string payload = token.substr(0, token.find('.'));
  const std::string written = encode_claims(*claims);
  // Writing the returned claims again gives exactly the bytes in the payload, so nothing is lost
  // or reordered between creating and reading.
  EXPECT_EQ(*base::from_hex(payload), std::vector<std::uint8_t>(written.begin(), written.end()));
  EXPECT_EQ(encode_claims(*claims), "{\"s\":\"room \\\"7\\\"\",\"m\":\"view\",\"e\":" + std::to_string(kNow + 1'000) +
                                        ",\"n\":\"" + claims->n + "\"}");
  // Fresh nonces: two tokens of one moment differ.
  EXPECT_NE(token, create_invite(book, InviteMode::View, 1'000, kNow));
}

TEST(InviteTest, TtlIsCappedAtSevenDays) {
  const InviteBook book = book_for("s");
  // The largest ttl also guards against wrapping: kNow + UINT64_MAX would come out as kNow - 1, a
  // token expired from the start.
  for (u64 ttl : {kMaxInviteTtlMs, kMaxInviteTtlMs + 1, UINT64_MAX}) {
    auto claims = verify_invite(book, create_invite(book, InviteMode::View, ttl, kNow), kNow);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->e, kNow + kMaxInviteTtlMs) << ttl;
  }
}

TEST(InviteTest, RevokeNeedsOnlyWellFormedClaims) {
  InviteBook book = book_for("s1");
  const std::string good = create_invite(book, InviteMode::View, 60'000, kNow);
  // The nonce has to be read now, because verify returns no claims once the token is revoked.
  const std::string nonce = verify_invite(book, good, kNow)->n;
  // 513 bytes of claims: too long for verify, fine for revoke; its tag is junk.
  const std::string padded =
      "{\"s\":\"x\",\"m\":\"view\",\"e\":0,\"n\":\"long\",\"pad\":\"" + std::string(467, 'p') + "\"}";
  // The text around the padding takes 46 bytes, and 46 + 467 = 513; a change to it must be
  // balanced in the count.
  ASSERT_EQ(padded.size(), 513u);
  struct Case {
    const char* name;
    std::string token;
    bool ok;
    std::string revoked_nonce;
  } cases[] = {
      {"another session's expired token", hex_of("{\"s\":\"zz\",\"m\":\"view\",\"e\":0,\"n\":\"n1\"}") + ".", true,
       "n1"},
      {"long payload", hex_of(padded) + ".00", true, "long"},
      {"no dot", hex_of("{}"), false, ""},
      {"not claims", hex_of("{\"s\":\"x\"}") + ".", false, ""},
      {"not hex", "xyz.", false, ""},
      {"own token", good, true, nonce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one book and add to it, so a refused token is compared with the state just
    // before it.
    const auto before = book.revoked;
    auto r = revoke_invite(book, c.token);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(book.revoked.contains(c.revoked_nonce));
    } else {
      EXPECT_EQ(r.error().message(), "malformed invite");
      EXPECT_EQ(book.revoked, before);
    }
  }
  EXPECT_EQ(error_text(verify_invite(book, good, kNow)), "invite was revoked");
  ASSERT_TRUE(revoke_invite(book, good));  // again: nothing changes
  // The nonces are n1, long and that of the own token; revoking the latter twice leaves one entry.
  EXPECT_EQ(book.revoked.size(), 3u);
}

// Claims may be an object in any key order or an array of exactly four. Unknown keys are skipped,
// but a repeated one is refused, and so is 5.0 as an expiry although its value is whole.
TEST(InviteTest, ClaimsReadFromEitherForm) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  } cases[] = {
      {"object in order", R"({"s":"a","m":"view","e":5,"n":"x"})", true},
      {"object in any order with others", R"({"n":"x","zz":[1,{}],"e":5,"m":"view","s":"a"})", true},
      {"array", R"(["a","view",5,"x"])", true},
      {"white space around", " \n{\"s\":\"a\",\"m\":\"view\",\"e\":5,\"n\":\"x\"}\t ", true},
      {"repeated key", R"({"s":"a","s":"b","m":"view","e":5,"n":"x"})", false},
      {"missing nonce", R"({"s":"a","m":"view","e":5})", false},
      {"capitalised mode", R"({"s":"a","m":"View","e":5,"n":"x"})", false},
      {"negative expiry", R"({"s":"a","m":"view","e":-5,"n":"x"})", false},
      {"fractional expiry", R"({"s":"a","m":"view","e":5.0,"n":"x"})", false},
      {"array of three", R"(["a","view",5])", false},
      {"array of five", R"(["a","view",5,"x",1])", false},
      {"something after", R"({"s":"a","m":"view","e":5,"n":"x"} {})", false},
      {"not JSON", "s=a", false},
      {"a string", R"("a")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = parse_claims(c.json);
    EXPECT_EQ(claims.has_value(), c.ok);
    if (claims) {
      // One expected value serves the whole table, so an accepted row must spell these same
      // claims.
      EXPECT_EQ(*claims, (InviteClaims{"a", InviteMode::View, 5, "x"}));
    }
  }
}

}  // namespace
}  // namespace tr::collab
