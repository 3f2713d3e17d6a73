/*
 * Tests the account calls, first as plain rules for labels, paths and replies, then against a
 * local test service that records each request it gets. The AccountCalls fixture gives every test
 * its own service, temporary folder and config, so accounts and recorded requests do not carry
 * over. Tests make calls, then compare both the returned value or error and the recorded requests.
 * Replies queued for a path let a test choose what the service answers there.
 */
#include "tr/accounts/account_calls.hpp"
#include "tr/accounts/account_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tr/base/base64.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/file.hpp"
#include "tr/test/account_store.hpp"
#include "tr/test/acct_test_service.hpp"
#include "tr/testsupport/silent_listener.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::accounts {
namespace {

using base::Json;

TEST(DeviceLabel, FromTheHostName) {
  // Each ".local" at the end goes, so "a.local.local" gives "a". Control characters are dropped,
  // among them the two-byte U+0085 after "here"; a name made only of them leaves nothing and gets
  // the fallback. A name with invalid UTF-8 is not repaired but replaced as a whole. 100 letters
  // are cut to 64.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"office-mac.local\n", "office-mac"},
      {"a.local.local", "a"},
      {"  build-box  ", "build-box"},
      {"\x01\x02\x7f", "This computer"},
      {"", "This computer"},
      {std::nullopt, "This computer"},
      {"bad\xff", "This computer"},
      {"tab\there\xc2\x85", "tabhere"},
      {std::string(100, 'h'), std::string(64, 'h')},
      {"Büro-Rechner", "Büro-Rechner"},
  };
  for (const auto& [raw, label] : cases) EXPECT_EQ(device_label_from(raw), label) << raw.value_or("(unknown)");
  // The real host name differs from machine to machine, so the test asks only that some label
  // comes out, even where the name cannot be read.
  EXPECT_FALSE(device_label_from(system_host_name()).empty());
}

