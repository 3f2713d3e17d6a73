/*
 * Runs the rendezvous client's calls against a local RdvTestService and checks both what a call
 * returns and what the service received or counted. A test usually starts with rdv_healthz, which
 * yields the client, then registers a key to get a device id and passes key and id to the signed
 * calls. Forced replies, clock skew and the date header are set on the service before the call
 * that has to meet them. The request and refusal counts show whether a call was repeated, which
 * the returned value alone cannot tell. Failure texts are compared as the user would see them.
 */
#include "tr/rdv_client/operations.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tr/base/clock.hpp"
#include "tr/base/hex.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/silent_listener.hpp"

namespace tr::rdv_client {
namespace {

// GoogleTest builds a new fixture for each test, so the key, the registered devices and the
// service's counters start fresh. That is why tests can compare counters with absolute numbers.
class RdvService : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a service
  // that did not start.
  void SetUp() override { ASSERT_TRUE(service.start()); }

  // Uses EXPECT because GoogleTest's fatal assertions work only in functions that return void. A
  // failed health check is recorded and yields a null pointer.
  std::shared_ptr<RdvClient> connect_client(RdvClientOptions options = {}) {
    auto c = rdv_healthz(service.base_url(), std::move(options));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  // Returns the issued id, or 0 after recording a failure; 0 lies outside the nine-digit range
  // that issued ids are checked against. The id belongs to the key: registering the same key again
  // gives the same id.
  std::uint64_t register_device(RdvClient& c, const DeviceKey& k, const char* name = "Studio") {
    auto r = rdv_register(c, k, name, kThisPlatform);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->device_id : 0;
  }

  test::RdvTestService service;
  DeviceKey key = DeviceKey::generate();
};

TEST_F(RdvService, HealthCheckDropsTrailingSlashes) {
  auto c = rdv_healthz(service.base_url() + "///");
  ASSERT_TRUE(c);
  // The base must lose all three slashes, and the count below shows the request went to exactly
  // "/healthz" and not to a path with extra slashes in front.
  EXPECT_EQ((*c)->base(), service.base_url());
  EXPECT_EQ(service.request_count("/healthz"), 1u);
}

TEST_F(RdvService, HealthCheckRefusedMakesNoClient) {
  service.force_reply("/healthz", 503, R"({"error":"maintenance"})");
  auto c = rdv_healthz(service.base_url());
  ASSERT_FALSE(c);
  // The text joins the HTTP status with the `error` field of the JSON body.
  EXPECT_EQ(c.error().message(), "rendezvous error 503: maintenance");
}

TEST_F(RdvService, RegistrationIssuesAnIdAndKeepsIt) {
  auto c = connect_client();
  auto first = rdv_register(*c, key, "Studio", kThisPlatform);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_GE(first->device_id, 100'000'000u);
  EXPECT_LE(first->device_id, 999'999'999u);
  // The same key finds its existing device, so `created` turns false while the id stays.
  auto again = rdv_register(*c, key, "Studio", kThisPlatform);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->device_id, first->device_id);
  // The literal "linux" ties this check to a Linux build, since the platform sent is
  // kThisPlatform.
  EXPECT_EQ(service.last_body("/v1/register"),
            R"({"name":"Studio","platform":"linux","pubkey":")" + base::to_hex(key.public_key()) + R"("})");
}

TEST_F(RdvService, HostAndViewerMeetThroughAnOffer) {
  auto c = connect_client();
  auto host_key = DeviceKey::generate();
  std::uint64_t host = register_device(*c, host_key, "Host");
  std::uint64_t viewer = register_device(*c, key, "Viewer");
  // The heartbeat publishes the host's addresses. They come back below as the peer candidates of
  // the viewer's offer, in the same order.
  ASSERT_TRUE(rdv_heartbeat(*c, host_key, host, {"192.0.2.1:4000", "192.0.2.2:4000"}));
  EXPECT_EQ(service.candidates_of(host), (std::vector<std::string>{"192.0.2.1:4000", "192.0.2.2:4000"}));

  auto code = rdv_code(*c, host_key, host);
  ASSERT_TRUE(code) << code.error().message();
  // Seven characters with the dash at index 3, the shape of "ABC-DEF".
  EXPECT_EQ(code->code.size(), 7u);
  EXPECT_EQ(code->code[3], '-');

  auto offer = rdv_connect(*c, key, viewer, host, code->code, {"198.51.100.7:5000"});
  ASSERT_TRUE(offer) << offer.error().message();
  // Signed bodies go out with their keys sorted.
  EXPECT_EQ(service.last_body("/v1/connect"), R"({"candidates":["198.51.100.7:5000"],"code":")" + code->code +
                                                  R"(","host_id":)" + std::to_string(host) + "}");
  // Each side's offer describes the other side: here the viewer sees the host, and further down
  // the host sees the viewer.
  EXPECT_EQ(offer->peer.device_id, host);
  EXPECT_EQ(offer->peer.pubkey, base::to_hex(host_key.public_key()));
  EXPECT_EQ(offer->peer.candidates, (std::vector<std::string>{"192.0.2.1:4000", "192.0.2.2:4000"}));
  EXPECT_EQ(offer->session_id.size(), 32u);

  // The offer was made before this poll, so it must have been kept for the host until it asked.
  auto polled = rdv_poll(*c, host_key, host, 5);
  ASSERT_TRUE(polled) << polled.error().message();
  ASSERT_EQ(polled->offers.size(), 1u);
  const SessionOffer& host_side = polled->offers[0];
  // Session id and token must be equal on both sides, since they are what ties the two offers to
  // one session.
  EXPECT_EQ(host_side.session_id, offer->session_id);
  EXPECT_EQ(host_side.token, offer->token);
  EXPECT_EQ(host_side.peer.device_id, viewer);
  EXPECT_EQ(host_side.peer.pubkey, base::to_hex(key.public_key()));
  EXPECT_EQ(host_side.peer.candidates, std::vector<std::string>{"198.51.100.7:5000"});
}

