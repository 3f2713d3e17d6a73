/*
 * Serves the rendezvous calls from an httplib server whose accept loop runs on its own thread,
 * while the handlers run on httplib's workers and share Impl's state under one mutex. Signed calls
 * pass through enter(), which may answer with a forced reply, then authenticate() and json_body()
 * where a body is needed, and take the mutex for their own work last. Registration reads its body
 * first, because the key to check is in it. A code from handle_code() lets handle_connect() queue
 * an offer for the host, which wakes that host's handle_poll(). Every routed answer then passes
 * the post-routing handler, which sets the date and may slow the answer down.
 */
#include "tr/test/rdv_test_service.hpp"

#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <set>
#include <mutex>
#include <thread>

#include "tr/base/clock.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/log.hpp"
#include "tr/base/random.hpp"
#include "tr/base/thread.hpp"
#include "tr/rdv_client/client.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/test/page_calls.hpp"

namespace tr::test {
namespace {

using base::Json;

// Exactly 32 symbols, without I, O, 0 and 1. new_code() picks with a five-bit mask, so another
// length would leave symbols unused or index past the end.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::size_t kRelayTokenBytes = 138;
constexpr std::size_t kSessionIdBytes = 16;
// Upper bound on how long a poll may hold its worker thread: a request for 60 seconds waits 30.
constexpr std::uint64_t kMaxPollWaitS = 30;
constexpr std::uint64_t kTokenLifetimeS = 3600;
constexpr std::uint64_t kSessionMaxBps = 20'000'000;
// A dripping service sends one byte of an answer this often: faster than a
// client's "nothing for seconds" check, far slower than any answer should be.
constexpr std::chrono::milliseconds kDripInterval{500};

// What the service knows of one registered key. The code is empty until the device asks for one,
// its expiry is in seconds of the service's clock, and offers wait here until the device polls.
struct Device {
  std::uint64_t id = 0;
  rdv_client::PublicKey pubkey{};
  std::string name;
  std::string platform;
  std::vector<std::string> candidates;
  std::string observed_ip;
  std::string code;
  std::uint64_t code_expires_s = 0;
  std::deque<Json> offers;
};

struct Forced {
  int status = 0;
  std::string body;
};

std::string base64(base::ByteView bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length of sodium includes the terminating NUL, which must not end up in the JSON
  // string: three bytes give 5, cut to 4 characters.
  out.resize(out.size() - 1);
  return out;
}

std::optional<rdv_client::Signature> unbase64_sig(const std::string& text) {
  rdv_client::Signature sig{};
  std::size_t len = 0;
  // With no end pointer given, sodium fails on any trailing text, and a signature that is too long
  // does not fit the buffer. The length check catches one that is too short.
  if (sodium_base642bin(sig.data(), sig.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != sig.size())
    return std::nullopt;
  return sig;
}

std::optional<std::uint64_t> parse_u64(const std::string& text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: an empty string, "12x", "-1" and a number beyond 64 bits all
  // give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Json error_body(std::string_view text) {
  Json j = Json::object();
  j["error"] = std::string(text);
  return j;
}

}  // namespace

// All state of the service. The mutex guards the members declared after it; helpers such as
// service_now_ms() and peer_json() do not lock, so their callers hold it.
struct RdvTestService::Impl {
  RdvServiceConfig config;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  // Shared by waiting polls and dripping answers, so a wake-up may concern somebody else and each
  // waiter has to check its own condition.
  std::condition_variable offers_cv;
  // Lets polls and drips end early at shutdown; otherwise the workers they occupy would hold up
  // the join in stop().
  bool stopping = false;
  std::int64_t skew_ms = 0;
  bool send_date = true;
  std::optional<std::string> date_override;
  // Applies to both sides of the service's clock: the default accepts up to two minutes behind and
  // two minutes ahead.
  std::int64_t window_ms = 120'000;
  std::uint64_t code_lifetime_s = 600;
  std::vector<std::string> relay_udp;
  Json relay_entries = Json::array();
  std::map<std::string, std::deque<Forced>> forced;  // per path, answered in order
  std::map<std::string, std::uint64_t> counts;
  std::map<std::string, std::string> last_bodies;
  std::uint64_t bad_signatures = 0;
  std::uint64_t bad_timestamps = 0;
  std::map<std::uint64_t, Device> devices;
  std::map<std::string, std::uint64_t> by_pubkey;  // hex key -> device id
  // hex key -> the timestamps accepted within the window. A repeat is a
  // replay; an older timestamp is not: a program started again right after
  // another one with the same key learns the clock from one-second date
  // headers and may sign a little behind where the other stopped.
  std::map<std::string, std::set<std::uint64_t>> seen_ts;
  std::vector<Json> crashes;
  std::uint64_t ai_requests = 0;

