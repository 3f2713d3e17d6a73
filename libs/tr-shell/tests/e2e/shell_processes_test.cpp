// The shell's services across real processes and sockets: two launches of
// one program, a child that crashes with the hook installed, and the updater
// against a loopback https feed signed by a test CA.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tr/base/base64.hpp"
#include "tr/base/file.hpp"
#include "tr/shell/crash.hpp"
#include "tr/shell/update.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/test/update_test_service.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/spawned_program.hpp"

namespace tr::shell {
namespace {

// Ends in a slash because the tests append a program's name directly.
const std::string kProbes = std::string(TR_BINARY_DIR) + "/tests/support/shell-probes/";

// A child with its standard output on a pipe and extra environment entries.
struct Child : testsupport::SpawnedProgram {
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra, bool with_stdin = false)
      : SpawnedProgram(argv, {env_extra, {}}, with_stdin) {}
};

// All three launches get the same fresh directory, which is what brings them together and keeps
// the test apart from other runs.
TEST(SingleInstanceProcesses, ASecondLaunchHandsItsLinkToTheFirstAndExitsZero) {
  testsupport::TempDir runtime("tr-instance");
  Child first({kProbes + "tr-shell-instance-probe", runtime.path().string()}, {}, true);
  // Reading this line before the next launch settles who is first; without it the second process
  // could win the race.
  ASSERT_EQ(first.line(), "first");

  Child second({kProbes + "tr-shell-instance-probe", runtime.path().string(), "TOVAK://join/123?c=abc", "--x"}, {});
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The first process receives the link already serialised, with its scheme in lower case, and
  // without the "--x" argument.
  EXPECT_EQ(first.line(), R"(took ["tovak://join/123?c=abc"])");

  // A launch without a link reaches the first as well and queues nothing.
  Child third({kProbes + "tr-shell-instance-probe", runtime.path().string()}, {});
  // With no link the first process still prints a line, an empty array, which proves that the
  // launch reached it.
  EXPECT_EQ(WEXITSTATUS(third.wait()), 0);
  EXPECT_EQ(first.line(), "took []");
}

// Surroundings for one crashing child: a private configuration directory that switches reporting
// on, and a local service that collects what the child sends. The child learns of both through the
// environment only.
struct CrashEnv {
  testsupport::TempDir config{"tr-crash-child"};
  test::RdvTestService service;

  CrashEnv() {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(service.start());
    const auto dir = config.path() / "tovak-remote";
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child can read it. The client id is fixed so that the report can be compared with it.
    std::ofstream(dir / kCrashConfigFile) << R"({"enabled": true, "client_id": "00112233aabbccdd"})";
  }
  std::vector<std::string> env() const {
    // The sanitizers' own fatal-signal handlers would end the child before ours.
    return {"XDG_CONFIG_HOME=" + config.path().string(), "TR_RDV_URL=" + service.base_url(),
            "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0",
            "UBSAN_OPTIONS=handle_segv=0:handle_abort=0"};
  }
};

// Reporting must not hide the failure: the child has to end by the expected signal, not by an
// ordinary exit. An uncaught exception ends in SIGABRT as well, yet must yield one report carrying
// the exception's text, not a second one for the signal.
TEST(CrashHookProcesses, AFailingChildReportsToTheServiceAndStillDiesOfItsFailure) {
  struct Case {
    std::string_view mode;
    int signal;
    std::string message;
  } cases[] = {
      {"abort", SIGABRT, "fatal signal SIGABRT (Aborted)"},
      {"segv", SIGSEGV, "fatal signal SIGSEGV (Segmentation fault)"},
      {"throw", SIGABRT, "boom from the child"},
      {"throw-int", SIGABRT, "panic (non-string payload)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new service for each case starts with no reports, so the count below belongs to this child
    // alone.
    CrashEnv env;
    Child child({kProbes + "tr-shell-crash-child", std::string(c.mode)}, env.env());
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    // Read once the child is dead, so the report must have been delivered before the signal ended
    // the process.
    const auto reports = env.service.crash_reports();
    // ASSERT, since the next line indexes the first report.
    ASSERT_EQ(reports.size(), 1u);
    const auto& r = reports[0];
    EXPECT_EQ(r["kind"], "panic");
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r["client_id"], "00112233aabbccdd");
    EXPECT_EQ(r["os"], "linux-x86_64");
    EXPECT_EQ(r["version"], "0.1.1");
    EXPECT_EQ(r["tag"], std::string(kBackendCrashTag));
    const std::string stack = r["stack"];
    EXPECT_TRUE(stack.starts_with("signal:") || stack.starts_with("std::terminate")) << stack;
    // The stack has to fit on one line, so the frames of the backtrace may not be separated by
    // line breaks.
    EXPECT_EQ(stack.find('\n'), std::string::npos);
    EXPECT_NE(stack.find("tr-shell-crash-child"), std::string::npos) << "the backtrace names the program";
  }
}

TEST(CrashHookProcesses, ReportingOffSendsNothing) {
  CrashEnv env;
  // Opening the stream truncates the fixture's file and leaves "enabled" without a client id. The
  // flag alone is therefore not enough to send anything, and the child still dies of SIGABRT.
  std::ofstream(env.config.path() / "tovak-remote" / kCrashConfigFile) << R"({"enabled": true})";
  Child child({kProbes + "tr-shell-crash-child", "abort"}, env.env());
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(env.service.crash_reports().empty());
}

TEST(CrashHookProcesses, AtMostFiftyReportsPerProcess) {
  CrashEnv env;
  Child child({kProbes + "tr-shell-crash-child", "cap", "55"}, env.env());
  // The child's own count and the number the service received are both checked, so the cap holds
  // for what is sent and not merely for what is counted. With 55 as its argument the child stops
  // at 50 and exits normally.
  EXPECT_EQ(child.line(), "sent 50");
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(env.service.crash_reports().size(), 50u);
}

// An installed program, a signing key and an https feed for one updater run. The target starts
// with the text "installed", so a test can tell by reading it whether the program was replaced.
struct TlsUpdateFixture {
  test::UpdateTestService service;
  test::MinisignTestKey key;
  testsupport::TempDir dir{"tr-update-e2e"};
  UpdaterSettings settings;
  // This client trusts the test CA. The tests hand it to the updater explicitly, so a test can
  // pass another client while the settings stay the same.
  std::unique_ptr<UpdateHttp> http = https_client(test::UpdateTestService::ca_file());
  const std::string release = "release build of tovak-remote";

  TlsUpdateFixture() {
    EXPECT_TRUE(service.start());
    settings.endpoints = {service.base_url() + "/updates/latest.json"};
    settings.pubkey = key.pubkey_setting();
    settings.target = dir.path() / "tovak-remote";
    settings.ca_file = test::UpdateTestService::ca_file();
    // The temporary stream closes here, so the content is on disk before the mode is changed.
    std::ofstream(settings.target) << "installed";
    ::chmod(settings.target.c_str(), 0755);
  }
  // Serves the file and a feed offering it as version 0.2.0, newer than the running 0.1.1. The
  // signature text spans several lines, so it is base64-encoded as a whole to fit into one JSON
  // string. The signature is not checked here, which lets tests publish a bad one.
  void publish(std::string_view signature, std::string file) {
    service.set_file("tovak-remote", std::move(file));
    service.set_feed(200, R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" + service.base_url() +
                              R"(/files/tovak-remote","signature":")" + base::base64_encode(base::as_bytes(signature)) +
                              R"("}}})");
  }
  // Expects the target to be readable, since the result is dereferenced without a check.
  std::string installed() { return *base::read_file(settings.target); }
};