// A loop shutting down drops its held poll instead of waiting out the hold.
// The bound is loose; before, the call returned only when the hold ended.
TEST_F(RdvService, PollEndsEarlyWhenToldToStop) {
  auto c = connect_client();
  std::uint64_t host = register_device(*c, key);
  // Atomic because the stopper thread writes it while the poll reads it.
  std::atomic<bool> keep_going{true};
  // The 200 ms delay gives the poll time to reach the service and be held before the flag drops.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    keep_going.store(false, std::memory_order_release);
  });
  const auto started = std::chrono::steady_clock::now();
  // Asks for a hold of 8 seconds; the 4 second bound below is half of it, so a poll that sat out
  // the hold would fail the test.
  auto polled = rdv_poll(*c, key, host, 8, &keep_going);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before any assertion: the thread refers to locals of this test, and destroying a
  // joinable std::thread ends the process.
  stopper.join();
  // A stopped poll reports an error, not an empty list of offers.
  EXPECT_FALSE(polled);
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(RdvService, WrongCodeIsRefusedWithTheServiceWords) {
  auto c = connect_client();
  auto host_key = DeviceKey::generate();
  std::uint64_t host = register_device(*c, host_key);
  std::uint64_t viewer = register_device(*c, key);
  // The host gets a real code first, so the refusal below comes from a wrong code and not from the
  // lack of one.
  ASSERT_TRUE(rdv_code(*c, host_key, host));
  auto offer = rdv_connect(*c, key, viewer, host, "AAA-AAA", {});
  // The service draws its own code, which could happen to be the guess; the connect would then
  // rightly succeed, so the test is skipped.
  if (service.current_code(host) == "AAA-AAA") GTEST_SKIP() << "drew the guessed code";
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().status, 403);
  EXPECT_EQ(offer.error().message(), "invalid device id or code");
  // Id 5 is far below the nine-digit ids the service issues, so no such device exists. The reply
  // has the same words as for a wrong code and does not reveal which of the two was wrong.
  auto no_such_host = rdv_connect(*c, key, viewer, 5, "AAA-AAA", {});
  ASSERT_FALSE(no_such_host);
  EXPECT_EQ(no_such_host.error().message(), "invalid device id or code");
}

