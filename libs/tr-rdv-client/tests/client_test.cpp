#include "tr/rdv_client/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tr/base/hash.hpp"

namespace tr::rdv_client {
namespace {

// A client whose local wall clock the test moves by hand; nothing is sent.
struct ManualWall {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(0);
  std::unique_ptr<RdvClient> client(std::int64_t start_ms) {
    now->store(start_ms);
    RdvClientOptions options;
    options.wall_ms = [n = now] { return n->load(); };
    return std::make_unique<RdvClient>("http://127.0.0.1:9", options);
  }
};

HttpOutcome reply_with(std::uint16_t status, std::string body, std::optional<std::string> date = std::nullopt) {
  HttpOutcome o;
  o.status = status;
  o.body = std::move(body);
  o.date = std::move(date);
  return o;
}

TEST(RdvNextTs, SameMillisecondCountsUpAndSurvivesClockGoingBack) {
  ManualWall wall;
  auto client = wall.client(1'700'000'000'000);
  EXPECT_EQ(rdv_next_ts(*client), 1'700'000'000'000u);
  EXPECT_EQ(rdv_next_ts(*client), 1'700'000'000'001u);
  EXPECT_EQ(rdv_next_ts(*client), 1'700'000'000'002u);
  wall.now->store(1'700'000'000'000 - 3'600'000);
  EXPECT_EQ(rdv_next_ts(*client), 1'700'000'000'003u);
  EXPECT_EQ(rdv_next_ts(*client), 1'700'000'000'004u);
  wall.now->store(1'700'000'000'500);
  EXPECT_EQ(rdv_next_ts(*client), 1'700'000'000'500u);
}

TEST(RdvNextTs, NegativeSumStartsFromZero) {
  ManualWall wall;
  auto client = wall.client(1'000);
  // A date of 1 Jan 1970 00:00:00 seen at local time 10^12 gives a large negative offset.
  ASSERT_TRUE(read_reply(*client, reply_with(200, "", "Thu, 01 Jan 1970 00:00:00 GMT")));
  wall.now->store(1'000'000'000'000);
  ASSERT_TRUE(read_reply(*client, reply_with(200, "", "Thu, 01 Jan 1970 00:00:00 GMT")));
  wall.now->store(1'000);
  ASSERT_LT(client->clock_offset_ms(), -1'000);
  EXPECT_EQ(rdv_next_ts(*client), 1u);
  EXPECT_EQ(rdv_next_ts(*client), 2u);
}

TEST(RdvNextTs, ConcurrentCallersNeverShareAValue) {
  ManualWall wall;
  auto client = wall.client(5'000);
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) seen[static_cast<std::size_t>(t)].push_back(rdv_next_ts(*client));
    });
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : seen) {
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(ClockOffset, FirstDateSetsItLaterOnesOnlyBeyondTolerance) {
  ManualWall wall;
  auto client = wall.client(784'111'777'000);
  EXPECT_FALSE(client->offset_known());
  ASSERT_TRUE(read_reply(*client, reply_with(200, "", "Sun, 06 Nov 1994 08:49:37 GMT")));
  EXPECT_TRUE(client->offset_known());
  EXPECT_EQ(client->clock_offset_ms(), 500);

  // Same date read 1500 ms earlier on the local clock: candidate differs by 1500, kept.
  wall.now->store(784'111'777'000 - 1'500);
  ASSERT_TRUE(read_reply(*client, reply_with(200, "", "Sun, 06 Nov 1994 08:49:37 GMT")));
  EXPECT_EQ(client->clock_offset_ms(), 500);
  // 1501 ms: replaced.
  wall.now->store(784'111'777'000 - 1'501);
  ASSERT_TRUE(read_reply(*client, reply_with(200, "", "Sun, 06 Nov 1994 08:49:37 GMT")));
  EXPECT_EQ(client->clock_offset_ms(), 2'001);
}

TEST(ClockOffset, ErrorRepliesTeachTheClockToo) {
  ManualWall wall;
  auto client = wall.client(784'111'777'000);
  auto r = read_reply(*client, reply_with(401, "", "Sun, 06 Nov 1994 08:49:37 GMT"));
  ASSERT_FALSE(r);
  EXPECT_EQ(client->clock_offset_ms(), 500);
}

TEST(HttpDate, UnusableHeadersLeaveTheOffsetAlone) {
  struct Case {
    const char* name;
    const char* date;
  };
  const Case cases[] = {
      {"other zone", "Sun, 06 Nov 1994 08:49:37 UTC"},
      {"lower-case month", "Sun, 06 nov 1994 08:49:37 GMT"},
      {"five fields", "Sun, 06 Nov 1994 08:49:37"},
      {"seven fields", "Sun, 06 Nov 1994 08:49:37 GMT x"},
      {"year before 1970", "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT"},
      {"minute 60", "Sun, 06 Nov 1994 08:60:00 GMT"},
      {"second 61", "Sun, 06 Nov 1994 08:49:61 GMT"},
      {"day 0", "Sun, 00 Nov 1994 08:49:37 GMT"},
      {"day 32", "Sun, 32 Nov 1994 08:49:37 GMT"},
      {"two time parts", "Sun, 06 Nov 1994 08:49 GMT"},
      {"four time parts", "Sun, 06 Nov 1994 08:49:37:01 GMT"},
      {"not a number", "Sun, 06 Nov 19x4 08:49:37 GMT"},
      {"control character", "Sun, 06 Nov 1994\x01 08:49:37 GMT"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_http_date(c.date).has_value());
    ManualWall wall;
    auto client = wall.client(784'111'777'000);
    ASSERT_TRUE(read_reply(*client, reply_with(200, "", c.date)));
    EXPECT_FALSE(client->offset_known());
    EXPECT_EQ(client->clock_offset_ms(), 0);
  }
}

TEST(HttpDate, ReadsValidForms) {
  struct Case {
    const char* name;
    const char* date;
    std::int64_t secs;
  };
  const Case cases[] = {
      {"the classic example", "Sun, 06 Nov 1994 08:49:37 GMT", 784'111'777},
      {"epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"runs of white space", "Sun,   06\tNov 1994  08:49:37   GMT", 784'111'777},
      {"signed day", "Sun, +6 Nov 1994 08:49:37 GMT", 784'111'777},
      {"leap second", "Sun, 06 Nov 1994 08:49:60 GMT", 784'111'800},
      {"weekday not checked", "Xyz, 29 Feb 2000 00:00:00 GMT", 951'782'400},
      {"day not checked against month", "Mon, 31 Feb 2000 00:00:00 GMT", 951'955'200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto secs = parse_http_date(c.date);
    ASSERT_TRUE(secs.has_value());
    EXPECT_EQ(*secs, c.secs);
  }
}

// The display text of each status, and whether it is the service's own
// refusal (its JSON error, for this device or this request), which is final;
// everything else may pass when asked again.
TEST(ReadReply, StatusesAndTheirTexts) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string display;
    bool refused;
  };
  const std::string html(300, 'h');
  const std::string portal = "<!DOCTYPE html><html>Sign in first</html>";
  // Not the service's own words: the program's, the page's start as the details.
  const std::string not_its = std::string(kServiceNotItsAnswerText) + std::string(kDetailsMark);
  const Case cases[] = {
      {"404 with a JSON error", 404, R"({"error":"no such device"})", "rendezvous error 404: no such device", true},
      {"500 with a long HTML page", 500, html, not_its + "rendezvous error 500: " + html.substr(0, 200), false},
      {"403 shows the service's words only", 403, R"({"error":"device blocked"})", "device blocked", true},
      {"a portal's 403 page", 403, portal, not_its + "rendezvous error 403: " + portal, false},
      {"401 for the timestamp asks to check the clock", 401, R"({"error":"timestamp outside the accepted window"})",
       "rendezvous refused the request signature (401); check the device clock", true},
      {"401 without the service's words asks to check the clock", 401, "<html>Unauthorized</html>",
       "rendezvous refused the request signature (401); check the device clock", false},
      {"401 for anything else says what was refused", 401, R"({"error":"bad signature"})",
       "rendezvous refused the request signature (401): bad signature", true},
      {"429 has a fixed text", 429, "slow down", "too many attempts; wait a minute and try again", false},
      {"429 in the service's words", 429, R"({"error":"slow down"})", "too many attempts; wait a minute and try again",
       false},
      {"a starting service", 503, R"({"error":"starting"})", "rendezvous error 503: starting", false},
      {"error key that is not a string", 502, R"({"error":5})", not_its + R"(rendezvous error 502: {"error":5})",
       false},
      {"empty body", 503, "", not_its + "rendezvous error 503: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualWall wall;
    auto client = wall.client(1);
    auto r = read_reply(*client, reply_with(c.status, c.body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RdvError::Kind::Status);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().message(), c.display);
    EXPECT_EQ(r.error().refused_by_service(), c.refused);
  }
  EXPECT_FALSE(RdvError::unreachable("timed out").refused_by_service());
  EXPECT_FALSE(RdvError::unexpected("/v1/register: not JSON").refused_by_service());
}

TEST(ReadReply, MessageCutsCharactersNotBytes) {
  ManualWall wall;
  auto client = wall.client(1);
  std::string body;
  for (int i = 0; i < 250; ++i) body += "\xC3\xA9";  // é
  auto r = read_reply(*client, reply_with(500, body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, body.substr(0, 400));
}

TEST(ReadReply, TransportAndBodyFailuresAreUnreachable) {
  ManualWall wall;
  auto client = wall.client(1);
  HttpOutcome failed;
  failed.failure = "Connection refused";
  auto r = read_reply(*client, failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Could not reach the rendezvous service. Details: Connection refused");

  HttpOutcome bad_body = reply_with(200, "");
  bad_body.body_error = "reply body is not valid UTF-8";
  r = read_reply(*client, bad_body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RdvError::Kind::Unreachable);
}

TEST(RdvErrorText, UnexpectedNamesThePath) {
  auto r = decode_reply<base::Json>("/v1/code", "{not json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(std::string(kServiceNotItsAnswerText) +
                                              " Details: unexpected rendezvous reply: /v1/code: "))
      << r.error().message();
}

TEST(SignedText, LayoutForAPoll) {
  auto text = rdv_signed_text("POST", "/v1/poll", 123456789, 1'700'000'000'123, base::as_bytes("{}"));
  ASSERT_EQ(text.size(), 98u);
  base::Bytes expected;
  base::ByteWriter w(expected);
  w.text(kRequestSignatureLabel);
  w.u8(0);
  w.text("POST");
  w.u8(0);
  w.text("/v1/poll");
  w.u8(0);
  w.text("123456789");
  w.u8(0);
  w.text("1700000000123");
  w.u8(0);
  w.bytes(base::sha256(base::as_bytes("{}")));
  EXPECT_EQ(text, expected);
}

TEST(SignedText, HeadersCarryTheSignedValues) {
  auto key = DeviceKey::generate();
  std::string body = R"({"wait_s":5})";
  auto headers = sign_rdv_request(key, "POST", "/v1/poll", 42, 1234, base::as_bytes(body));
  EXPECT_EQ(headers[0].first, "x-tr-device");
  EXPECT_EQ(headers[0].second, "42");
  EXPECT_EQ(headers[1].first, "x-tr-ts");
  EXPECT_EQ(headers[1].second, "1234");
  EXPECT_EQ(headers[2].first, "x-tr-sig");
  ASSERT_EQ(headers[2].second.size(), 88u);
  EXPECT_EQ(headers[2].second.substr(86), "==");
}

TEST(RelayBind, LayoutAndSignature) {
  auto key = DeviceKey::generate();
  struct Case {
    const char* name;
    std::size_t token_len;
  };
  for (const Case& c : {Case{"empty token", 0}, Case{"32-byte token", 32}, Case{"relay token size", 138}}) {
    SCOPED_TRACE(c.name);
    base::Bytes token(c.token_len, 0xAB);
    auto msg = relay_bind_message(token, key, 0x0102030405060708ull);
    ASSERT_EQ(msg.size(), 76 + c.token_len);
    EXPECT_EQ(std::string(msg.begin(), msg.begin() + 4), "TRB1");
    EXPECT_EQ(base::get_u64le(msg, 4 + c.token_len), 0x0102030405060708ull);
    base::Bytes signed_part;
    base::ByteWriter w(signed_part);
    w.text(kRelayBindLabel);
    w.u8(0);
    w.bytes(token);
    w.u64le(0x0102030405060708ull);
    Signature sig{};
    std::copy(msg.end() - 64, msg.end(), sig.begin());
    EXPECT_TRUE(verify_signature(key.public_key(), signed_part, sig));
  }
}

TEST(DecodeHex, Cases) {
  auto ok = decode_hex("0aFf");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (base::Bytes{0x0A, 0xFF}));
  EXPECT_TRUE(decode_hex("")) << "empty text is zero bytes";

  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"odd length", "abc", "odd number of hex digits"},
      {"bad first character", "zz", "invalid character 'z' at index 0"},
      {"bad second digit of a pair", "0g", "invalid character 'g' at index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_hex(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tr::rdv_client
