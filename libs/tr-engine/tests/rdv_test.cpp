/*
 * Checks how a rendezvous worker is started from the TR_RDV variable and how it later fetches
 * one-time codes, against a test service or a listener that stays silent. The start tests set
 * TR_RDV first, call start_rdv_worker, then read the worker's state, the service's request counts
 * and the captured stderr. Three outcomes are told apart there: registered, refused (no worker is
 * returned) and not answered (a worker is returned and keeps retrying). The code tests bypass that
 * start: their fixture builds a registered worker by hand on a clock that stands still, so expiry
 * limits can be tested to the second.
 */
#include "tr/engine/rdv.hpp"

#include <gtest/gtest.h>

#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/silent_listener.hpp"
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tr/base/clock.hpp"
#include "tr/base/random.hpp"
#include "tr/rdv_client/address.hpp"
#include "tr/rdv_client/operations.hpp"
#include "tr/test/rdv_test_service.hpp"

namespace tr::engine {
namespace {

using testsupport::EnvVar;
using testsupport::TempDir;

namespace fs = std::filesystem;

TEST(RdvAddress, FromTrRdv) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    // No value means that the rendezvous is switched off, which differs from falling back to the
    // default address.
    std::optional<std::string> expected;
  };
  // Stripped like an address from the variable, so the comparison holds whether or not the default
  // ends in a slash.
  const std::string fallback = rdv_client::strip_trailing_slashes(rdv_client::kDefaultRdvBaseUrl);
  const Case cases[] = {
      {"unset gives the default", nullptr, fallback},
      {"off disables", "off", std::nullopt},
      {"empty disables", "", std::nullopt},
      {"OFF in capitals is an address", "OFF", "OFF"},
      {"trailing slashes removed", "https://rdv.test.example///", "https://rdv.test.example"},
      {"not UTF-8 gives the default", "\xc3\x28", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env("TR_RDV", c.value);
    EXPECT_EQ(rdv_address_from_env(), c.expected);
  }
}

// GoogleTest builds a new fixture object for each test, so request counts start at zero and no
// device key carries over. Workers are locals of the test bodies and therefore go before the
// service and the directory they use.
class WorkerStart : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test runs against a service that is not
  // listening.
  void SetUp() override { ASSERT_TRUE(service.start()); }
  tr::test::RdvTestService service;
  TempDir dir;
};

TEST_F(WorkerStart, DisabledMakesNoRequest) {
  for (const char* value : {"off", ""}) {
    SCOPED_TRACE(value);
    EnvVar env("TR_RDV", value);
    auto worker = start_rdv_worker(dir.path(), "Studio");
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error(), kRdvDisabledText);
  }
  EXPECT_EQ(service.request_count("/healthz"), 0u);
  EXPECT_EQ(service.request_count("/v1/register"), 0u);
}

TEST_F(WorkerStart, RegistersUnderTheStoreNameWithTrailingSlashesDropped) {
  EnvVar env("TR_RDV", (service.base_url() + "///").c_str());
  auto worker = start_rdv_worker(dir.path(), "Studio");
  ASSERT_TRUE(worker) << worker.error();
  // The base must equal the address without the three added slashes.
  EXPECT_EQ((*worker)->client().base(), service.base_url());
  ASSERT_TRUE(rdv_device_id(**worker).has_value());
  EXPECT_FALSE(rdv_last_error(**worker).has_value());
  EXPECT_TRUE(fs::exists(dir.path() / "device.key"));
  auto body = service.last_body("/v1/register");
  ASSERT_TRUE(body);
  // Matched as raw text: another key order, added spaces or a platform other than linux fails
  // here.
  EXPECT_NE(body->find(R"("name":"Studio","platform":"linux")"), std::string::npos) << *body;

  // The same key on the next start keeps the device id.
  auto again = start_rdv_worker(dir.path(), "Studio");
  ASSERT_TRUE(again);
  // The first worker's id was checked to be present above, so this cannot pass by comparing two
  // empty values.
  EXPECT_EQ(rdv_device_id(**again), rdv_device_id(**worker));
}