  bool dripping = false;

  // Reads skew_ms, so the mutex must be held. A skew of -5000 puts the service five seconds behind
  // the local clock.
  std::int64_t service_now_ms() const { return base::unix_ms() + skew_ms; }

  // Sends the answer already made one byte at a time, ending early when the
  // client has gone or the service stops.
  void drip(httplib::Response& res) {
    // The provider runs after this function has returned, so the body moves to shared storage that
    // the lambda keeps alive until the answer is done.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const std::string type = res.get_header_value("Content-Type");
    res.set_content_provider(body->size(), type.empty() ? "application/json" : type,
                             [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               {
                                 std::unique_lock lock(mutex);
                                 // Waits on the condition variable rather than sleeping so that
                                 // stop() can cut it short. The pause comes before each byte, the
                                 // first included: a 20-byte answer takes about ten seconds. The
                                 // lock is released before the write, so a slow client does not
                                 // block other requests.
                                 if (offers_cv.wait_for(lock, kDripInterval, [&] { return stopping; })) return false;
                               }
                               return sink.is_writable() && sink.write(body->data() + offset, 1);
                             });
  }

  // Takes no lock, so it may be called with the mutex held or not.
  void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(base::dump_json(body), "application/json");
  }

  // Counts the request and answers a forced reply if one is pending.
  bool enter(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // Done before any check, so refused requests and those given a forced reply are counted, and
    // their bodies kept, as well.
    ++counts[req.path];
    last_bodies[req.path] = req.body;
    if (config.verbose) base::diag_with_prefix("rdv-test-service: ", req.method + " " + req.path);
    auto it = forced.find(req.path);
    // A path whose forced replies are used up keeps an empty queue in the map, hence the second
    // test.
    if (it == forced.end() || it->second.empty()) return false;
    res.status = it->second.front().status;
    res.set_content(it->second.front().body, "application/json");
    it->second.pop_front();
    // Tells the handler to return at once, which is why forced replies skip the signature check.
    return true;
  }