TEST(UpdateOverTls, AGoodReleaseReplacesTheProgram) {
  TlsUpdateFixture f;
  f.publish(f.key.sign_release(f.release, "0.2.0"), f.release);
  // The callback that records errors may be null.
  auto info = update_check_info(f.settings, std::nullopt, *f.http, nullptr);
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.version, "0.2.0");
  // The install is given nothing from the check before it, so it has to read the feed again by
  // itself.
  auto r = update_install(f.settings, std::nullopt, *f.http);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(f.installed(), f.release);
  // The feed is asked for as JSON and the release as raw bytes; the service keeps the Accept
  // header for each path.
  EXPECT_EQ(f.service.last_accept("/updates/latest.json"), "application/json");
  EXPECT_EQ(f.service.last_accept("/files/tovak-remote"), "application/octet-stream");
}

// Either side of the signature can be altered, and both must end in the same error with the
// installed file untouched.
TEST(UpdateOverTls, ATamperedReleaseOrSignatureLeavesTheProgramAlone) {
  struct Case {
    std::string_view name;
    bool tamper_file;
    std::string error;
  } cases[] = {
      {"tampered file", true, "the update's signature does not match the file"},
      {"tampered signature", false, "the update's signature does not match the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsUpdateFixture f;
    std::string sig = f.key.sign_release(f.release, "0.2.0");
    if (!c.tamper_file) {
      // Flip one character of the signature line's base64.
      const auto line = sig.find('\n') + 1;
      // Swapping between 'A' and 'B' always changes the character and keeps the base64 valid.
      // Character 20 encodes part of byte 15, past the 2 algorithm bytes and 8 key id bytes that
      // open a minisign signature, so the key still matches and only the signature is wrong.
      sig[line + 20] = sig[line + 20] == 'A' ? 'B' : 'A';
    }
    // The extra text is added after signing, so the signature is genuine but belongs to other
    // content.
    f.publish(sig, c.tamper_file ? f.release + " with a payload" : f.release);
    auto r = update_install(f.settings, std::nullopt, *f.http);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(f.installed(), "installed");
  }
}

// "Up to date" only from the feed's own answer; every other outcome says what held.
TEST(UpdateOverTls, EachCheckSaysWhatHolds) {
  // Each case alters a working fixture before the check runs. Errors are compared by their start,
  // because the rest can carry details from the transport or the JSON parser. The request count
  // shows how far the check got: 0 means this service's feed was not asked.
  struct Case {
    std::string_view name;
    std::function<void(TlsUpdateFixture&)> arrange;
    UpdateStatus status;
    std::string error_start;  // empty: no error
    int feed_requests;
  } cases[] = {
      {"no verification key in this build", [](auto& f) { f.settings.pubkey.clear(); }, UpdateStatus::Off,
       "no update verification key is configured", 0},
      {"nothing listens at the feed's address",
       [](auto& f) { f.settings.endpoints = {"https://127.0.0.1:1/updates/latest.json"}; }, UpdateStatus::Unreachable,
       "the update feed could not be reached: ", 0},
      {"the service fails", [](auto& f) { f.service.set_feed(503, ""); }, UpdateStatus::Unreachable,
       "the update feed answered with status: 503 Service Unavailable", 1},
      {"an answer that is no feed", [](auto& f) { f.service.set_feed(200, "<html>maintenance</html>"); },
       UpdateStatus::Failed, "the update feed is not valid JSON: ", 1},
      {"no release", [](auto& f) { f.service.set_feed(204, ""); }, UpdateStatus::UpToDate, "", 1},
      {"the running version",
       [](auto& f) {
         // publish also sets a feed for 0.2.0, so it must come first; the next call replaces that
         // feed with one naming the running version.
         f.publish(f.key.sign(f.release), f.release);
         f.service.set_feed(200, R"({"version":"0.1.1","platforms":{"linux-x86_64":{"url":")" + f.service.base_url() +
                                     R"(/files/tovak-remote","signature":"eA=="}}})");
       },
       UpdateStatus::UpToDate, "", 1},
      {"a newer release", [](auto& f) { f.publish(f.key.sign(f.release), f.release); }, UpdateStatus::Available, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsUpdateFixture f;
    c.arrange(f);
    std::vector<std::optional<std::string>> recorded;
    auto info = update_check_info(f.settings, std::nullopt, *f.http,
                                  [&](std::optional<std::string> e) { recorded.push_back(std::move(e)); });
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.available, c.status == UpdateStatus::Available);
    // One request even after a 503, so a failed check does not try again by itself.
    EXPECT_EQ(f.service.request_count("/updates/latest.json"), c.feed_requests);
    if (c.error_start.empty()) {
      EXPECT_FALSE(info.error.has_value()) << *info.error;
      // On success the callback is not called at all, not even with an empty value.
      EXPECT_TRUE(recorded.empty());
    } else {
      ASSERT_TRUE(info.error.has_value());
      EXPECT_TRUE(info.error->starts_with(c.error_start)) << *info.error;
      // A failure is recorded exactly once, with the same text that the caller gets.
      EXPECT_EQ(recorded, (std::vector<std::optional<std::string>>{info.error}));
    }
    const auto json = info.to_json();
    EXPECT_EQ(json["status"], std::string(to_string(c.status)));
  }
}