TEST(AccountPathRules, OnlyPlainPathsUnderTheAccountPrefix) {
  // Two dots are fine inside a query value ("a=..b") but not as a path segment, while a double
  // slash is refused in the query too. The prefix must end in its slash, which shuts out both
  // "/v1/acct" and "/v1/acctx". Escaped dots, backslashes and line breaks are listed because they
  // could change the path or the request on the way.
  const std::pair<std::string, bool> cases[] = {
      {"/v1/acct/x", true},
      {"/v1/acct/", true},
      {"/v1/acct/x?a=..b", true},
      {"/v1/acct/orgs/7/members?limit=20&after=abc", true},
      {"/v1/acct", false},
      {"/v1/acct/../x", false},
      {"/v1/acct//x", false},
      {"/v1/acct/x?next=//y", false},
      {"/v1/acct/x#frag", false},
      {"/v1/acct/a b", false},
      {"/v1/acct/caf\xc3\xa9", false},
      {"/v1/acct/%2e%2e/admin", false},
      {"/v1/acct/x\\..\\y", false},
      {"/v1/acct/x\r\nHost: evil", false},
      {"/v1/acctx", false},
      {"/v1/fleet/shell/1/open", false},
      {"", false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(account_path_allowed(path), allowed) << path;
}

TEST(AccountReply, StatusAndBodyMapping) {
  struct Case {
    const char* what;
    rdv_client::HttpOutcome outcome;
    // Set when a result is expected, and nullopt when an error is. The 204 case expects JSON null,
    // which is a set value, so it is checked as a success.
    std::optional<Json> value;
    // Compared only when value is nullopt. Status 0 stands for a call that got no usable answer
    // from the service; other numbers are the service's own status.
    AccountsError error;
  };
  auto reply = [](std::uint16_t status, std::string body) {
    rdv_client::HttpOutcome o;
    o.status = status;
    o.body = std::move(body);
    return o;
  };
  auto failed = [](std::string text, rdv_client::Reach reach) {
    rdv_client::HttpOutcome o;
    o.failure = std::move(text);
    o.reach = reach;
    return o;
  };
  // The status is 200 here, yet the body error decides: the case expects a failure with status 0,
  // not an empty result.
  rdv_client::HttpOutcome too_long = reply(200, "");
  too_long.body_error = "reply body is larger than 1048576 bytes";
  too_long.reach = rdv_client::Reach::NotService;
  const Case cases[] = {
      {"204 and empty body", reply(204, ""), Json(nullptr), {}},
      {"200 object", reply(200, R"({"a":1})"), Json::parse(R"({"a":1})"), {}},
      {"200 with an error field is still a result",
       reply(200, R"({"error":"x"})"),
       Json::parse(R"({"error":"x"})"),
       {}},
      {"404 empty", reply(404, ""), std::nullopt, {404, "request failed"}},
      {"403 error text", reply(403, R"({"error":"forbidden"})"), std::nullopt, {403, "forbidden"}},
      {"401 error not text", reply(401, R"({"error":5})"), std::nullopt, {401, "request failed"}},
      // Failures on the way: the program's words first, the library's text as the details.
      {"no answer in time",
       failed("Operation timed out after 15000 milliseconds", rdv_client::Reach::NoAnswer),
       std::nullopt,
       {0, "The rendezvous service did not answer. Details: Operation timed out after 15000 milliseconds"}},
      {"name not found",
       failed("Could not resolve host: nowhere.invalid", rdv_client::Reach::NotFound),
       std::nullopt,
       {0, "The rendezvous service's address could not be found. Details: Could not resolve host: nowhere.invalid"}},
      {"connection refused",
       failed("Failed to connect to 127.0.0.1 port 9", rdv_client::Reach::Refused),
       std::nullopt,
       {0, "The rendezvous service refused the connection. Details: Failed to connect to 127.0.0.1 port 9"}},
      {"the way broke off",
       failed("Send failure: Broken pipe", rdv_client::Reach::Other),
       std::nullopt,
       {0, "Could not reach the rendezvous service. Details: Send failure: Broken pipe"}},
      {"body too long",
       too_long,
       std::nullopt,
       {0, "The answer did not come from the rendezvous service. Details: reply body is larger than 1048576 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_account_reply(c.outcome);
    if (c.value) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.ok());
      // The two fields are compared one by one, so a failed check shows whether the status or the
      // text is wrong.
      EXPECT_EQ(got.error().status, c.error.status);
      EXPECT_EQ(got.error().message_text, c.error.message_text);
    }
  }
}

// A body that is not JSON (a proxy's or portal's page, whatever its status)
// is not the service's answer; the JSON reader's text is only the details.
TEST(AccountReply, ABodyThatIsNotJsonIsNotTheServicesAnswer) {
  // A good and a bad status are both tried, because neither may show through: the error's status
  // is 0 for 200 as well as for 500.
  for (std::uint16_t status : {200, 500}) {
    rdv_client::HttpOutcome o;
    o.status = status;
    o.body = "<html>oops</html>";
    auto got = read_account_reply(o);
    ASSERT_FALSE(got.ok()) << status;
    EXPECT_EQ(got.error().status, 0) << status;
    EXPECT_TRUE(got.error().message_text.starts_with("The answer did not come from the rendezvous service. Details: "))
        << got.error().message_text;
    // sizeof counts the closing NUL, so the message must be at least two characters longer than
    // the fixed words to pass.
    EXPECT_GT(got.error().message_text.size(), sizeof "The answer did not come from the rendezvous service. Details: ")
        << "the JSON reader's text follows";
  }
}

// Starts a fresh service for each test and points config at it. Members are destroyed in reverse
// order, so the folder outlives the config and the service that were declared after it.
class AccountCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    // The folder is named but not created here; one test relies on that to show that refused calls
    // leave nothing on disk.
    config.data_dir = dir.path() / "data";
    // The extra slash makes each test also check that the base and the path are joined without a
    // double slash, as the recorded targets show.
    config.base = service.base_url() + "/";
    // The suffix and the line break are there to be removed: the label rules turn this into
    // "desk-7", the name that the tests expect in requests.
    config.host_name = [] { return std::optional<std::string>("desk-7.local\n"); };
  }
  std::vector<test::RecordedRequest> requests() const { return service.requests(); }

  testsupport::TempDir dir{"tr-accounts"};
  test::AcctTestService service;
  AccountCallConfig config;
};

