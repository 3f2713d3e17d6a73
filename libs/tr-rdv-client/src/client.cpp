/*
 * Signs requests to the rendezvous service and interprets its replies. post_signed_text encodes
 * the body, claims a timestamp, signs, sends through the client's agent and hands the outcome to
 * read_reply, which learns the service's clock from the date header. That offset feeds the next
 * timestamp, so a first 401 both corrects the clock and triggers the one repeat. The offset and
 * the last timestamp are atomics in RdvClient, shared by all threads using that client. The relay
 * binding message and the hex decoder stand apart from this loop.
 */
#include "tr/rdv_client/client.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include "http.hpp"
#include "tr/base/base64.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/random.hpp"

namespace tr::rdv_client {
namespace {

using Int128 = __int128;

// Callers compute in 128 bits and narrow here, so an extreme clock value saturates instead of
// overflowing.
std::int64_t clamp_i64(Int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Optionally signed decimal integer, whole field.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  // The sign is taken off by hand because std::from_chars does not accept a leading '+'.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping before the end means trailing characters, so "12x" is refused rather than read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
Int128 days_from_civil(Int128 y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  Int128 era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<Int128>(doe) - 719468;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// `base` is stored as given; trimming and checking it are up to the caller.
RdvClient::RdvClient(std::string base, RdvClientOptions options)
    : base_(std::move(base)),
      wall_ms_(std::move(options.wall_ms)),
      agent_(std::make_unique<HttpAgent>(kRdvCallTimeoutMs, std::move(options.ca_file))) {}

RdvClient::~RdvClient() = default;

std::uint64_t RdvClient::local_now_ms() const {
  std::int64_t now = wall_ms_ ? wall_ms_() : base::unix_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

namespace {

// `t`, or one past the last timestamp handed out when that is not below it:
// every caller, on any thread, gets one no other caller got.
std::uint64_t claim_ts(std::atomic<std::uint64_t>& last, std::uint64_t t) {
  std::uint64_t prev = last.load(std::memory_order_relaxed);
  // A failed exchange reloads `prev`, so the loop ends either with `t` stored or with a value at
  // or above `t` found. On success `prev` keeps the older value, which is how the next line tells
  // the two apart. With 5000 as the last value and `t` 5000, the caller gets 5001.
  while (prev < t && !last.compare_exchange_weak(prev, t, std::memory_order_acq_rel)) {}
  if (prev < t) return t;
  return last.fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace

std::uint64_t rdv_next_ts(RdvClient& client) {
  // The sum is taken in 128 bits because an unsigned 64-bit time meets an offset that may be
  // negative.
  Int128 sum = static_cast<Int128>(client.local_now_ms()) + client.clock_offset_ms_.load(std::memory_order_relaxed);
  std::uint64_t t = sum < 0 ? 0
                    : sum > static_cast<Int128>(std::numeric_limits<std::uint64_t>::max())
                        ? std::numeric_limits<std::uint64_t>::max()
                        : static_cast<std::uint64_t>(sum);
  return claim_ts(client.last_ts_ms_, t);
}

std::uint64_t rdv_ts_after_refusal(RdvClient& client) {
  // The result is claimed too, so later timestamps continue from it. If the next one is 10000 and
  // the random part 250, this returns 11250; a call made while the adjusted clock is still behind
  // that gets 11251.
  return claim_ts(client.last_ts_ms_, rdv_next_ts(client) + 1000 + tr::base::random_below(1000));
}

base::Bytes rdv_signed_text(std::string_view method, std::string_view path, std::uint64_t device_id, std::uint64_t ts,
                            base::ByteView body) {
  // Zero bytes separate the fields so that text cannot shift from one into the next under the same
  // signature. The body enters only as its SHA-256 hash, which comes last and has a fixed length.
  base::Bytes out;
  base::ByteWriter w(out);
  w.text(kRequestSignatureLabel);
  w.u8(0);
  w.text(method);
  w.u8(0);
  w.text(path);
  w.u8(0);
  w.text(std::to_string(device_id));
  w.u8(0);
  w.text(std::to_string(ts));
  w.u8(0);
  w.bytes(base::sha256(body));
  return out;
}

SignedHeaders sign_rdv_request(const DeviceKey& key, std::string_view method, std::string_view path,
                               std::uint64_t device_id, std::uint64_t ts, base::ByteView body) {
  Signature sig = key.sign(rdv_signed_text(method, path, device_id, ts, body));
  return {{{"x-tr-device", std::to_string(device_id)},
           {"x-tr-ts", std::to_string(ts)},
           {"x-tr-sig", base::base64_encode(sig)}}};
}

std::optional<std::int64_t> parse_http_date(std::string_view value) {
  for (char ch : value)
    if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') return std::nullopt;
  for (char ch : value)
    if (static_cast<unsigned char>(ch) > 0x7e) return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') ++i;
    if (i > start) fields.push_back(value.substr(start, i - start));
  }
  // The six fields are weekday, day, month, year, time and zone; the weekday is not compared with
  // the date.
  if (fields.size() != 6 || fields[5] != "GMT") return std::nullopt;
  unsigned month = 0;
  for (unsigned m = 0; m < kMonths.size(); ++m)
    if (fields[2] == kMonths[m]) month = m + 1;
  if (month == 0) return std::nullopt;
  auto day = parse_signed(fields[1]);
  auto year = parse_signed(fields[3]);
  std::array<std::optional<std::int64_t>, 3> hms;
  std::string_view time = fields[4];
  for (int part = 0; part < 3; ++part) {
    auto colon = time.find(':');
    // A colon must follow the first two parts and none the third, so "08:49" and "08:49:37:00" are
    // both refused.
    if ((part < 2) != (colon != std::string_view::npos)) return std::nullopt;
    hms[static_cast<std::size_t>(part)] = parse_signed(time.substr(0, colon));
    time = colon == std::string_view::npos ? std::string_view() : time.substr(colon + 1);
  }
  if (!day || !year || !hms[0] || !hms[1] || !hms[2]) return std::nullopt;
  if (*day < 1 || *day > 31 || *year < 1970 || *hms[0] < 0 || *hms[0] > 23 || *hms[1] < 0 || *hms[1] >= 60 ||
      *hms[2] < 0 || *hms[2] > 60)
    return std::nullopt;
  Int128 secs =
      days_from_civil(*year, month, static_cast<unsigned>(*day)) * 86400 + *hms[0] * 3600 + *hms[1] * 60 + *hms[2];
  // The division by 1000 leaves room for read_reply to turn the result into milliseconds.
  if (secs < 0 || secs > std::numeric_limits<std::int64_t>::max() / 1000) return std::nullopt;
  return static_cast<std::int64_t>(secs);
}

base::Result<std::string, RdvError> read_reply(RdvClient& client, const HttpOutcome& outcome) {
  if (outcome.failure) return base::Err{RdvError::unreachable(*outcome.failure, outcome.reach)};
  // The date is read before the status and body are judged, so a 401 or a broken body still
  // teaches the clock. The repeat in post_signed_text relies on this.
  if (outcome.date) {
    if (auto secs = parse_http_date(*outcome.date)) {
      // The header has whole seconds, so 500 ms aims at the middle of the second. A date of 1000 s
      // against a local 998200 ms gives an offset of 2300.
      std::int64_t candidate =
          clamp_i64(static_cast<Int128>(*secs) * 1000 + 500 - static_cast<Int128>(client.local_now_ms()));
      // The first estimate is taken whatever its size. After that, with 2300 stored, a new 1900
      // differs by only 400 and is ignored, which keeps one-second rounding from moving the offset
      // about.
      bool was_known = client.offset_known_.exchange(true, std::memory_order_acq_rel);
      std::int64_t current = client.clock_offset_ms_.load(std::memory_order_relaxed);
      Int128 diff = static_cast<Int128>(candidate) - current;
      if (!was_known || diff > kClockOffsetToleranceMs || diff < -kClockOffsetToleranceMs)
        client.clock_offset_ms_.store(candidate, std::memory_order_relaxed);
    }
  }
  if (outcome.body_error) return base::Err{RdvError::unreachable(*outcome.body_error, outcome.reach)};
  if (outcome.status >= 200 && outcome.status <= 299) return outcome.body;

  std::string message;
  bool from_json = false;
  auto json = base::parse_json(outcome.body);
  if (json && json->is_object()) {
    auto it = json->find("error");
    if (it != json->end() && it->is_string()) {
      message = it->get<std::string>();
      from_json = true;
    }
  }
  if (!from_json) {
    // First 200 characters, not bytes: never cut a character in two.
    const std::string& body = outcome.body;
    std::size_t chars = 0, end = 0;
    // Each pass takes one lead byte and the UTF-8 continuation bytes (10xxxxxx) after it.
    while (end < body.size() && chars < kMaxStatusMessageChars) {
      ++end;
      while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
      ++chars;
    }
    message = body.substr(0, end);
  }
  return base::Err{RdvError::with_status(outcome.status, std::move(message), from_json)};
}

base::Result<std::string, RdvError> post_signed_text(RdvClient& client, const DeviceKey& key, std::uint64_t device_id,
                                                     std::string_view path, const base::Json& body,
                                                     const std::atomic<bool>* keep_going, CallBounds bounds) {
  std::string bytes;
  try {
    // Encoded once, before the loop: the signature covers these exact bytes, so the same string
    // must be both signed and sent.
    bytes = base::dump_sorted(body);
  } catch (const std::exception& e) {
    return base::Err{RdvError::unexpected(e.what())};
  }
  for (int attempt = 0;; ++attempt) {
    // Built anew for each attempt, since the headers carry that attempt's timestamp and signature.
    // The bounds also apply per attempt, so a 10-second limit can mean up to 20 seconds with the
    // repeat.
    HttpRequest request{"POST", client.base() + std::string(path), {}, bytes, keep_going};
    request.timeout_ms = bounds.timeout_ms;
    request.silence_limit_s = bounds.silence_limit_s;
    request.headers.emplace_back("content-type", "application/json");
    std::uint64_t ts = attempt == 0 ? rdv_next_ts(client) : rdv_ts_after_refusal(client);
    for (auto& header : sign_rdv_request(key, "POST", path, device_id, ts, base::as_bytes(bytes)))
      request.headers.push_back(std::move(header));
    auto reply = read_reply(client, client.agent().perform(request));
    // Only a first 401 loops; a second one is returned to the caller like any other reply.
    if (!reply && attempt == 0 && reply.error().kind == RdvError::Kind::Status && reply.error().status == 401) continue;
    return reply;
  }
}

template <>
base::Result<base::Json, base::JsonError> read_record<base::Json>(const base::Json& value) {
  return value;
}

base::Bytes relay_bind_message(base::ByteView token, const DeviceKey& key, std::uint64_t value) {
  // The label and its zero byte are signed but not sent, so whoever verifies the message must put
  // them back in front of the token and value.
  base::Bytes signed_part;
  base::ByteWriter s(signed_part);
  s.text(kRelayBindLabel);
  s.u8(0);
  s.bytes(token);
  s.u64le(value);
  Signature sig = key.sign(signed_part);

  base::Bytes out;
  // The fixed part is 4 bytes of magic, 8 of value and 64 of signature, 76 in all.
  out.reserve(kRelayBindOverhead + token.size());
  base::ByteWriter w(out);
  w.text(kRelayBindMagic);
  w.bytes(token);
  w.u64le(value);
  w.bytes(sig);
  return out;
}

base::Result<base::Bytes, std::string> decode_hex(std::string_view text) {
  // An even length is what makes reading text[i + 1] below valid. Empty text passes and gives no
  // bytes.
  if (text.size() % 2 != 0) return base::Err{std::string("odd number of hex digits")};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  base::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the first bad digit of the pair: "1g" names 'g' at index 1.
      std::size_t at = hi < 0 ? i : i + 1;
      return base::Err{"invalid character '" + std::string(1, text[at]) + "' at index " + std::to_string(at)};
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace tr::rdv_client