// A refusal in the service's own JSON ends the start: no worker comes back, and the "error" text
// becomes the result's error as it stands.
TEST_F(WorkerStart, FailuresBecomeTheRemoteUnavailableText) {
  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"health check refused", "/healthz", 403, R"({"error":"this version is not served"})",
       "this version is not served"},
      {"registration refused", "/v1/register", 403, R"({"error":"device blocked"})", "device blocked"},
  };
  EnvVar env("TR_RDV", service.base_url().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case reaches registration only because the first case's forced health reply is
    // used up by then.
    service.force_reply(c.path, c.status, c.body);
    testing::internal::CaptureStderr();
    auto worker = start_rdv_worker(dir.path(), "Studio");
    // Taken before the assertions: a fatal one would leave the test with the capture still open,
    // and GoogleTest allows only one stderr capture at a time.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error(), c.text);
    // Compared whole, newline included, so any further output during the start fails too.
    EXPECT_EQ(err, "tovak-remote: rendezvous " + service.base_url() + " unavailable, loopback only: " + c.text + "\n");
  }
}

// The other tests use plain http to the local test service and are accepted; the same scheme with
// a public host name fails the start.
TEST_F(WorkerStart, PlainHttpToAPublicHostIsRefused) {
  EnvVar env("TR_RDV", "http://rdv.example.com");
  testing::internal::CaptureStderr();
  auto worker = start_rdv_worker(dir.path(), "Studio");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(worker);
  EXPECT_TRUE(worker.error().starts_with("Could not reach the rendezvous service. Details: ")) << worker.error();
}