TEST_F(AccountCalls, SignedPostChecksTheServiceRegistersThenSignsTheSortedBody) {
  // The keys are out of order on both levels on purpose, and the text holds a non-ASCII letter, so
  // the body that is sent shows the sorting and that the letter is not escaped.
  Json body = Json::parse(R"({"z":1,"a":{"y":true,"b":null},"m":"é"})");
  auto got = accounts_post_signed(config, "acct-token-1", "/v1/acct/recordings", body);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)["ok"], true) << "the stand-in checked the signature";

  auto log = requests();
  // One signed call makes three requests in a fixed order: the health check, the registration that
  // gives the device its number, and the call itself.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method + " " + log[0].target, "GET /healthz");
  EXPECT_EQ(log[1].method + " " + log[1].target, "POST /v1/register");
  auto reg = Json::parse(log[1].body);
  EXPECT_EQ(reg["name"], "desk-7");
  EXPECT_EQ(reg["platform"], "linux");
  const auto& call = log[2];
  EXPECT_EQ(call.method + " " + call.target, "POST /v1/acct/recordings");
  // Keys are sorted in the inner object as well, with no spaces between them. The signature is
  // made over this text, so a change in how it is written would break the check at the service.
  EXPECT_EQ(call.body, R"({"a":{"b":null,"y":true},"m":"é","z":1})");
  EXPECT_EQ(call.header("content-type"), "application/json");
  EXPECT_EQ(call.header("authorization"), "Bearer acct-token-1");
  // The header is text and the reply's field is JSON, so dump() gives the number in the same form.
  EXPECT_EQ(call.header("x-tr-device"), (*got)["device_id"].dump());
  ASSERT_TRUE(call.header("x-tr-sig"));
  EXPECT_EQ(call.header("x-tr-sig")->size(), 88u);
  EXPECT_TRUE(call.header("x-tr-ts"));

  // The key file was made on the first call; the next call signs with the same key.
  EXPECT_TRUE(std::filesystem::exists(config.data_dir / "device.key"));
  auto again = accounts_post_signed(config, "acct-token-1", "/v1/acct/recordings/delete", nullptr);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The same device number on the second call shows that the key file was read again and not
  // replaced.
  EXPECT_EQ((*again)["device_id"], (*got)["device_id"]);
  // A signed call sends a null body as the word null; accounts_http, tested further down, sends {}
  // for it.
  EXPECT_EQ(requests().back().body, "null");
}

TEST_F(AccountCalls, BindSendsTheLabelAndVersion) {
  // The version is passed on as given, while the name comes from config.host_name through the
  // label rules.
  auto got = accounts_bind_this_device(config, "tok", "1.4.2");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const auto call = requests().back();
  EXPECT_EQ(call.target, "/v1/acct/devices/bind");
  EXPECT_EQ(call.body, R"({"name":"desk-7","version":"1.4.2"})");
}

// A page with nothing kept still finds this computer among the account's
// devices: the program says the number its key has at the service, which is
// the one a bind names it by, and asking binds nothing. It says only what it
// can check (a number the signed-in account lists), asks nothing for nobody,
// and gives a silent service up within seconds.
TEST_F(AccountCalls, ThisDeviceIsTheNumberABindNamesItBy) {
  // Counted first, so the check below proves that the call with an empty token was answered
  // without a single request.
  std::size_t before = requests().size();
  auto nobody = accounts_this_device(config, "");
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().status, 401);
  EXPECT_EQ(requests().size(), before) << "the service was asked for nobody";

  AccountSession session;
  // Signing up leaves the account's token in session, which is the only way this test gets one:
  // the reply itself does not carry it.
  ASSERT_TRUE(accounts_http_keeping(config, session, "POST", "/v1/acct/signup",
                                    Json::parse(R"({"email":"here@example.com","password":"long enough"})"),
                                    std::nullopt)
                  .ok());
  const std::string token = session.token();
  ASSERT_FALSE(token.empty());

  // Not bound to this account: the number the service names is none of its devices.
  service.queue_reply("/v1/register", 200, R"({"device_id":123456789,"created":false})");
  // The number is real as far as the registration goes, but the account does not list it. The
  // result is then a success with a null device_id, not an error.
  auto unbound = accounts_this_device(config, token);
  ASSERT_TRUE(unbound.ok()) << unbound.error().message();
  EXPECT_TRUE((*unbound)["device_id"].is_null()) << unbound->dump();

  ASSERT_TRUE(accounts_bind_this_device(config, token, "1.4.2").ok());
  // The bind is the last request so far, so its header holds the device number that the service
  // bound. The later answer is compared with it.
  const auto bound_as = requests().back().header("x-tr-device");
  ASSERT_TRUE(bound_as);
  before = requests().size();
  auto here = accounts_this_device(config, token);
  ASSERT_TRUE(here.ok()) << here.error().message();
  EXPECT_EQ((*here)["device_id"].dump(), *bound_as);
  const auto asked = requests();
  // The loop starts at the count taken after the bind above; from zero it would meet that bind and
  // fail.
  for (std::size_t i = before; i < asked.size(); ++i)
    EXPECT_NE(asked[i].target, "/v1/acct/devices/bind") << "asking bound the device";

  // Another device of the same account, named for this one, is not believed.
  service.queue_reply("/v1/register", 200, R"({"device_id":123456789,"created":false})");
  // The account has a bound device by now, but 123456789 is not in its list, so the answer is null
  // again.
  auto named = accounts_this_device(config, token);
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_TRUE((*named)["device_id"].is_null()) << named->dump();

  auto off = config;
  // Plain http to a host other than this computer is refused by the calls, so this one fails
  // without a request that would carry the token.
  off.base = "http://example.com";
  EXPECT_FALSE(accounts_this_device(off, token).ok()) << "an address the calls refuse is not asked";

  testsupport::SilentListener silent;
  auto quiet = config;
  quiet.base = silent.http_url();
  // The steady clock is used because a change of the system time during the wait must not affect
  // the measured span.
  const auto began = std::chrono::steady_clock::now();
  auto unanswered = accounts_this_device(quiet, token);
  ASSERT_FALSE(unanswered.ok());
  EXPECT_TRUE(unanswered.error().message_text.starts_with("The rendezvous service did not answer."))
      << unanswered.error().message_text;
  // The bound is the time-out of an ordinary account call, so the test passes only if this
  // question gives up earlier than such a call would.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kAccountCallTimeoutMs))
      << "a silent service is said within seconds, not at the call's time-out";
}