TEST_F(RdvService, SignatureOfAnotherKeyIsRefused) {
  auto c = connect_client();
  std::uint64_t id = register_device(*c, key);
  auto impostor = DeviceKey::generate();
  // The id is registered to `key` but the request is signed with another key, so the signature
  // cannot match the stored public key.
  auto r = rdv_code(*c, impostor, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rendezvous refused the request signature (401): bad signature")
      << "the clock is not what was refused";
  EXPECT_EQ(service.refused_signatures(), 2u) << "refused, then refused again on the one repeat";
  EXPECT_EQ(service.request_count("/v1/code"), 2u);
}

TEST_F(RdvService, ReplayedRequestIsRefused) {
  auto c = connect_client();
  std::uint64_t id = register_device(*c, key);
  std::string body = "{}";
  // Signed by hand so that the very same headers can be sent twice; a raw HTTP client sends them,
  // which also leaves out the client's own repeat after a 401.
  auto headers = sign_rdv_request(key, "POST", "/v1/code", id, rdv_next_ts(*c), base::as_bytes(body));
  httplib::Client raw("127.0.0.1", service.port());
  httplib::Headers h;
  for (const auto& [name, value] : headers) h.emplace(name, value);
  auto first = raw.Post("/v1/code", h, body, "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto replay = raw.Post("/v1/code", h, body, "application/json");
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 401);
  // The replay is counted as a refused timestamp, not as a bad signature: its signature is still
  // the valid one from the first request.
  EXPECT_EQ(service.refused_timestamps(), 1u);

  // A tampered body under a fresh timestamp fails the signature.
  auto fresh = sign_rdv_request(key, "POST", "/v1/heartbeat", id, rdv_next_ts(*c), base::as_bytes(body));
  httplib::Headers h2;
  for (const auto& [name, value] : fresh) h2.emplace(name, value);
  // The signature covers the body "{}", while this body is different.
  auto tampered = raw.Post("/v1/heartbeat", h2, R"({"candidates":[]})", "application/json");
  ASSERT_TRUE(tampered);
  EXPECT_EQ(tampered->status, 401);
  EXPECT_EQ(service.refused_signatures(), 1u);
}

TEST_F(RdvService, ASecondProcessForOneDeviceIsJudgedByTheServiceWindowNotByTheLastTimestamp) {
  // A second client for the same device that cannot learn the service's
  // clock. 800 ms behind is a program started again right after the first
  // (one-second date headers leave that much doubt): its calls are no
  // replays. An hour behind is outside the window: a clock problem.
  struct Case {
    const char* what;
    // How far the second client's clock stands behind real time, in milliseconds; 3'600'000 is one
    // hour.
    std::int64_t behind_ms;
    bool accepted;
  };
  const Case cases[] = {{"started again", 800, true}, {"an hour behind", 3'600'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A device of each case's own: the first client learns the service's
    // clock from a date header whole seconds wide, so it may stand up to a
    // second behind, and must not meet the timestamps of the case before.
    const DeviceKey key = DeviceKey::generate();
    service.set_send_date(true);
    auto first = connect_client();
    std::uint64_t id = register_device(*first, key);
    // A signed call by the first client, so the service has already seen a recent timestamp of
    // this device when the second client arrives.
    ASSERT_TRUE(rdv_code(*first, key, id));
    // The service is shared by both cases and its counter keeps growing, so the checks below
    // compare against this starting value.
    const std::uint64_t refused_before = service.refused_timestamps();
    // Without a date header the second client cannot correct its clock, neither from the health
    // check nor from a refusal.
    service.set_send_date(false);
    RdvClientOptions second;
    // Replaces the client's wall clock. The init capture copies the delay into the lambda.
    second.wall_ms = [behind = c.behind_ms] { return base::unix_ms() - behind; };
    auto client = rdv_healthz(service.base_url(), second);
    ASSERT_TRUE(client);
    auto r = rdv_code(**client, key, id);
    if (c.accepted) {
      EXPECT_TRUE(r) << r.error().message();
      // No refusal at all: the call passed at the first try and was not rescued by the repeat.
      EXPECT_EQ(service.refused_timestamps(), refused_before);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "rendezvous refused the request signature (401); check the device clock");
      // Two refusals: the first request and its one repeat, which had no date to learn from.
      EXPECT_EQ(service.refused_timestamps(), refused_before + 2);
    }
  }
}

TEST_F(RdvService, ClockOffsetFollowsTheServiceClock) {
  service.set_clock_skew_ms(3'600'000);
  auto c = connect_client();
  EXPECT_TRUE(c->offset_known());
  // The 5 second tolerance leaves room for the whole-second date header and the time the request
  // takes.
  EXPECT_NEAR(static_cast<double>(c->clock_offset_ms()), 3'600'000.0, 5'000.0);
  std::uint64_t id = register_device(*c, key);
  EXPECT_TRUE(rdv_code(*c, key, id));
  // Zero refusals shows the offset was already applied to the first signed request, not learned
  // from a 401.
  EXPECT_EQ(service.refused_timestamps(), 0u);
}

TEST_F(RdvService, A401RepeatLearnsTheClockFromTheRefusal) {
  // No date on the health check: the client starts with offset 0 against a
  // service two hours ahead, is refused once, and the refusal's date fixes it.
  service.set_clock_skew_ms(7'200'000);
  service.set_send_date(false);
  auto c = connect_client();
  EXPECT_FALSE(c->offset_known());
  // Must come after the health check and before the registration, so that the refusal is the first
  // reply to carry a date.
  service.set_send_date(true);
  auto r = rdv_register(*c, key, "Studio", kThisPlatform);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(service.refused_timestamps(), 1u);
  // One refused request plus the repeat that succeeded with the corrected clock.
  EXPECT_EQ(service.request_count("/v1/register"), 2u);
}

TEST_F(RdvService, ConcurrentCallsShareOneClient) {
  // One client, one device per thread: the agent and the timestamp source are
  // shared, while each device's own requests stay in order.
  auto c = connect_client();
  // Four threads with five heartbeats each make the 20 requests expected below.
  constexpr int kThreads = 4, kCalls = 5;
  std::vector<DeviceKey> keys;
  std::vector<std::uint64_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    keys.push_back(DeviceKey::generate());
    ids.push_back(register_device(*c, keys.back()));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // `t` is captured by value because the loop keeps changing it while threads run. The key and id
  // lists are shared by reference and are complete before the first thread starts.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto i = static_cast<std::size_t>(t);
      for (int n = 0; n < kCalls; ++n)
        if (!rdv_heartbeat(*c, keys[i], ids[i], {"192.0.2.1:" + std::to_string(4000 + t)})) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly 20 requests means no heartbeat was refused and repeated.
  EXPECT_EQ(service.request_count("/v1/heartbeat"), static_cast<std::uint64_t>(kThreads * kCalls));
  EXPECT_EQ(service.refused_timestamps(), 0u);
}

// Maps each HTTP status and body to a result, a message and a number of requests. Only a 401 is
// repeated, and only once: the second case queues a third reply, a valid 200, that must stay
// unused.
TEST_F(RdvService, StatusMapping) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> forced;  // consecutive replies
    bool ok;
    // The exact message expected. Empty on a failing case means that only the error kind and the
    // start of the message are checked.
    std::string display;
    std::uint64_t requests;
  };
  // 300 characters, of which the message may show the first 200: "<html>" and 194 times 'x'.
  const std::string html = "<html>" + std::string(294, 'x');
  const Case cases[] = {
      {"401 then 200 succeeds",
       {{401, R"({"error":"bad"})"}, {200, R"({"code":"ABC-DEF","expires_at":1})"}},
       true,
       "",
       2},
      {"a second 401 gives the clock text and is not repeated",
       {{401, "{}"}, {401, "{}"}, {200, R"({"code":"ABC-DEF","expires_at":1})"}},
       false,
       "rendezvous refused the request signature (401); check the device clock",
       2},
      {"403 shows the message", {{403, R"({"error":"device blocked"})"}}, false, "device blocked", 1},
      {"429 fixed text", {{429, R"({"error":"slow"})"}}, false, "too many attempts; wait a minute and try again", 1},
      {"404 with JSON error",
       {{404, R"({"error":"no such device"})"}},
       false,
       "rendezvous error 404: no such device",
       1},
      {"500 with HTML",
       {{500, html}},
       false,
       std::string(kServiceNotItsAnswerText) + " Details: rendezvous error 500: " + html.substr(0, 200),
       1},
      {"2xx with an empty body", {{200, ""}}, false, "", 1},
      {"2xx without expires_at", {{200, R"({"code":"ABC-DEF"})"}}, false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A service of its own for each case, so unused forced replies and request counts do not carry
    // over to the next.
    test::RdvTestService svc;
    ASSERT_TRUE(svc.start());
    auto client = rdv_healthz(svc.base_url());
    ASSERT_TRUE(client);
    for (const auto& [status, body] : c.forced) svc.force_reply("/v1/code", status, body);
    auto r = rdv_code(**client, key, 1);
    EXPECT_EQ(svc.request_count("/v1/code"), c.requests);
    if (c.ok) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      if (!c.display.empty()) {
        EXPECT_EQ(r.error().message(), c.display);
      } else {
        EXPECT_EQ(r.error().kind, RdvError::Kind::Unexpected);
        EXPECT_TRUE(r.error().message().starts_with(std::string(kServiceNotItsAnswerText) +
                                                    " Details: unexpected rendezvous reply: /v1/code: "))
            << r.error().message();
      }
    }
  }
}