TEST(UpdateOverTls, UntrustedCertificateOrPlainHttpEndpointFails) {
  TlsUpdateFixture f;
  f.publish(f.key.sign(f.release), f.release);
  // Built without the test CA, so the service's certificate has no trusted issuer. The settings
  // still name the CA file, which shows that the client passed in decides what is trusted.
  auto system_roots = https_client("");
  std::vector<std::optional<std::string>> errors;
  auto info = update_check_info(f.settings, std::nullopt, *system_roots,
                                [&](std::optional<std::string> e) { errors.push_back(std::move(e)); });
  EXPECT_FALSE(info.available);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]->starts_with("the update feed could not be reached: ")) << *errors[0];

  errors.clear();
  const std::string http_endpoint =
      "http://127.0.0.1:" + f.service.base_url().substr(f.service.base_url().rfind(':') + 1);
  // The endpoint argument takes the place of the https one in the settings, and it is held to the
  // same rule against plain http.
  info = update_check_info(f.settings, http_endpoint, *f.http,
                           [&](std::optional<std::string> e) { errors.push_back(std::move(e)); });
  EXPECT_FALSE(info.available);
  EXPECT_EQ(errors, (std::vector<std::optional<std::string>>{std::string(kInsecureEndpointText)}));
  // The install must refuse the endpoint too, as it can be called without a check before it.
  EXPECT_EQ(update_install(f.settings, http_endpoint, *f.http).error(), kInsecureEndpointText);
  EXPECT_EQ(f.installed(), "installed");
}

}  // namespace
}  // namespace tr::shell