TEST_F(AccountCalls, TheAccountTokenStaysInTheProgram) {
  AccountSession session;
  // The bearer is left out in each of these calls, so a header seen at the service can come only
  // from the token kept in session.
  auto call = [&](const char* method, const char* path, std::optional<Json> body = std::nullopt) {
    return accounts_http_keeping(config, session, method, path, body, std::nullopt);
  };
  auto me = call("GET", "/v1/acct/me");
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().status, 401) << "signed out: no bearer is sent";
  // The request does go out when signed out, only without the header; the 401 is the service's
  // answer.
  EXPECT_FALSE(requests().back().header("authorization"));

  auto signup = call("POST", "/v1/acct/signup", Json::parse(R"({"email":"a@example.com","password":"long enough"})"));
  ASSERT_TRUE(signup.ok()) << signup.error().message();
  EXPECT_EQ(*signup, Json::parse(R"({"email":"a@example.com"})")) << "the token is left out of the answer";
  // The token is read from session because it is missing from the reply, and it is needed for the
  // comparison with the header that follows.
  const std::string token = session.token();
  EXPECT_TRUE(token.starts_with("act_")) << token;

  me = call("GET", "/v1/acct/me");
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_EQ((*me)["email"], "a@example.com");
  EXPECT_EQ(requests().back().header("authorization"), "Bearer " + token);
  // A bearer the caller names wins over the kept one.
  ASSERT_FALSE(accounts_http_keeping(config, session, "GET", "/v1/acct/me", std::nullopt, std::string("other")).ok());
  // The call had to fail, since "other" is no valid token, but the recorded header is the point:
  // the caller's value was sent.
  EXPECT_EQ(requests().back().header("authorization"), "Bearer other");

  // Binding takes its token as an argument and not from session, so it is handed over here. The
  // device list after it uses the kept one again.
  ASSERT_TRUE(accounts_bind_this_device(config, session.token(), "1.0").ok());
  auto devices = call("GET", "/v1/acct/devices");
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ((*devices)["devices"].size(), 1u);
  EXPECT_EQ((*devices)["devices"][0]["name"], "desk-7");

  ASSERT_TRUE(call("POST", "/v1/acct/logout").ok());
  // The sign-out must empty the kept token, so the call that follows goes out without a bearer and
  // gets 401.
  EXPECT_EQ(session.token(), "");
  EXPECT_EQ(call("GET", "/v1/acct/me").error().status, 401);
}