  // Checks the three signature headers; on success returns the signer's
  // device id (0 for a registration, whose key comes with the body).
  std::optional<std::uint64_t> authenticate(const httplib::Request& req, httplib::Response& res,
                                            const std::optional<rdv_client::PublicKey>& register_key) {
    auto device = parse_u64(req.get_header_value("x-tr-device"));
    auto ts = parse_u64(req.get_header_value("x-tr-ts"));
    auto sig = unbase64_sig(req.get_header_value("x-tr-sig"));
    if (!device || !ts || !sig) {
      reply(res, 401, error_body("missing or malformed signature headers"));
      return std::nullopt;
    }
    // The mutex is not recursive, so handlers must call this before they lock it themselves. It
    // stays held to the end, so two requests with the same timestamp cannot both pass the replay
    // check.
    std::lock_guard lock(mutex);
    rdv_client::PublicKey key{};
    if (register_key) {
      // A new device has no id yet, so it signs as 0 and is checked against the key from its own
      // body.
      if (*device != 0) {
        reply(res, 401, error_body("registration is signed as device 0"));
        return std::nullopt;
      }
      key = *register_key;
    } else {
      auto it = devices.find(*device);
      if (it == devices.end()) {
        reply(res, 401, error_body("unknown device"));
        return std::nullopt;
      }
      key = it->second.pubkey;
    }
    auto text = rdv_client::rdv_signed_text(req.method, req.path, *device, *ts, base::as_bytes(req.body));
    // Comes before the timestamp checks, so a request with a bad signature counts only as that and
    // cannot use up a timestamp of the real key.
    if (!rdv_client::verify_signature(key, text, *sig)) {
      ++bad_signatures;
      reply(res, 401, error_body("bad signature"));
      return std::nullopt;
    }
    std::int64_t now = service_now_ms();
    // A value above INT64_MAX would turn negative in the cast; capped, it lies far in the future
    // and the window check refuses it.
    auto t = static_cast<std::int64_t>(std::min<std::uint64_t>(*ts, INT64_MAX));
    std::string key_hex = base::to_hex(key);
    // Both edges are accepted: at 1,000,000 with a window of 120,000, timestamps from 880,000 to
    // 1,120,000 pass.
    if (t < now - window_ms || t > now + window_ms) {
      ++bad_timestamps;
      reply(res, 401, error_body("timestamp outside the accepted window"));
      return std::nullopt;
    }
    auto& seen = seen_ts[key_hex];
    // Forgets timestamps that the window check above now refuses anyway, which keeps the set
    // small. The lower limit of 0 stops a negative bound from wrapping to a huge unsigned value
    // and clearing the whole set.
    seen.erase(seen.begin(), seen.lower_bound(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - window_ms))));
    // The insert fails when the timestamp is already there, so the test and the record are one
    // step.
    if (!seen.insert(*ts).second) {
      ++bad_timestamps;
      reply(res, 401, error_body("replayed timestamp"));
      return std::nullopt;
    }
    return *device;
  }

  std::optional<Json> json_body(const httplib::Request& req, httplib::Response& res) {
    auto parsed = base::parse_json(req.body);
    // Valid JSON that is not an object, such as an array, is refused too. The 400 is already
    // written when nullopt comes back, so callers just return.
    if (!parsed || !parsed->is_object()) {
      reply(res, 400, error_body("body must be a JSON object"));
      return std::nullopt;
    }
    return std::move(*parsed);
  }

  std::string new_code() {
    std::array<std::uint8_t, 6> raw = base::random_array<6>();
    std::string code;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (i == 3) code.push_back('-');
      // Keeps the low five bits: 0x21 becomes 1, the letter B. As 256 is a multiple of 32, each
      // symbol is equally likely. The result has the form ABC-DEF.
      code.push_back(kCodeAlphabet[raw[i] & 0x1F]);
    }
    return code;
  }

  // Candidates and address come as arguments because a viewer's are taken from its connect
  // request, not from its Device entry.
  Json peer_json(const Device& d, const std::vector<std::string>& candidates, const std::string& observed) const {
    Json p = Json::object();
    p["device_id"] = d.id;
    p["name"] = d.name;
    p["platform"] = d.platform;
    p["pubkey"] = base::to_hex(d.pubkey);
    p["candidates"] = candidates;
    // Stays null for a host that has not sent a heartbeat yet.
    p["observed_ip"] = observed.empty() ? Json(nullptr) : Json(observed);
    return p;
  }

  void handle_register(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    auto body = json_body(req, res);
    if (!body) return;
    auto name = base::read_string(*body, "name");
    auto platform = base::read_string(*body, "platform");
    auto pubkey = base::read_string(*body, "pubkey");
    rdv_client::PublicKey key{};
    if (!name || !platform || !pubkey || !base::from_hex_exact(*pubkey, key)) {
      reply(res, 400, error_body("register needs name, platform and a 32-byte hex pubkey"));
      return;
    }
    if (!authenticate(req, res, key)) return;
    // The lookup and the insertion share one lock, so two registrations of the same new key at
    // once still end with one device.
    std::lock_guard lock(mutex);
    std::string hex = base::to_hex(key);
    bool created = false;
    std::uint64_t id = 0;
    // Registering a known key again returns its old id with created false; the name and platform
    // are overwritten either way.
    if (auto it = by_pubkey.find(hex); it != by_pubkey.end()) {
      id = it->second;
    } else {
      do {
        // Gives nine-digit ids from 100,000,000 to 999,999,999: a random 950,000,000 leaves
        // 50,000,000 and becomes 150,000,000. An id already in use is drawn again.
        id = 100'000'000 + base::random_u64() % 900'000'000;
      } while (devices.count(id) != 0);
      Device d;
      d.id = id;
      d.pubkey = key;
      devices[id] = d;
      by_pubkey[hex] = id;
      created = true;
    }
    devices[id].name = *name;
    devices[id].platform = *platform;
    Json out = Json::object();
    out["device_id"] = id;
    out["created"] = created;
    reply(res, 200, out);
  }

  void handle_heartbeat(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    auto id = authenticate(req, res, std::nullopt);
    if (!id) return;
    auto body = json_body(req, res);
    if (!body) return;
    auto list = base::field(*body, "candidates");
    if (!list || !(*list)->is_array()) {
      reply(res, 400, error_body("heartbeat needs candidates"));
      return;
    }
    std::vector<std::string> candidates;
    for (const auto& c : **list)
      if (c.is_string()) candidates.push_back(c.get<std::string>());
    std::lock_guard lock(mutex);
    // Replaces the former list as a whole, so an empty array clears it. Entries that are not
    // strings were skipped above.
    devices[*id].candidates = std::move(candidates);
    devices[*id].observed_ip = req.remote_addr;
    reply(res, 200, Json::object());
  }

  void handle_poll(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    auto id = authenticate(req, res, std::nullopt);
    if (!id) return;
    auto body = json_body(req, res);
    if (!body) return;
    // Without wait_s the poll answers at once with whatever is queued.
    std::uint64_t wait_s = base::read_u64(*body, "wait_s").value_or(0);
    wait_s = std::min(wait_s, kMaxPollWaitS);
    std::unique_lock lock(mutex);
    // The wait gives up the mutex, so other requests go on meanwhile. The condition is tested
    // before sleeping, so offers queued earlier return without delay. On a timeout or shutdown the
    // answer is an empty list.
    offers_cv.wait_for(lock, std::chrono::seconds(wait_s), [&] { return stopping || !devices[*id].offers.empty(); });
    Json out = Json::object();
    out["offers"] = Json::array();
    auto& queue = devices[*id].offers;
    // Offers leave the queue as they are handed out, so each is delivered to one poll only.
    while (!queue.empty()) {
      out["offers"].push_back(std::move(queue.front()));
      queue.pop_front();
    }
    reply(res, 200, out);
  }

  void handle_code(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    auto id = authenticate(req, res, std::nullopt);
    if (!id) return;
    std::lock_guard lock(mutex);
    Device& d = devices[*id];
    // Overwrites the former code, which stops working at once.
    d.code = new_code();
    // In seconds of the skewed clock: at second 1,000 with the default lifetime the code ends at
    // 1,600.
    d.code_expires_s = static_cast<std::uint64_t>(service_now_ms() / 1000) + code_lifetime_s;
    Json out = Json::object();
    out["code"] = d.code;
    out["expires_at"] = d.code_expires_s;
    reply(res, 200, out);
  }

  void handle_connect(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    auto id = authenticate(req, res, std::nullopt);
    if (!id) return;
    auto body = json_body(req, res);
    if (!body) return;
    auto host_id = base::read_u64(*body, "host_id");
    auto code = base::read_string(*body, "code");
    auto list = base::field(*body, "candidates");
    if (!host_id || !code || !list || !(*list)->is_array()) {
      reply(res, 400, error_body("connect needs host_id, code and candidates"));
      return;
    }
    std::vector<std::string> viewer_candidates;
    for (const auto& c : **list)
      if (c.is_string()) viewer_candidates.push_back(c.get<std::string>());

    std::lock_guard lock(mutex);
    auto host = devices.find(*host_id);
    auto now_s = static_cast<std::uint64_t>(service_now_ms() / 1000);
    // An unknown host, a missing code, a wrong one and an expired one all get the same 403. The
    // test for an empty code matters: without it an empty string would match a host that never
    // asked for a code. A code is already refused in the very second it expires.
    if (host == devices.end() || host->second.code.empty() ||
        !base::constant_time_equal(base::as_bytes(host->second.code), base::as_bytes(*code)) ||
        now_s >= host->second.code_expires_s) {
      reply(res, 403, error_body("invalid device id or code"));
      return;
    }
    const Device& viewer = devices[*id];
    auto sid = base::random_array<kSessionIdBytes>();
    std::array<std::uint8_t, kRelayTokenBytes> token{};
    base::random_bytes(token);

    Json relay = Json::object();
    relay["udp"] = relay_udp;
    relay["tcp"] = nullptr;
    // Builds one side's offer. Both sides get the same session id, token, expiry and relay; only
    // the role and the peer differ.
    auto offer_for = [&](const char* role, const Json& peer) {
      Json o = Json::object();
      o["session_id"] = base::to_hex(sid);
      o["role"] = role;
      o["token"] = base64(token);
      o["token_expires_at"] = now_s + kTokenLifetimeS;
      o["peer"] = peer;
      o["relay"] = relay;
      if (!relay_entries.empty()) o["relays"] = relay_entries;
      o["max_bps"] = kSessionMaxBps;
      return o;
    };
    // Each side is told about the other. The host's offer waits for its next poll, while the
    // viewer's goes back as the answer to this request. The viewer's candidates come from this
    // request, the host's from its last heartbeat.
    host->second.offers.push_back(offer_for("host", peer_json(viewer, viewer_candidates, req.remote_addr)));
    Json viewer_offer =
        offer_for("controller", peer_json(host->second, host->second.candidates, host->second.observed_ip));
    // Must wake all waiters: a single wake-up could go to another device's poll and leave this
    // host waiting until its timeout.
    offers_cv.notify_all();
    reply(res, 200, viewer_offer);
  }

  // An AI task signed by a registered device: a fixed answer that names the
  // task and how many messages came, plain or as server-sent events.
  void handle_ai(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    auto id = authenticate(req, res, std::nullopt);
    if (!id) return;
    auto body = json_body(req, res);
    if (!body) return;
    std::uint64_t n = 0;
    {
      std::lock_guard lock(mutex);
      // Numbers the requests from 1. The lock covers just this step, and the answer is built
      // outside it.
      n = ++ai_requests;
    }
    // The task is the last part of the path: /v1/ai/summary gives summary.
    const auto answer = stand_in_ai_answer(req.path.substr(req.path.rfind('/') + 1), *body, n);
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type);
  }

  // What a test driving the stand-in from another process reads back.
  void handle_stats(httplib::Response& res) {
    // Does not go through enter(), so reading the statistics does not change them.
    std::lock_guard lock(mutex);
    Json out = Json::object();
    out["counts"] = Json::object();
    for (const auto& [path, n] : counts) out["counts"][path] = n;
    out["refusedSignatures"] = bad_signatures;
    out["refusedTimestamps"] = bad_timestamps;
    out["lastBodies"] = Json::object();
    for (const auto& [path, body] : last_bodies) out["lastBodies"][path] = body;
    reply(res, 200, out);
  }

  void handle_crash(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    auto body = base::parse_json(req.body);
    std::lock_guard lock(mutex);
    // Crash reports are not signed. A body that does not parse is kept as null, so the number of
    // reports still matches the requests handled here.
    crashes.push_back(body ? std::move(*body) : Json(nullptr));
    reply(res, 201, Json::object());
  }
};