// A service that does not answer at start is asked again until it does; the
// worker says so meanwhile and gives no code.
TEST(WorkerRetry, AServiceStartedLateIsRegisteredWith) {
  TempDir dir;
  std::uint16_t port = 0;
  {
    // Lives only for this block, to learn a port. Once it is destroyed the worker's first attempts
    // find no service there, and the late service can take the same port.
    tr::test::RdvTestService probe;
    ASSERT_TRUE(probe.start());
    port = probe.port();
  }
  EnvVar env("TR_RDV", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  testing::internal::CaptureStderr();
  auto worker = start_rdv_worker(dir.path(), "Studio");
  const std::string err = testing::internal::GetCapturedStderr();
  // Unlike a refusal, silence at start still yields a worker, which goes on trying.
  ASSERT_TRUE(worker) << worker.error();
  EXPECT_NE(err.find("not answering, retrying"), std::string::npos) << err;
  EXPECT_FALSE((*worker)->registered());
  EXPECT_TRUE((*worker)->unreachable());
  EXPECT_FALSE(rdv_fetch_code(**worker, "Studio", false));

  tr::test::RdvServiceConfig config;
  config.port = port;
  tr::test::RdvTestService late(config);
  ASSERT_TRUE(late.start());
  // Waits at most 100 x 50 ms = 5 s and leaves as soon as the worker is registered.
  for (int i = 0; i < 100 && !(*worker)->registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE((*worker)->registered());
  EXPECT_FALSE((*worker)->unreachable());
  EXPECT_FALSE(rdv_last_error(**worker).has_value());
  EXPECT_EQ(late.request_count("/v1/register"), 1u);
  EXPECT_TRUE(rdv_fetch_code(**worker, "Studio", false));
}

// What is not the service's own answer (a starting or overloaded service, a
// proxy's error page, a captive portal's page, a rate limit) is asked again
// like no answer, until the service itself answers; its own refusal stays.
TEST_F(WorkerStart, AnswersThatAreNotTheServicesOwnAreAskedAgain) {
  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* body;
    // How many requests to the path get the forced reply before the service answers for itself.
    int times;
  };
  // The pages are named strings because the cases keep only pointers into them; a temporary would
  // be gone before the loop reads it.
  const std::string proxy_page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const std::string portal_page = "<!DOCTYPE html><html><body>Sign in to the guest network</body></html>";
  // The status alone does not decide: a 403 with a JSON error is a refusal in the test above,
  // while a 403 with an HTML page is retried here. A JSON body does not decide alone either, as
  // the 503 and 429 cases show.
  const Case cases[] = {
      {"a starting service", "/healthz", 503, R"({"error":"starting"})", 2},
      {"a proxy's error page", "/healthz", 502, proxy_page.c_str(), 2},
      {"a portal's page in place of the registration", "/v1/register", 200, portal_page.c_str(), 2},
      {"a portal's page that refuses", "/v1/register", 403, portal_page.c_str(), 1},
      {"a rate limit", "/v1/register", 429, R"({"error":"slow down"})", 1},
  };
  EnvVar env("TR_RDV", service.base_url().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that no case starts with the device key of an earlier one.
    TempDir own;
    service.force_reply(c.path, c.status, c.body, c.times);
    testing::internal::CaptureStderr();
    auto worker = start_rdv_worker(own.path(), "Studio");
    ASSERT_TRUE(worker) << worker.error();
    EXPECT_FALSE((*worker)->refusal());
    // At most 600 x 50 ms = 30 s, which has to cover two forced replies and the pauses after them.
    for (int i = 0; i < 600 && !(*worker)->registered(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read only after the wait, since the "answers now" line is written when a later attempt
    // succeeds.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE((*worker)->registered());
    EXPECT_FALSE((*worker)->refusal());
    EXPECT_NE(err.find("not answering, retrying"), std::string::npos) << err;
    EXPECT_NE(err.find("answers now; registered"), std::string::npos) << err;
  }
}

// A service that takes the connections and stays silent, then answers: a
// call left hanging gives up long before the client's 40 s time-out, the
// silence does not stretch the pauses between attempts, and the device
// registers within seconds of the first answer.
TEST(WorkerRetry, AServiceThatWasSilentIsRegisteredWithSoonAfterItAnswers) {
  TempDir dir;
  testsupport::SilentListener silent;
  EnvVar env("TR_RDV", silent.http_url().c_str());
  testing::internal::CaptureStderr();
  // The start must not wait for an answer here: this same thread has to go on and accept the
  // connections.
  auto worker = start_rdv_worker(dir.path(), "Studio", {}, FirstAnswer::Background);
  ASSERT_TRUE(worker) << worker.error();
  // Silent through several attempts: each is taken and held, unanswered.
  const auto began = std::chrono::steady_clock::now();
  for (int held = 0; held < 3; ++held)
    ASSERT_TRUE(silent.accept_one(std::chrono::seconds(20))) << "attempt " << held + 1 << " never came";
  const auto silence = std::chrono::steady_clock::now() - began;
  // The last stays held; new connections reach the service.
  silent.stop_listening();
  // Takes over the listener's port, so the listener has to stop first; the worker keeps asking the
  // address it was started with.
  tr::test::RdvTestService service(tr::test::RdvServiceConfig{.port = silent.port()});
  ASSERT_TRUE(service.start());
  const auto answering = std::chrono::steady_clock::now();
  // Far longer than the 15 s asserted below, so a slow registration is reported with its measured
  // time instead of as missing.
  const auto deadline = answering + std::chrono::seconds(60);
  while (!(*worker)->registered() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto took = std::chrono::steady_clock::now() - answering;
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE((*worker)->registered());
  std::printf("silent for %lld ms through three attempts, registered %lld ms after the service answered\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(silence).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The held call is given up after kRegisterSilenceLimit, then asked again
  // after the first pause: registered within seconds (a generous bound for a
  // busy machine, far below the 40 s the held call used to take).
  EXPECT_LT(took, std::chrono::seconds(15))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(WorkerRetry, AWorkerLetGoWhileRetryingStopsAtOnce) {
  TempDir dir;
  std::uint16_t port = 0;
  {
    tr::test::RdvTestService probe;
    ASSERT_TRUE(probe.start());
    port = probe.port();
  }
  EnvVar env("TR_RDV", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  testing::internal::CaptureStderr();
  auto worker = start_rdv_worker(dir.path(), "Studio");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(worker);
  const auto t0 = std::chrono::steady_clock::now();
  // Resets the pointer held in the result, not the result itself. With no service at the port the
  // worker is between or in failing attempts, and letting it go must cut that short.
  worker->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

// At start nothing waits for the service: the worker returns before its first
// request has an answer, and a worker let go while a request hangs drops it.
TEST(WorkerRetry, InTheBackgroundNothingWaitsForASilentService) {
  TempDir dir;
  testsupport::SilentListener silent;
  EnvVar env("TR_RDV", silent.http_url().c_str());
  auto worker = start_rdv_worker(dir.path(), "Studio", {}, FirstAnswer::Background);
  ASSERT_TRUE(worker) << worker.error();
  // Proves that a request is in flight before the worker is let go; otherwise the reset could come
  // before there is anything to drop.
  ASSERT_TRUE(silent.accept_one(std::chrono::seconds(10))) << "the health check never came";
  EXPECT_FALSE((*worker)->registered());
  EXPECT_FALSE((*worker)->refusal());
  const auto t0 = std::chrono::steady_clock::now();
  worker->reset();
  // A generous bound: the request would hang for the client's 40 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A worker whose local clock stands still at a whole second, against a
// service that sends no date header, so now_s is known exactly.
class CodeFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    // Must come before the health check, so that no reply carries a date the client could set its
    // time by.
    service.set_send_date(false);
    rdv_client::RdvClientOptions options;
    // Reads the member at each call through the fixture pointer. The worker is declared after the
    // clock value and so is destroyed before it.
    options.wall_ms = [this] { return wall; };
    auto client = rdv_client::rdv_healthz(service.base_url(), options);
    ASSERT_TRUE(client);
    auto key = rdv_client::DeviceKey::generate();
    auto reg = rdv_client::rdv_register(**client, key, "Studio", rdv_client::kThisPlatform);
    ASSERT_TRUE(reg);
    // Must hold the key that was just registered, because the service knows the device id set
    // below by that key.
    worker = std::make_shared<RdvWorker>(*client, key);
    worker->set_device_id(reg->device_id);
  }

  std::uint64_t now_s() const { return static_cast<std::uint64_t>(wall / 1000); }
  // The code is pasted into the JSON unescaped. A test can thus close the string and add keys:
  // EEE-EEE","extra":"x gives a reply with code, extra and expires_at.
  void reply_code(const std::string& code, std::uint64_t expires_at) {
    service.force_reply("/v1/code", 200,
                        R"({"code":")" + code + R"(","expires_at":)" + std::to_string(expires_at) + "}");
  }

  tr::test::RdvTestService service;
  // Integer division drops the milliseconds, e.g. 1700000123456 becomes 1700000123000, so that
  // now_s() loses nothing.
  std::int64_t wall = base::unix_ms() / 1000 * 1000;
  std::shared_ptr<RdvWorker> worker;
};

TEST_F(CodeFetch, CacheIsUsedOnlyWithMoreThanFiveSecondsLeft) {
  // Six seconds left is more than five, so the cached code is returned without a request; exactly
  // five, further down, is too few.
  worker->set_code_cache({"AAA-AAA", now_s() + 6});
  auto id = rdv_fetch_code(*worker, "Studio", false);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->one_time_code, "AAA-AAA");
  EXPECT_EQ(service.request_count("/v1/code"), 0u);

  worker->set_code_cache({"AAA-AAA", now_s() + 5});
  reply_code("BBB-BBB", now_s() + 600);
  id = rdv_fetch_code(*worker, "Studio", false);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->one_time_code, "BBB-BBB");
  EXPECT_EQ(service.request_count("/v1/code"), 1u);
  EXPECT_EQ(worker->code_cache()->code, "BBB-BBB");
}

TEST_F(CodeFetch, ForceAlwaysAsksAndReplacesTheCache) {
  // With 500 s left an unforced fetch would use this entry, so the request counted below is due to
  // the force flag alone.
  worker->set_code_cache({"AAA-AAA", now_s() + 500});
  auto id = rdv_fetch_code(*worker, "Studio", true);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(service.request_count("/v1/code"), 1u);
  EXPECT_EQ(id->one_time_code, service.current_code(*rdv_device_id(*worker)));
  EXPECT_EQ(worker->code_cache()->code, id->one_time_code);
  EXPECT_EQ(id->device_id, std::to_string(*rdv_device_id(*worker)));
  EXPECT_EQ(id->device_name, "Studio");
  EXPECT_EQ(id->os, session::DeviceOs::Linux);
}

TEST_F(CodeFetch, IssueAndExpiryOnTheLocalClock) {
  struct Case {
    const char* name;
    std::int64_t expires_in_s;
    std::uint64_t issued_before_ms;
    std::uint64_t expires_after_ms;
  };
  // The expiry is first raised to now if it has passed; the issue time is 600 s before it, but no
  // later than now. With 700 s left the issue would fall 100 s ahead and becomes now; with 300 s
  // it is 300 s ago; at -20 s the expiry becomes now and the issue 600 s ago.
  const Case cases[] = {
      {"more than ten minutes left", 700, 0, 700'000},
      {"five minutes left", 300, 300'000, 300'000},
      {"already expired", -20, 600'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_code("CCC-CCC", static_cast<std::uint64_t>(static_cast<std::int64_t>(now_s()) + c.expires_in_s));
    // Forced, because the first case leaves a code with 700 s left in the cache, which would
    // answer the second.
    auto id = rdv_fetch_code(*worker, "Studio", true);
    ASSERT_TRUE(id) << id.error();
    auto local = static_cast<std::uint64_t>(wall);
    EXPECT_EQ(id->code_issued_at, local - c.issued_before_ms);
    EXPECT_EQ(id->code_expires_at, local + c.expires_after_ms);
  }
}

TEST_F(CodeFetch, BadRepliesAreRecordedAndLeaveTheCache) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::string text;
  };
  const Case cases[] = {
      {"empty body", 200, "",
       "The answer did not come from the rendezvous service. Details: unexpected rendezvous reply: /v1/code: "},
      {"no expires_at", 200, R"({"code":"DDD-DDD"})",
       "The answer did not come from the rendezvous service. Details: unexpected rendezvous reply: /v1/code: "},
      {"too many attempts", 429, "{}", "too many attempts; wait a minute and try again"},
  };
  // Two seconds left is too few to be used, so each unforced fetch asks the service, yet the entry
  // stays there to show that a failure does not touch it.
  worker->set_code_cache({"AAA-AAA", now_s() + 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.force_reply("/v1/code", c.status, c.body);
    auto id = rdv_fetch_code(*worker, "Studio", false);
    ASSERT_FALSE(id);
    // Only the beginning is compared; for the unreadable replies further detail may follow.
    EXPECT_TRUE(id.error().starts_with(c.text)) << id.error();
    EXPECT_EQ(rdv_last_error(*worker), id.error());
    EXPECT_EQ(worker->code_cache()->code, "AAA-AAA");
  }
  // With extra keys the reply is fine, and success clears the last error.
  reply_code("EEE-EEE\",\"extra\":\"x", now_s() + 600);
  auto id = rdv_fetch_code(*worker, "Studio", false);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->one_time_code, "EEE-EEE");
  EXPECT_FALSE(rdv_last_error(*worker).has_value());
}

TEST_F(CodeFetch, FailedPollThenSuccessfulFetchClearsTheLastError) {
  service.force_reply("/v1/poll", 500, R"({"error":"poll broke"})");
  auto polled = rdv_client::rdv_poll(worker->client(), worker->device_key(), *rdv_device_id(*worker), 0);
  ASSERT_FALSE(polled);
  // The poll was made on the client directly, so its error is recorded on the worker by hand.
  set_rdv_error(*worker, polled.error());
  EXPECT_EQ(rdv_last_error(*worker), "rendezvous error 500: poll broke");
  // The cache is empty in this test, so the unforced fetch has to reach the service; its success
  // removes the poll's error.
  ASSERT_TRUE(rdv_fetch_code(*worker, "Studio", false));
  EXPECT_FALSE(rdv_last_error(*worker).has_value());
}

}  // namespace
}  // namespace tr::engine