// Collects five bits per character and gives out a byte once eight are held. "MY" is 01100 11000:
// the first eight bits make 0x66, the letter f, and the last two are dropped.
std::string base32_decode(std::string_view text) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    // Padding, spaces and other characters outside the alphabet are skipped. So are lower-case
    // letters, so the text must be in upper case.
    if (at == std::string_view::npos) continue;
    // Old bits are not masked off but move up and out of the 32 bits. At most twelve unread bits
    // are held at a time, so none of those is lost.
    bits = (bits << 5) | static_cast<std::uint32_t>(at);
    held += 5;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

// Every refusal of the account service reaches the page as the command's
// error text "{status} {the service's error}", so that each can be put in
// words of its own; a wrong and a reused second-factor code among them.
TEST_F(AccountCalls, EachRefusalReachesThePageWithItsStatusAndTheServicesError) {
  AccountsEnv env;
  // The lambda hands out the fixture's config, so commands run through env reach the same test
  // service as the direct calls.
  env.call_config = [this]() -> base::Result<AccountCallConfig, AccountsError> { return config; };
  auto http = [&](const char* method, const char* path, std::optional<Json> body = std::nullopt) {
    // The command takes a method, a full path and a body by position, with JSON null in the third
    // place when there is no body.
    std::vector<Json> args{Json(method), Json(std::string("/v1/acct/") + path), body ? *body : Json()};
    return run_account_command(env, "accounts_http", args);
  };
  auto refusal = [&](const char* method, const char* path, std::optional<Json> body = std::nullopt) {
    auto r = http(method, path, std::move(body));
    // A success is turned into a text that starts with "<ok", so a call that should have been
    // refused fails the comparison and shows its reply.
    return r ? "<ok " + base::dump_json(*r) + ">" : r.error();
  };
  const Json ana = Json::parse(R"({"email":"ana@example.com","password":"long enough"})");
  const Json wrong = Json::parse(R"({"email":"ana@example.com","password":"not the one"})");

  // The steps from here on build on one another through the session that env keeps: signing up
  // signs in, which turning on the second factor needs, and the logins later need that factor to
  // be on. Moving one changes the expected answers after it.
  EXPECT_EQ(refusal("GET", "me"), "401 not signed in");
  EXPECT_EQ(refusal("POST", "signup", Json::parse(R"({"email":"ana","password":"x"})")),
            "400 an email address and a password of at least 8 characters");
  ASSERT_TRUE(http("POST", "signup", ana));
  EXPECT_EQ(refusal("POST", "signup", ana), "409 account exists");
  EXPECT_EQ(refusal("POST", "otp/start", Json::parse(R"({"email":"nobody@example.com"})")), "404 no such account");
  EXPECT_EQ(refusal("POST", "otp/verify", Json::parse(R"({"email":"ana@example.com","code":"000000"})")),
            "401 wrong code");
  EXPECT_EQ(refusal("POST", "qr/approve", Json::parse(R"({"code":"NONE-NONE"})")), "404 no such sign-in code");

  // Two-step sign-in on.
  auto begun = http("POST", "totp/begin", Json::object());
  ASSERT_TRUE(begun) << begun.error();
  // The service gives the secret as base32 text, while the code is computed from the raw bytes.
  const std::string secret = base32_decode((*begun)["secret"].get<std::string>());
  // The same wrong code gives 400 here, while the factor is being set up, but 401 during a sign-in
  // below.
  EXPECT_EQ(refusal("POST", "totp/confirm", Json::parse(R"({"code":"000000"})")), "400 wrong code");
  // Reads the clock at each call, in whole seconds, so every use gets the code of that moment.
  const auto code_now = [&] { return test::totp_code(secret, base::unix_ms() / 1000); };
  ASSERT_TRUE(http("POST", "totp/confirm", Json{{"code", code_now()}}));
  EXPECT_EQ(refusal("POST", "totp/begin", Json::object()), "409 two-step sign-in is already on");
  ASSERT_TRUE(http("POST", "logout", Json::object()));

  EXPECT_EQ(refusal("POST", "login", wrong), "401 wrong email or password");
  // An unknown address gets the same answer as a wrong password above, while otp/start does say
  // that there is no such account.
  EXPECT_EQ(refusal("POST", "login", Json::parse(R"({"email":"nobody@example.com","password":"long enough"})")),
            "401 wrong email or password");
  auto pending = http("POST", "login", ana);
  ASSERT_TRUE(pending) << pending.error();
  // The right password alone is a success for the command, but the session is only half open:
  // until the code is given, "me" is refused with a text of its own.
  EXPECT_EQ((*pending)["secondFactor"], "totp");
  EXPECT_EQ(refusal("GET", "me"), "401 second factor needed");
  EXPECT_EQ(refusal("POST", "second-factor", Json::parse(R"({"code":"000000"})")), "401 wrong code");
  // Kept in a variable because the same code must be sent twice. Asking code_now() again could
  // give the code of the next time step, which has not been used yet.
  const std::string used = code_now();
  ASSERT_TRUE(http("POST", "second-factor", Json{{"code", used}}));
  ASSERT_TRUE(http("POST", "logout", Json::object()));
  ASSERT_TRUE(http("POST", "login", ana));
  EXPECT_EQ(refusal("POST", "second-factor", Json{{"code", used}}), "401 code already used");
  // The program forgets the session even though the service does not sign out one still waiting for
  // its second factor.
  (void)http("POST", "logout", Json::object());

  // Five misses are each answered as a wrong password; after them even the right password gets
  // 429.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(refusal("POST", "login", wrong), "401 wrong email or password");
  EXPECT_EQ(refusal("POST", "login", ana), "429 too many attempts");
}