RdvTestService::RdvTestService(RdvServiceConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  base::init_sodium();
}

// The routes and the accept thread refer to Impl, so the thread has to be joined before impl_
// goes; destroying a joinable std::thread would also end the process.
RdvTestService::~RdvTestService() { stop(); }

bool RdvTestService::start() {
  Impl& s = *impl_;
  // The certificate path alone decides between https and http, here and in base_url().
  if (!s.config.cert_file.empty())
    s.server = std::make_unique<httplib::SSLServer>(s.config.cert_file.c_str(), s.config.key_file.c_str());
  else
    s.server = std::make_unique<httplib::Server>();
  // For https this is where a certificate or key that cannot be loaded shows up.
  if (!s.server->is_valid()) return false;
  // An idle kept-alive connection occupies a worker thread; after one second it is closed and the
  // worker is free again.
  s.server->set_keep_alive_timeout(1);
  // Runs once a handler has filled in the answer but before the headers are sent, so the date and
  // the dripping reach forced replies and errors too.
  s.server->set_post_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    allow_page_calls(res);
    bool drip = false;
    {
      std::lock_guard lock(s.mutex);
      if (s.send_date)
        res.set_header("Date", s.date_override ? *s.date_override : http_date(s.service_now_ms() / 1000));
      // The test paths are left out so that a test can switch dripping off again without waiting
      // for a slow answer.
      drip = s.dripping && !req.path.starts_with("/test/") && req.method != "OPTIONS";
    }
    if (drip) s.drip(res);
  });
  s.server->Get("/healthz", [&s](const httplib::Request& req, httplib::Response& res) {
    if (s.enter(req, res)) return;
    res.set_content("ok", "text/plain");
  });
  s.server->Post("/v1/register", [&s](const auto& req, auto& res) { s.handle_register(req, res); });
  s.server->Post("/v1/heartbeat", [&s](const auto& req, auto& res) { s.handle_heartbeat(req, res); });
  s.server->Post("/v1/poll", [&s](const auto& req, auto& res) { s.handle_poll(req, res); });
  s.server->Post("/v1/code", [&s](const auto& req, auto& res) { s.handle_code(req, res); });
  s.server->Post("/v1/connect", [&s](const auto& req, auto& res) { s.handle_connect(req, res); });
  s.server->Post("/v1/crash", [&s](const auto& req, auto& res) { s.handle_crash(req, res); });
  s.server->Post(R"(/v1/ai/(summary|assist|agent|fast))", [&s](const auto& req, auto& res) { s.handle_ai(req, res); });
  s.server->Get("/test/stats", [&s](const httplib::Request&, httplib::Response& res) { s.handle_stats(res); });
  // A device's current one-time code, for a test whose device shows it only in its own window.
  s.server->Get("/test/code", [&s](const httplib::Request& req, httplib::Response& res) {
    std::uint64_t id = 0;
    const std::string text = req.get_param_value("device");
    if (std::from_chars(text.data(), text.data() + text.size(), id).ec != std::errc{}) {
      s.reply(res, 400, error_body("device must be a device ID"));
      return;
    }
    std::lock_guard lock(s.mutex);
    auto it = s.devices.find(id);
    Json out = Json::object();
    // An unknown device and one without a code both answer null with status 200, so a test can ask
    // again until a code appears.
    out["code"] = it == s.devices.end() || it->second.code.empty() ? Json(nullptr) : Json(it->second.code);
    s.reply(res, 200, out);
  });
  s.server->Post("/test/answering", [&s](const httplib::Request& req, httplib::Response& res) {
    if (req.body != "drip" && req.body != "normal") {
      s.reply(res, 400, error_body("answering is drip or normal"));
      return;
    }
    {
      std::lock_guard lock(s.mutex);
      s.dripping = req.body == "drip";
    }
    s.reply(res, 200, Json::object());
  });
  answer_preflights(*s.server);
  // Account calls: only what a test queues with force_reply.
  s.server->Post(R"(/v1/acct/.*)", [&s](const httplib::Request& req, httplib::Response& res) {
    if (s.enter(req, res)) return;
    s.reply(res, 404, error_body("no such account call"));
  });
  // The two bind calls report differently, one a bool and the other the port; both are brought to
  // one form here, with -1 for failure.
  if (s.config.port != 0) {
    s.port = s.server->bind_to_port("127.0.0.1", s.config.port) ? s.config.port : -1;
  } else {
    s.port = s.server->bind_to_any_port("127.0.0.1");
  }
  if (s.port <= 0) return false;
  // The socket already listens: connections queue until the accept loop runs.
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs; wait for it (bounded).
  for (int i = 0; i < 5000 && !s.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The accept loop did not come up within the wait of about five seconds. The thread is left for
  // stop(), which the destructor calls, to join.
  if (!s.server->is_running()) {
    s.server->stop();
    return false;
  }
  return true;
}

