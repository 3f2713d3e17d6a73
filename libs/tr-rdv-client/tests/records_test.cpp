/*
 * Decodes JSON texts into the reply types and checks which are accepted and what their fields then
 * hold; no service is involved. Most tests walk a table that pairs a text with the expected
 * verdict, and each bad text differs from a good one in a single point. The tables pin the
 * reader's strictness: unknown keys are skipped, while a missing required field, a wrong type or a
 * repeated key refuses the whole reply.
 */
#include "tr/rdv_client/records.hpp"

#include <gtest/gtest.h>

namespace tr::rdv_client {
namespace {

// A complete peer without `observed_ip`, which is optional.
constexpr const char* kPeer =
    R"({"device_id":7,"name":"Studio","platform":"linux","pubkey":"00","candidates":["10.0.0.2:5000"]})";
// Only `udp` is given; offers built with it decode, so the relay's other keys may be absent.
constexpr const char* kRelay = R"({"udp":["relay.example:3478"]})";

// Builds an offer that is complete except for `max_bps`. The argument is put after the last field,
// so it must be empty or start with a comma: `,"max_bps":1` gives a text ending in
// `,"max_bps":1}`.
std::string offer(const std::string& extra_or_replaced_fields) {
  return std::string(R"({"session_id":"00112233445566778899aabbccddeeff","role":"host","token":"dG9r",)") +
         R"("token_expires_at":99,"peer":)" + kPeer + R"(,"relay":)" + kRelay + extra_or_replaced_fields + "}";
}

// The fixed path "/v1/test" stands where the real request path would, and reappears in the error
// message.
template <class T>
base::Result<T, RdvError> decode(const std::string& text) {
  return decode_reply<T>("/v1/test", text);
}

TEST(RegisterResp, Decoding) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit integer holds,
  // so it must be refused and not wrap to 0. White space may follow the object, other text may
  // not.
  const Case cases[] = {
      {"unknown key skipped", R"({"device_id":123456789,"created":true,"extra":{"x":[1]}})", true},
      {"missing created", R"({"device_id":123456789})", false},
      {"device id as text", R"({"device_id":"123456789","created":true})", false},
      {"negative device id", R"({"device_id":-1,"created":true})", false},
      {"fractional device id", R"({"device_id":1.5,"created":true})", false},
      {"device id beyond 64 bits", R"({"device_id":18446744073709551616,"created":true})", false},
      {"repeated key", R"({"device_id":1,"device_id":2,"created":true})", false},
      {"trailing garbage", R"({"device_id":1,"created":true} x)", false},
      {"trailing white space", "{\"device_id\":1,\"created\":false} \n", true},
      {"empty body reads as null", "", false},
      {"array instead of object", "[1,true]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode<RegisterResp>(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, RdvError::Kind::Unexpected);
      EXPECT_NE(r.error().message().find("Details: unexpected rendezvous reply: /v1/test: "), std::string::npos)
          << r.error().message();
    }
  }
  // The table checks only the verdict; this looks at the values, with the unknown key in between
  // having disturbed nothing.
  auto r = decode<RegisterResp>(cases[0].text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device_id, 123456789u);
  EXPECT_TRUE(r->created);
}

TEST(RegisterResp, MissingFieldIsNamed) {
  auto r = decode<RegisterResp>(R"({"device_id":1})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("missing field `created`"), std::string::npos) << r.error().text;
}

TEST(SessionOffer, Decoding) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // `relays` may be left out but `max_bps` may not. Inside a relay entry only `id` is required,
  // yet an optional field that is present must have the right type.
  const Case cases[] = {
      {"complete without relays", offer(R"(,"max_bps":1000)"), true},
      {"missing max_bps", offer(""), false},
      {"relays with only an id", offer(R"(,"relays":[{"id":"r1"}],"max_bps":1)"), true},
      {"relay entry without id", offer(R"(,"relays":[{"region":"eu"}],"max_bps":1)"), false},
      {"relays not a list", offer(R"(,"relays":{},"max_bps":1)"), false},
      {"relay entry udp not a list", offer(R"(,"relays":[{"id":"r","udp":"x"}],"max_bps":1)"), false},
      {"relay entry tls not text", offer(R"(,"relays":[{"id":"r","tls":1}],"max_bps":1)"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode<SessionOffer>(c.text).ok(), c.ok);
  }

  auto r = decode<SessionOffer>(offer(R"(,"relays":[{"id":"r1"}],"max_bps":1)"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->relays.size(), 1u);
  EXPECT_EQ(r->relays[0].id, "r1");
  // Absent optional fields get defaults: an empty region, an empty `udp` list, and no value for
  // `tcp` and `tls`.
  EXPECT_EQ(r->relays[0].region, "");
  EXPECT_TRUE(r->relays[0].udp.empty());
  EXPECT_FALSE(r->relays[0].tcp.has_value());
  EXPECT_FALSE(r->relays[0].tls.has_value());
  // The single `relay` object is read separately from the `relays` list.
  EXPECT_EQ(r->relay.udp, std::vector<std::string>{"relay.example:3478"});
  EXPECT_EQ(r->peer.candidates, std::vector<std::string>{"10.0.0.2:5000"});
  EXPECT_EQ(r->token_expires_at, 99u);
}

TEST(PeerInfo, Decoding) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::optional<std::string> observed_ip;
  };
  // Left without its closing brace so that each case can append a field before closing it.
  const std::string base = R"({"device_id":7,"name":"n","platform":"linux","pubkey":"00","candidates":[])";
  // Null counts as absent for `observed_ip` only; a null `name` is refused.
  const Case cases[] = {
      {"observed ip absent", base + "}", true, std::nullopt},
      {"observed ip null", base + R"(,"observed_ip":null})", true, std::nullopt},
      {"observed ip given", base + R"(,"observed_ip":"203.0.113.9"})", true, "203.0.113.9"},
      {"observed ip a number", base + R"(,"observed_ip":5})", false, std::nullopt},
      {"candidates hold a number", R"({"device_id":7,"name":"n","platform":"linux","pubkey":"00","candidates":[1]})",
       false, std::nullopt},
      {"candidates missing", R"({"device_id":7,"name":"n","platform":"linux","pubkey":"00"})", false, std::nullopt},
      {"name null", R"({"device_id":7,"name":null,"platform":"linux","pubkey":"00","candidates":[]})", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode<PeerInfo>(c.text);
    // Fatal on a mismatch, which ends the test before the field comparison.
    ASSERT_EQ(r.ok(), c.ok);
    if (r) {
      EXPECT_EQ(r->observed_ip, c.observed_ip);
    }
  }
}

TEST(PollResp, Decoding) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::size_t offers;
  };
  // `offer("")` lacks `max_bps`, and that one bad entry refuses the whole reply; the reader does
  // not drop it and keep the rest.
  const Case cases[] = {
      {"no offers", R"({"offers":[]})", true, 0},
      {"two offers", R"({"offers":[)" + offer(R"(,"max_bps":1)") + "," + offer(R"(,"max_bps":2)") + "]}", true, 2},
      {"offers missing", R"({"other":[]})", false, 0},
      {"offers repeated", R"({"offers":[],"offers":[]})", false, 0},
      {"a bad offer spoils the reply", R"({"offers":[)" + offer("") + "]}", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode<PollResp>(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error().text);
    if (r) {
      EXPECT_EQ(r->offers.size(), c.offers);
    }
  }
  auto missing = decode<PollResp>(R"({"other":[]})");
  EXPECT_NE(missing.error().text.find("missing field `offers`"), std::string::npos);
}

TEST(CodeResp, Decoding) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Both fields are required, and `expires_at` must be a number: the text "1" is not converted.
  const Case cases[] = {
      {"extra keys accepted", R"({"code":"ABC-DEF","expires_at":1700000000,"x":1})", true},
      {"missing expires_at", R"({"code":"ABC-DEF"})", false},
      {"empty body", "", false},
      {"expires_at as text", R"({"code":"ABC-DEF","expires_at":"1"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode<CodeResp>(c.text).ok(), c.ok);
  }
}

}  // namespace
}  // namespace tr::rdv_client
