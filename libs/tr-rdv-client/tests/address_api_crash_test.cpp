#include <gtest/gtest.h>
#include <stdlib.h>

#include "tr/rdv_client/address.hpp"
#include "tr/rdv_client/api.hpp"
#include "tr/rdv_client/crash_upload.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::rdv_client {
namespace {

using testsupport::EnvVar;

TEST(RdvBaseUrl, FromTheEnvironment) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {"unset gives the default", nullptr, std::string(kDefaultRdvBaseUrl)},
      {"trailing slash removed", "https://rdv.test.example/", "https://rdv.test.example"},
      {"every trailing slash removed", "https://rdv.test.example///", "https://rdv.test.example"},
      {"empty stays empty", "", ""},
      {"not UTF-8 gives the default", "https://\xff\xfe", std::string(kDefaultRdvBaseUrl)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env("TR_RDV_URL", c.value);
    EXPECT_EQ(rdv_base_url(), c.expected);
  }
}

TEST(CheckRdvAddress, HttpsEverywherePlainHttpOnlyOnLoopback) {
  struct Case {
    const char* name;
    const char* base;
    bool allowed;
  };
  const Case cases[] = {
      {"https", "https://rdv.example.com", true},
      {"https upper-case scheme", "HTTPS://rdv.example.com", true},
      {"http on 127.0.0.1 with port", "http://127.0.0.1:8080", true},
      {"http elsewhere in 127/8", "http://127.9.8.7", true},
      {"http on localhost", "http://localhost:1234/base", true},
      {"http on ::1", "http://[::1]:80", true},
      {"http to a public host", "http://rdv.example.com", false},
      {"http to a private address", "http://192.168.1.10:8080", false},
      {"user info hides the real host", "http://127.0.0.1@rdv.example.com", false},
      {"user name on https would be sent along", "https://user@rdv.example.com", false},
      {"user and password on https", "https://user:secret@rdv.example.com/base", false},
      {"user info on loopback http", "http://user@127.0.0.1:8080", false},
      {"an @ in the path is no user info", "https://rdv.example.com/a@b", true},
      {"loopback-looking host name", "http://127.0.0.1.example.com", false},
      {"another scheme", "ftp://127.0.0.1", false},
      {"no scheme", "127.0.0.1:8080", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_rdv_address(c.base).ok(), c.allowed);
  }
}

class CrashUpload : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start()); }
  test::RdvTestService service;
  CrashUploadState state;
  base::Json report = base::Json::parse(R"({"kind":"panic","message":"boom","thread":"tr-eng-host"})");
};

TEST_F(CrashUpload, SentUnchangedAndCounted) {
  upload_crash_report_to(service.base_url(), report, state);  // the service answers 201
  EXPECT_EQ(state.sent_count(), 1u);
  EXPECT_FALSE(state.last_error().has_value());
  ASSERT_EQ(service.crash_reports().size(), 1u);
  EXPECT_EQ(service.crash_reports()[0], report);
  EXPECT_EQ(service.last_body("/v1/crash"), base::dump_json(report));
}

TEST_F(CrashUpload, FailuresLandInTheLastError) {
  service.force_reply("/v1/crash", 503, "busy");
  upload_crash_report_to(service.base_url(), report, state);
  EXPECT_EQ(state.sent_count(), 0u);
  EXPECT_EQ(state.last_error(), "HTTP 503");

  upload_crash_report_to("http://127.0.0.1:1", report, state);
  ASSERT_TRUE(state.last_error().has_value());
  EXPECT_NE(state.last_error()->find("127.0.0.1"), std::string::npos) << *state.last_error();

  // A success clears it.
  upload_crash_report_to(service.base_url(), report, state);
  EXPECT_EQ(state.sent_count(), 1u);
  EXPECT_FALSE(state.last_error().has_value());
}

TEST_F(CrashUpload, PlainHttpToAPublicHostIsNotAttempted) {
  upload_crash_report_to("http://rdv.example.com", report, state);
  EXPECT_EQ(state.sent_count(), 0u);
  ASSERT_TRUE(state.last_error().has_value());
  EXPECT_NE(state.last_error()->find("not https"), std::string::npos);
}

TEST_F(CrashUpload, FiftyPerRun) {
  for (int i = 0; i < 49; ++i) upload_crash_report_to(service.base_url(), report, state);
  ASSERT_EQ(state.sent_count(), 49u);
  upload_crash_report_to(service.base_url(), report, state);
  EXPECT_EQ(state.sent_count(), 50u);

  state.set_last_error("HTTP 500");
  upload_crash_report_to(service.base_url(), report, state);
  EXPECT_EQ(state.sent_count(), 50u);
  EXPECT_EQ(service.request_count("/v1/crash"), 50u) << "the 51st report is dropped without an attempt";
  EXPECT_EQ(state.last_error(), "HTTP 500");
}

TEST_F(CrashUpload, ProcessWideStateUsesTrRdvUrl) {
  EnvVar env("TR_RDV_URL", (service.base_url() + "/").c_str());
  ASSERT_EQ(crash_sent_count(), 0u) << "nothing else in this program uploads to the process-wide state";
  upload_crash_report(report);
  EXPECT_EQ(crash_sent_count(), 1u);
  EXPECT_EQ(service.request_count("/v1/crash"), 1u);
  EXPECT_FALSE(crash_last_error().has_value());
}

class ApiRequest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start()); }
  test::RdvTestService service;
};

TEST_F(ApiRequest, RepliesAndErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::string error_or_json;
  };
  const Case cases[] = {
      {"200 JSON", 200, R"({"a":1})", true, R"({"a":1})"},
      {"200 empty body is null", 200, "", true, "null"},
      {"message wins over error", 400, R"({"message":"bad input","error":"e"})", false, "bad input"},
      {"message that is not text", 400, R"({"message":5,"error":"e"})", false, "request failed"},
      {"error when there is no message", 409, R"({"error":"conflict"})", false, "conflict"},
      {"HTML page", 500, "<html>oops</html>", false, "request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.force_reply("/v1/acct/test", c.status, c.body);
    auto r = api_request_to(service.base_url(), "/v1/acct/test", "tok", base::Json::object());
    ASSERT_EQ(r.ok(), c.ok);
    if (r) {
      EXPECT_EQ(base::dump_json(*r), c.error_or_json);
    } else {
      EXPECT_EQ(r.error(), c.error_or_json);
    }
  }
}

TEST_F(ApiRequest, TokenWithAControlCharacterIsNotSent) {
  auto r = api_request_to(service.base_url(), "/v1/acct/test", "tok\r\nx-evil: 1", base::Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(service.request_count("/v1/acct/test"), 0u);
}

TEST_F(ApiRequest, UnreachableServiceGivesTheTransportText) {
  auto r = api_request_to("http://127.0.0.1:1", "/v1/acct/test", "tok", base::Json::object());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace tr::rdv_client