void RdvTestService::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    // Changed under the mutex so that a waiter between testing its condition and falling asleep
    // cannot miss the wake-up that follows.
    s.stopping = true;
  }
  // Comes before the join, as a poll that is not woken could keep its worker for up to 30 seconds.
  s.offers_cv.notify_all();
  if (s.server) s.server->stop();
  if (s.thread.joinable()) s.thread.join();
}

// Reads 0 until start() has bound a port, so ask for it, or for base_url(), after a successful
// start.
std::uint16_t RdvTestService::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string RdvTestService::base_url() const {
  return (impl_->config.cert_file.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port());
}

void RdvTestService::set_clock_skew_ms(std::int64_t skew_ms) {
  std::lock_guard lock(impl_->mutex);
  // Takes effect at once for the date header, the timestamp window and the expiry of codes already
  // issued.
  impl_->skew_ms = skew_ms;
}
void RdvTestService::set_send_date(bool send) {
  std::lock_guard lock(impl_->mutex);
  impl_->send_date = send;
}
void RdvTestService::set_date_override(std::optional<std::string> value) {
  std::lock_guard lock(impl_->mutex);
  impl_->date_override = std::move(value);
}
void RdvTestService::set_timestamp_window_ms(std::int64_t window_ms) {
  std::lock_guard lock(impl_->mutex);
  impl_->window_ms = window_ms;
}
void RdvTestService::force_reply(const std::string& path, int status, std::string body, int times) {
  std::lock_guard lock(impl_->mutex);
  // Adds behind replies already queued for the path; a count of zero or less adds nothing.
  for (int i = 0; i < times; ++i) impl_->forced[path].push_back(Forced{status, body});
}
void RdvTestService::set_code_lifetime_s(std::uint64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->code_lifetime_s = seconds;
}
void RdvTestService::set_dripping(bool dripping) {
  std::lock_guard lock(impl_->mutex);
  impl_->dripping = dripping;
}
void RdvTestService::set_relay(std::vector<std::string> udp) {
  std::lock_guard lock(impl_->mutex);
  impl_->relay_udp = std::move(udp);
}
void RdvTestService::set_relay_entries(base::Json entries) {
  std::lock_guard lock(impl_->mutex);
  impl_->relay_entries = std::move(entries);
}
std::uint64_t RdvTestService::request_count(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(path);
  // A path never requested gives 0, and looking it up adds no entry to the map.
  return it == impl_->counts.end() ? 0 : it->second;
}
std::uint64_t RdvTestService::refused_signatures() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bad_signatures;
}
std::uint64_t RdvTestService::refused_timestamps() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bad_timestamps;
}
std::optional<std::string> RdvTestService::last_body(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  // Holds the latest body even when the request was refused or got a forced reply.
  auto it = impl_->last_bodies.find(path);
  if (it == impl_->last_bodies.end()) return std::nullopt;
  return it->second;
}
std::optional<std::string> RdvTestService::current_code(std::uint64_t device_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(device_id);
  // The expiry is not looked at, so a code past its lifetime is still returned.
  if (it == impl_->devices.end() || it->second.code.empty()) return std::nullopt;
  return it->second.code;
}
std::vector<std::string> RdvTestService::candidates_of(std::uint64_t device_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(device_id);
  return it == impl_->devices.end() ? std::vector<std::string>{} : it->second.candidates;
}
std::vector<std::uint64_t> RdvTestService::device_ids() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::uint64_t> ids;
  // The map is ordered by id, so the list comes out ascending, not in order of registration.
  for (const auto& [id, device] : impl_->devices) ids.push_back(id);
  return ids;
}
std::vector<base::Json> RdvTestService::crash_reports() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy made under the lock, so later reports do not change what the caller holds.
  return impl_->crashes;
}

}  // namespace tr::test
