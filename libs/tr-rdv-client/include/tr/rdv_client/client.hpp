#pragma once
// The signed HTTP client of the rendezvous service: request timestamps that
// follow the service's clock and never repeat, the signed request text and its
// headers, reply handling, and the signed binding message sent to relays.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/rdv_client/error.hpp"

namespace tr::rdv_client {

// Domain labels of the two signatures; the service and the relays use the same.
inline constexpr std::string_view kRequestSignatureLabel = "tovak-remote/rdv-request/v1";
inline constexpr std::string_view kRelayBindLabel = "tovak-remote/relay-bind/v1";
static_assert(kRequestSignatureLabel.size() == 27);
static_assert(kRelayBindLabel.size() == 26);

inline constexpr std::string_view kRelayBindMagic = "TRB1";
inline constexpr std::size_t kRelayBindOverhead = 76;  // magic, value and signature around the token

inline constexpr long kRdvCallTimeoutMs = 40'000;
// A call the service answers at once (the health check, a registration, a
// connect) gives up on a service that has taken it and said nothing for
// this long, and a connect on one that has not answered whole in
// kRdvConnectTimeoutMs (one that drips its answer): the person hears the
// service is not answering in seconds, not after the client's time-out.
inline constexpr long kServiceSilenceLimitS = 3;
inline constexpr long kRdvConnectTimeoutMs = 10'000;
inline constexpr std::size_t kMaxReplyBytes = 1'048'576;
inline constexpr std::size_t kMaxStatusMessageChars = 200;
// A new date-header estimate replaces a known offset only when it is further off than this.
inline constexpr std::int64_t kClockOffsetToleranceMs = 1'500;

// The outcome of one HTTP exchange, as read_reply sees it.
struct HttpOutcome {
  std::optional<std::string> failure;  // transport failure text; nothing else is set then
  std::uint16_t status = 0;
  std::optional<std::string> date;  // the reply's `date` header
  std::string body;
  std::optional<std::string> body_error;  // the body could not be read whole
  Reach reach = Reach::Other;             // what kind of failure `failure` or `body_error` is
};

struct RdvClientOptions {
  // PEM bundle of trusted roots; empty means the system store.
  std::string ca_file;
  // Local wall clock in ms since the Unix epoch; empty means the system clock.
  std::function<std::int64_t()> wall_ms;
};

class HttpAgent;

class RdvClient {
 public:
  // The program makes its client with rdv_healthz, which also checks the service.
  RdvClient(std::string base, RdvClientOptions options);
  ~RdvClient();
  RdvClient(const RdvClient&) = delete;
  RdvClient& operator=(const RdvClient&) = delete;

  const std::string& base() const { return base_; }
  std::int64_t clock_offset_ms() const { return clock_offset_ms_.load(std::memory_order_relaxed); }
  std::uint64_t last_ts_ms() const { return last_ts_ms_.load(std::memory_order_relaxed); }
  bool offset_known() const { return offset_known_.load(std::memory_order_relaxed); }
  // Local time in ms since the epoch, 0 before it.
  std::uint64_t local_now_ms() const;

  HttpAgent& agent() { return *agent_; }

 private:
  friend std::uint64_t rdv_next_ts(RdvClient& client);
  friend std::uint64_t rdv_ts_after_refusal(RdvClient& client);
  friend base::Result<std::string, RdvError> read_reply(RdvClient& client, const HttpOutcome& outcome);

  std::string base_;
  std::function<std::int64_t()> wall_ms_;
  std::unique_ptr<HttpAgent> agent_;
  std::atomic<std::int64_t> clock_offset_ms_{0};
  std::atomic<std::uint64_t> last_ts_ms_{0};
  std::atomic<bool> offset_known_{false};
};

// Next request timestamp: local ms plus the service clock offset, larger than
// every value handed out before by this client, on any thread.
std::uint64_t rdv_next_ts(RdvClient& client);

// The timestamp to sign with again after the service refused one: one to
// two seconds past the next, at random, and the next ones after it. The
// service's clock is learned from one-second date headers, so a run started
// again within a second of the last one signs the very timestamps that run
// signed, at the same pace; a fixed step on would meet them again.
std::uint64_t rdv_ts_after_refusal(RdvClient& client);

// The exact bytes signed for a request.
base::Bytes rdv_signed_text(std::string_view method, std::string_view path, std::uint64_t device_id, std::uint64_t ts,
                            base::ByteView body);

using SignedHeaders = std::array<std::pair<std::string, std::string>, 3>;
// `x-tr-device`, `x-tr-ts`, `x-tr-sig`, in that order.
SignedHeaders sign_rdv_request(const DeviceKey& key, std::string_view method, std::string_view path,
                               std::uint64_t device_id, std::uint64_t ts, base::ByteView body);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since the epoch.
std::optional<std::int64_t> parse_http_date(std::string_view value);

// Learns the clock offset from the reply's date header; returns the body of a
// 2xx reply, or the error.
base::Result<std::string, RdvError> read_reply(RdvClient& client, const HttpOutcome& outcome);

// How long one call may take, where it is shorter than the client's time-out.
struct CallBounds {
  long timeout_ms = 0;       // above 0: the whole call, at most the client's time-out
  long silence_limit_s = 0;  // above 0: the service, once connected, said nothing this long
};

// Signed JSON POST; the body is written compact with sorted keys. Repeats once
// after a first 401. Returns the reply body text. A `keep_going` that turns
// false drops the call (see HttpRequest).
base::Result<std::string, RdvError> post_signed_text(RdvClient& client, const DeviceKey& key, std::uint64_t device_id,
                                                     std::string_view path, const base::Json& body,
                                                     const std::atomic<bool>* keep_going = nullptr,
                                                     CallBounds bounds = {});

// Reads a reply body as the record T (an empty body reads as null).
template <class T>
base::Result<T, base::JsonError> read_record(const base::Json& value);
template <>
base::Result<base::Json, base::JsonError> read_record<base::Json>(const base::Json& value);

template <class T>
base::Result<T, RdvError> decode_reply(std::string_view path, std::string_view body) {
  auto json = base::parse_json(body.empty() ? std::string_view("null") : body);
  if (!json) return base::Err{RdvError::unexpected(std::string(path) + ": " + json.error().text)};
  auto record = read_record<T>(*json);
  if (!record) return base::Err{RdvError::unexpected(std::string(path) + ": " + record.error().text)};
  return std::move(*record);
}

template <class T>
base::Result<T, RdvError> post_signed(RdvClient& client, const DeviceKey& key, std::uint64_t device_id,
                                      std::string_view path, const base::Json& body,
                                      const std::atomic<bool>* keep_going = nullptr, CallBounds bounds = {}) {
  auto text = post_signed_text(client, key, device_id, path, body, keep_going, bounds);
  if (!text) return base::Err{std::move(text).error()};
  return decode_reply<T>(path, *text);
}

// "TRB1" ‖ token ‖ value (8 bytes LE) ‖ Ed25519 signature.
base::Bytes relay_bind_message(base::ByteView token, const DeviceKey& key, std::uint64_t value);

// Pairs of hex digits (either case) to bytes.
base::Result<base::Bytes, std::string> decode_hex(std::string_view text);

}  // namespace tr::rdv_client