TEST_F(AccountCalls, RefusalsComeBeforeAnyFileOrNetworkUse) {
  struct Case {
    const char* what;
    // Held as a function so that the call runs inside the loop, after the table is built, and its
    // outcome belongs to the row being checked.
    std::function<base::Result<Json, AccountsError>()> call;
    AccountsError error;
  };
  // The rows also fix the order of the checks: PUT with a bad path reports the path, and with a
  // good path the method. A line break in the bearer is refused because it would begin a new
  // header line.
  const Case cases[] = {
      {"signed path with trailing slash",
       [&] { return accounts_post_signed(config, "t", "/v1/acct/recordings/", 1); },
       {400, "path not allowed"}},
      {"signed path with query",
       [&] { return accounts_post_signed(config, "t", "/v1/acct/recordings?x=1", 1); },
       {400, "path not allowed"}},
      {"bind path is not a signed path",
       [&] { return accounts_post_signed(config, "t", "/v1/acct/devices/bind", 1); },
       {400, "path not allowed"}},
      {"http path rule",
       [&] { return accounts_http(config, "GET", "/v1/acct/%2e%2e", {}, {}); },
       {400, "path not allowed"}},
      {"path is checked before method",
       [&] { return accounts_http(config, "PUT", "/v1/acct//x", {}, {}); },
       {400, "path not allowed"}},
      {"lower-case method",
       [&] { return accounts_http(config, "get", "/v1/acct/x", {}, {}); },
       {400, "method not allowed"}},
      {"PUT", [&] { return accounts_http(config, "PUT", "/v1/acct/x", {}, {}); }, {400, "method not allowed"}},
      {"bearer with a line break",
       [&] { return accounts_http(config, "GET", "/v1/acct/x", {}, std::string("t\r\nx-evil: 1")); },
       {0, "invalid authorization header value"}},
      {"signed bearer with a line break",
       [&] { return accounts_post_signed(config, "t\nx", "/v1/acct/recordings", 1); },
       {0, "invalid authorization header value"}},
  };
  for (const auto& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
  // No request was recorded and no data folder exists, so each refusal came before the service was
  // contacted and before a device key was written.
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(std::filesystem::exists(config.data_dir));
}

TEST_F(AccountCalls, HttpSetsOnlyTheHeadersItShould) {
  // A missing body and a JSON null, sent by the next call, both go out as {} when the method is
  // POST.
  ASSERT_TRUE(accounts_http(config, "POST", "/v1/acct/orgs", std::nullopt, std::string("b1")).ok());
  ASSERT_TRUE(accounts_http(config, "POST", "/v1/acct/orgs", Json(nullptr), std::nullopt).ok());
  ASSERT_TRUE(accounts_http(config, "POST", "/v1/acct/orgs", Json::parse(R"({"b":1,"a":2})"), std::nullopt).ok());
  auto got = accounts_http(config, "GET", "/v1/acct/orgs?x=..y", Json::parse("[1]"), std::nullopt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["target"], "/v1/acct/orgs?x=..y");

  auto log = requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].body, "{}");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].header("authorization"), "Bearer b1");
  EXPECT_EQ(log[1].body, "{}");
  EXPECT_FALSE(log[1].header("authorization"));
  // The keys keep the order they were given in, b before a; only signed calls sort them.
  EXPECT_EQ(log[2].body, R"({"b":1,"a":2})");
  EXPECT_EQ(log[3].method, "GET");
  // The [1] passed to the GET is dropped, and the content type with it.
  EXPECT_EQ(log[3].body, "");
  EXPECT_FALSE(log[3].header("content-type"));
  EXPECT_FALSE(log[3].header("authorization"));
}