// Something at a port on 127.0.0.1 that reads each request and closes the
// connection, answering nothing: not the service.
class AnswersNothing {
 public:
  AnswersNothing() {
    // Started in the constructor body, when the listener and the flag the thread uses are already
    // initialised.
    closer_ = std::thread([this] {
      while (!done_) {
        // Waits at most 50 ms for a connection, so the loop soon looks at `done_` again.
        if (!listener_.accept_one(std::chrono::milliseconds(50))) continue;
        listener_.read_taken(std::chrono::milliseconds(1000));
        listener_.hang_up_taken();
      }
    });
  }
  ~AnswersNothing() {
    done_ = true;
    // The thread uses `listener_`, so it has to end before the members are destroyed.
    closer_.join();
  }
  std::string base_url() const { return listener_.http_url(); }

 private:
  testsupport::SilentListener listener_;
  std::atomic<bool> done_{false};
  std::thread closer_;
};

// A port nothing listens on: bound, never listened on, while it lives.
std::string refusing_base() {
  // Made once and never closed, so the port stays taken until the process ends and no other
  // program can start listening on it. The zeroed address asks for port 0, which lets the kernel
  // choose a free one.
  static const int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
  }();
  // Reads back the port the kernel chose.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// What goes wrong on the way to the service is said in the program's words,
