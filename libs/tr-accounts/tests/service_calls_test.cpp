/*
 * Checks the calls that carry fleet and support requests to the account service: which paths and
 * methods are let through, which bearer goes with each, and what is sent and returned. Two table
 * tests cover the pure path rules. The fixture cases run fleet_http and support_http against a
 * local test service and then read its request log, so they can tell a call refused locally from
 * one that was sent. Fleet and technician calls use the token in the FleetTokenStore, while
 * customer calls use the one held in SupportSession.
 */
#include "tr/accounts/service_calls.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tr/test/acct_test_service.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::accounts {
namespace {

using base::Json;

// The prefix includes its closing slash, so "/v1/fleet" and "/v1/fleetx/jobs" both fail. Dot
// segments are refused plain or percent-encoded in either letter case, as are encoded slashes,
// backslashes, empty segments, fragments and spaces. A query string is fine.
TEST(ServicePathRules, OnlyPlainPathsUnderTheServicePrefix) {
  struct Case {
    std::string_view prefix;
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {kFleetPathPrefix, "/v1/fleet/jobs?limit=100", true},
      {kFleetPathPrefix, "/v1/fleet/audit/export?format=csv", true},
      {kFleetPathPrefix, "/v1/fleet/", true},
      {kFleetPathPrefix, "/v1/fleet", false},
      {kFleetPathPrefix, "/v1/fleetx/jobs", false},
      {kFleetPathPrefix, "/v1/fleet/../acct/me", false},
      {kFleetPathPrefix, "/v1/fleet/%2e%2e/acct/me", false},
      {kFleetPathPrefix, "/v1/fleet/.%2E/acct/me", false},
      {kFleetPathPrefix, "/v1/fleet/%2fx", false},
      {kFleetPathPrefix, "/v1/fleet/x\\..\\y", false},
      {kFleetPathPrefix, "/v1/fleet//evil.example/x", false},
      {kFleetPathPrefix, "/v1/fleet/x#y", false},
      {kFleetPathPrefix, "/v1/support/me", false},
      {kFleetPathPrefix, "/v1/acct/me", false},
      {kSupportPathPrefix, "/v1/support/queue?scope=mine&limit=200", true},
      {kSupportPathPrefix, "/v1/support/requests/r1/notes", true},
      {kSupportPathPrefix, "/v1/support/../fleet/jobs", false},
      {kSupportPathPrefix, "/v1/support/session/..", false},
      {kSupportPathPrefix, "/v1/support/session/%2e%2e", false},
      {kSupportPathPrefix, "/v1/support", false},
      {kSupportPathPrefix, "/v1/fleet/me", false},
      {kSupportPathPrefix, "/v1/support/a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(service_path_allowed(c.path, c.prefix), c.allowed) << c.prefix << " " << c.path;
}

// Names match as whole path segments, ending at a slash, a query or the end of the path:
// "session?x=1" is the customer's, but "sessions" and "redeemed" fall through to the technician.
TEST(SupportBearer, CustomerPathsAndTheTechnicianDesk) {
  const std::pair<std::string, SupportBearer> cases[] = {
      {"/v1/support/redeem", SupportBearer::None},
      {"/v1/support/link/abc", SupportBearer::None},
      {"/v1/support/ask/abc", SupportBearer::None},
      {"/v1/support/session", SupportBearer::Customer},
      {"/v1/support/session/rate", SupportBearer::Customer},
      {"/v1/support/session?x=1", SupportBearer::Customer},
      {"/v1/support/sessions", SupportBearer::Technician},
      {"/v1/support/redeemed", SupportBearer::Technician},
      {"/v1/support/me", SupportBearer::Technician},
      {"/v1/support/requests/r1/claim", SupportBearer::Technician},
  };
  for (const auto& [path, bearer] : cases) EXPECT_EQ(support_bearer_for(path), bearer) << path;
}

// Each case gets its own running service, folder and empty session. The token store has no
// keyring, so its token lives in a file under dir, which must be declared before tokens.
class ServiceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    config.data_dir = dir.path() / "data";
    config.base = service.base_url();
  }
  // The same token goes to both sides: the service must accept it and the store must supply it.
  // Cases that skip this call run signed out.
  void sign_in() {
    service.set_fleet_token("tfm_member/1");
    ASSERT_TRUE(tokens.set("tfm_member/1"));
  }
  std::vector<test::RecordedRequest> requests() const { return service.requests(); }

  testsupport::TempDir dir{"tr-service-calls"};
  test::AcctTestService service;
  AccountCallConfig config;
  FleetTokenStore tokens{nullptr, dir.path() / "fleet_token"};
  SupportSession session;
};

TEST_F(ServiceCalls, RefusalsComeBeforeAnyNetworkUse) {
  struct Case {
    const char* what;
    std::function<base::Result<Json, AccountsError>()> call;
    AccountsError error;
  };
  auto fleet = [&](std::string_view method, std::string_view path) {
    // Captures by copy because the call runs after this helper has returned; the views stay valid
    // since they point at string literals. The token store is reached through this, so what counts
    // is its content when the call runs.
    return [=, this] { return fleet_http(config, tokens, method, path, {}); };
  };
  auto support = [&](std::string_view method, std::string_view path) {
    return [=, this] { return support_http(config, tokens, session, method, path, {}); };
  };
  const Case signed_out[] = {
      {"fleet without a token", fleet("GET", "/v1/fleet/me"), {401, "not signed in to an organisation"}},
      {"desk without a token", support("GET", "/v1/support/queue"), {401, "not signed in to an organisation"}},
      {"customer without a session", support("POST", "/v1/support/session/accept"), {401, "no support session"}},
  };
  // These run with a token stored, so a missing sign-in cannot be the cause of the refusal. "path
  // before method" breaks both rules and must report the path. "put without bytes" has an accepted
  // path and method, so it gets as far as the body check.
  const Case signed_in[] = {
      {"fleet path elsewhere", fleet("GET", "/v1/acct/me"), {400, "path not allowed"}},
      {"fleet dot segments", fleet("GET", "/v1/fleet/../acct/me"), {400, "path not allowed"}},
      {"fleet encoded dots", fleet("GET", "/v1/fleet/%2e%2e/acct/me"), {400, "path not allowed"}},
      {"support path in the fleet", fleet("GET", "/v1/support/me"), {400, "path not allowed"}},
      {"fleet path in support", support("GET", "/v1/fleet/me"), {400, "path not allowed"}},
      {"support dot segments", support("POST", "/v1/support/session/../me"), {400, "path not allowed"}},
      {"path before method", fleet("DELETE", "/v1/fleet//x"), {400, "path not allowed"}},
      {"fleet method", fleet("DELETE", "/v1/fleet/jobs/1"), {400, "method not allowed"}},
      {"support method", support("get", "/v1/support/me"), {400, "method not allowed"}},
      {"put outside the file pieces", fleet("PUT", "/v1/fleet/jobs/1"), {400, "method not allowed"}},
      {"put without bytes", fleet("PUT", "/v1/fleet/blobs/b1?size=1&offset=0"), {400, "a piece is a list of bytes"}},
      {"support put", support("PUT", "/v1/support/me"), {400, "method not allowed"}},
  };
  for (const auto& c : signed_out) {
    auto got = c.call();
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
  // Must come after the signed_out loop, whose expected 401s depend on the store being empty.
  sign_in();
  for (const auto& c : signed_in) {
    auto got = c.call();
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ServiceCalls, TheTokenGoesOnlyOverHttpsOrToLoopback) {
  sign_in();
  // The first two are plain http to hosts that are not loopback, a private-network address
  // included. The third is https to loopback but carries a user name, and is refused as well.
  for (const char* base : {"http://example.com", "http://10.0.0.1:8080", "https://user@127.0.0.1"}) {
    config.base = base;
    auto got = fleet_http(config, tokens, "GET", "/v1/fleet/me", {});
    ASSERT_FALSE(got.ok()) << base;
    // Status 0 stands where an HTTP status would be, as no reply was received.
    EXPECT_EQ(got.error().status, 0) << base;
    EXPECT_FALSE(support_http(config, tokens, session, "GET", "/v1/support/me", {}).ok()) << base;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ServiceCalls, TheProgramAddsTheBearer) {
  sign_in();
  // The empty object passed with this GET is not sent: the logged body below is empty.
  auto jobs = fleet_http(config, tokens, "GET", "/v1/fleet/jobs?limit=100", Json::object());
  ASSERT_TRUE(jobs.ok()) << jobs.error().message();
  EXPECT_EQ((*jobs)["jobs"], Json::array());
  service.queue_reply("/v1/fleet/jobs/7/cancel", 200, "{}");
  // A POST without a body still goes out as "{}" with a JSON content type.
  ASSERT_TRUE(fleet_http(config, tokens, "POST", "/v1/fleet/jobs/7/cancel", std::nullopt).ok());
  ASSERT_TRUE(support_http(config, tokens, session, "GET", "/v1/support/me", {}).ok());

  auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& r : log) EXPECT_EQ(r.header("authorization"), "Bearer tfm_member/1") << r.target;
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[1].body, "{}");
  EXPECT_EQ(log[1].header("content-type"), "application/json");
}

TEST_F(ServiceCalls, AFilePieceIsPutAsItsRawBytes) {
  sign_in();
  service.queue_reply("/v1/fleet/blobs/b1", 200, R"({"received":4})");
  // Both ends of the byte range plus the two line-end characters, which would show up any text
  // conversion on the way.
  const Json piece = Json::array({0, 255, 10, 13});
  auto put = fleet_http(config, tokens, "PUT", "/v1/fleet/blobs/b1?size=4&offset=0", piece);
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ((*put)["received"], 4);
  // 256 and -1 lie just outside a byte; the others are a list holding a string and a value that is
  // no list.
  for (const Json& bad : {Json::array({256}), Json::array({-1}), Json::array({"a"}), Json::object()}) {
    auto refused = fleet_http(config, tokens, "PUT", "/v1/fleet/blobs/b1?size=1&offset=0", bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().message(), "400 a piece is a list of bytes") << bad;
  }
  auto log = requests();
  // Only the good piece arrived, so the four bad ones were refused before sending.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].target, "/v1/fleet/blobs/b1?size=4&offset=0");
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // make an empty string.
  EXPECT_EQ(log[0].body, std::string("\x00\xff\n\r", 4));
  EXPECT_EQ(log[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(log[0].header("authorization"), "Bearer tfm_member/1");
}

TEST_F(ServiceCalls, TheCustomerTokenIsKeptAndNeverHandedBack) {
  sign_in();
  // The technician, using the fleet token, makes the invite whose code the customer redeems next
  // through the same session object.
  auto invite = support_http(config, tokens, session, "POST", "/v1/support/invites", {});
  ASSERT_TRUE(invite.ok()) << invite.error().message();
  Json ask = Json::object();
  ask["code"] = (*invite)["code"];
  ask["name"] = "Dana";
  auto redeemed = support_http(config, tokens, session, "POST", "/v1/support/redeem", ask);
  ASSERT_TRUE(redeemed.ok()) << redeemed.error().message();
  // The token is taken out of the reply and put in the session, so the caller sees just the
  // request.
  EXPECT_FALSE(redeemed->contains("token"));
  EXPECT_EQ((*redeemed)["request"]["status"], "waiting");
  const std::string kept = session.token();
  ASSERT_TRUE(kept.starts_with("sct_"));

  auto mine = support_http(config, tokens, session, "GET", "/v1/support/session", {});
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_EQ(*mine, (*redeemed)["request"]);
  service.queue_reply("/v1/support/link/abc", 200, R"({"technician":"Alex"})");
  ASSERT_TRUE(support_http(config, tokens, session, "GET", "/v1/support/link/abc", {}).ok());
  auto log = requests();
  // In order: invites, redeem, session, link. A fleet token is stored throughout, so the missing
  // bearers at 1 and 3 come from the path and not from being signed out.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_FALSE(log[1].header("authorization")) << "redeeming needs no bearer";
  EXPECT_EQ(log[2].header("authorization"), "Bearer " + kept);
  EXPECT_FALSE(log[3].header("authorization"));
  EXPECT_EQ(session.token(), kept) << "a reply without a token keeps the session";

  // A refused ask keeps the session it had.
  service.queue_reply("/v1/support/ask/abc", 404, R"({"error":"no such link","token":"x"})");
  // The queued 404 carries a token of its own, so storing a reply's token without regard to its
  // status would replace the kept one.
  auto refused = support_http(config, tokens, session, "POST", "/v1/support/ask/abc", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "404 no such link");
  EXPECT_EQ(session.token(), kept);
}

}  // namespace
}  // namespace tr::accounts