TEST_F(AccountCalls, ServiceRepliesReachThePageAsValuesOrErrors) {
  service.queue_reply("/v1/acct/a", 204, "");
  service.queue_reply("/v1/acct/b", 404, "");
  service.queue_reply("/v1/acct/c", 403, R"({"error":"forbidden"})");
  service.queue_reply("/v1/acct/d", 500, "not json", "text/plain");
  // The limit is 1048576 bytes. This body has 1048577 and is refused; the next one has 1048574
  // spaces and two braces, which is the limit itself. Spaces before a JSON value are allowed, so
  // that one reads as an empty object.
  service.queue_reply("/v1/acct/e", 200, std::string(1024 * 1024 + 1, ' '));
  service.queue_reply("/v1/acct/f", 200, std::string(1024 * 1024 - 2, ' ') + "{}");
  EXPECT_EQ(*accounts_http(config, "GET", "/v1/acct/a", {}, {}), Json(nullptr));
  EXPECT_EQ(accounts_http(config, "GET", "/v1/acct/b", {}, {}).error().message(), "404 request failed");
  EXPECT_EQ(accounts_http(config, "GET", "/v1/acct/c", {}, {}).error().message(), "403 forbidden");
  // The reply had status 500, but its body is not JSON, so the error carries 0 in place of the
  // service's status.
  EXPECT_EQ(accounts_http(config, "GET", "/v1/acct/d", {}, {}).error().status, 0);
  EXPECT_EQ(accounts_http(config, "GET", "/v1/acct/e", {}, {}).error().status, 0);
  EXPECT_EQ(*accounts_http(config, "GET", "/v1/acct/f", {}, {}), Json::object()) << "exactly 1 MiB is read";
}

TEST_F(AccountCalls, AddressesThatWouldLeakTheBearerAreRefused) {
  // The first sends in the clear to another host; the other two carry a user name in the address,
  // the last one even on the local host. The fixture's own plain http address works in the other
  // tests, so it is not the scheme alone that is refused.
  const char* bases[] = {"http://example.com", "https://user:pw@example.com", "https://user@127.0.0.1"};
  for (const char* b : bases) {
    config.base = b;
    auto http = accounts_http(config, "GET", "/v1/acct/x", {}, std::string("t"));
    ASSERT_FALSE(http.ok()) << b;
    EXPECT_EQ(http.error().status, 0);
    // The signed call is tried as well, since both ways of calling must refuse such an address.
    auto signed_call = accounts_post_signed(config, "t", "/v1/acct/recordings", 1);
    ASSERT_FALSE(signed_call.ok()) << b;
    EXPECT_EQ(signed_call.error().status, 0);
  }
}

TEST_F(AccountCalls, UnreachableServiceFailsBeforeAnyAccountRequest) {
  // The port was in use until now and config.base still points to it, so the connection is refused
  // at once and the test need not wait for a time-out.
  service.stop();
  auto got = accounts_post_signed(config, "t", "/v1/acct/recordings", 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().status, 0);
  EXPECT_TRUE(got.error().message_text.starts_with("The rendezvous service refused the connection. Details: "))
      << got.error().message_text;
}

TEST_F(AccountCalls, RefusedRegistrationIsReportedWithTheRendezvousText) {
  // The answer to the registration is replaced, so the failure comes before the account call has
  // been sent.
  service.queue_reply("/v1/register", 429, R"({"error":"slow down"})");
  auto got = accounts_post_signed(config, "t", "/v1/acct/recordings", 1);
  ASSERT_FALSE(got.ok());
  // Neither the 429 nor "slow down" shows: the status is 0 because the account service itself was
  // not asked, and the words are the program's own for this refusal.
  EXPECT_EQ(got.error().message(), "0 too many attempts; wait a minute and try again");
  // The registration is the last request recorded, which proves that nothing was sent to the
  // recordings path.
  EXPECT_EQ(requests().back().target, "/v1/register");
}

}  // namespace
}  // namespace tr::accounts