// the library's text only after them as the details; a connect to a service
// that takes the request and says nothing, or drips its answer, is given up
// within the connect's own time, well before the client's 40 s.
TEST_F(RdvService, FailuresOnTheWayAreSaidInWords) {
  testsupport::SilentListener silent;
  AnswersNothing closing;
  // Registered before any case turns dripping on. The temporary client lives until the end of this
  // statement.
  const auto viewer = register_device(*connect_client(), key);
  enum class Call { HealthCheck, Connect };
  struct Case {
    const char* name;
    std::string base;
    Call call;
    std::string_view words;
    bool drip = false;
  };
  const Case cases[] = {
      {"nothing listens there", refusing_base(), Call::HealthCheck, kServiceRefusedText},
      {"something reads the request and closes", closing.base_url(), Call::HealthCheck, kServiceNotItsAnswerText},
      {"a connect nobody answers", silent.http_url(), Call::Connect, kServiceNoAnswerText},
      {"a connect whose answer drips", service.base_url(), Call::Connect, kServiceNoAnswerText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.set_dripping(c.drip);
    const auto began = std::chrono::steady_clock::now();
    std::optional<RdvError> error;
    if (c.call == Call::HealthCheck) {
      auto r = rdv_healthz(c.base);
      ASSERT_FALSE(r);
      error = r.error();
    } else {
      // Built directly, without rdv_healthz, because neither the silent listener nor the dripping
      // service would answer a health check properly.
      RdvClient client(c.base, {});
      auto r = rdv_connect(client, key, viewer, 123456789, "ABC-DEF", {"127.0.0.1:9"});
      ASSERT_FALSE(r);
      error = r.error();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string said = error->message();
    EXPECT_TRUE(said.starts_with(std::string(c.words) + std::string(kDetailsMark))) << said;
    // The message is already known to start with the words and the mark, so a different length
    // means some detail text follows.
    EXPECT_NE(said.size(), c.words.size() + kDetailsMark.size()) << "the details follow the words";
    if (c.call == Call::Connect) {
      // With the client's 40 s time-out the bound is 30 s.
      EXPECT_LT(took, std::chrono::milliseconds(kRdvCallTimeoutMs) - std::chrono::seconds(10))
          << "given up only at the client's time-out";
    }
  }
  service.set_dripping(false);
}

}  // namespace
}  // namespace tr::rdv_client
