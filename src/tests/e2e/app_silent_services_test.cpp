// The real program's start while a service it uses takes requests and never
// answers: a rendezvous service (or a network that drops every packet after
// the handshake) and a keyring on the session bus. The page answers at once
// all the same; hosting left on starts by itself once the rendezvous service
// answers, and Settings says where secrets are kept once the keyring is known
// not to work.

#include <gio/gio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_util.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/silent_listener.hpp"
#include "tr/testsupport/spawned_program.hpp"

namespace tr::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::PageAddress;
using e2e::Program;
using namespace std::chrono_literals;

// The program starts in about a second whatever its services do; this bound
// is generous for a busy machine and still far below the 40 s and 50 s that a
// start waiting on a silent service took.
constexpr auto kPageBound = 10s;

// A home whose person left hosting on, with `extra` in the environment in
// place of the variables of the same name.
struct HomeWith : e2e::ProgramHome {
  explicit HomeWith(std::vector<std::string> extra) : extra_(std::move(extra)) {
    const fs::path config = home.path() / "config" / "tovak-remote";
    fs::create_directories(config);
    std::ofstream(config / "hosting.json") << R"({"enabled":true})";
  }
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (auto& e : ProgramHome::env()) {
      const auto name = e.substr(0, e.find('=') + 1);
      if (std::none_of(extra_.begin(), extra_.end(), [&](const std::string& x) { return x.starts_with(name); }))
        out.push_back(e);
    }
    out.insert(out.end(), extra_.begin(), extra_.end());
    return out;
  }
  std::vector<std::string> extra_;
};

// The launch until the page's commands answer: the address printed, then
// the settings the page asks for first.
struct Launch {
  Clock::time_point began = Clock::now();
  std::optional<PageAddress> page;
  Clock::duration to_address{};
  Clock::duration to_answer{};

  explicit Launch(Program& program) {
    page = PageAddress::read_from(program);
    to_address = Clock::now() - began;
    if (!page) return;
    for (int i = 0; i < 200 && page->invoke("get_settings").body.find(R"("ok":true)") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    to_answer = Clock::now() - began;
  }
};

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::optional<std::uint64_t> announced(const test::RdvTestService& rdv, std::chrono::seconds wait) {
  for (const auto until = Clock::now() + wait; Clock::now() < until;) {
    for (auto id : rdv.device_ids())
      if (!rdv.candidates_of(id).empty()) return id;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(ProgramStart, ARendezvousServiceThatNeverAnswersHoldsNeitherThePageNorHosting) {
  testsupport::SilentListener silent;
  HomeWith home({"TR_RDV=" + silent.http_url()});
  Program program({e2e::kProgram, "--headless"}, home.env());
  const Launch launch(program);
  ASSERT_TRUE(launch.page) << "the program printed no address";
  std::printf("silent rendezvous service: address after %lld ms, page answered after %lld ms\n", ms(launch.to_address),
              ms(launch.to_answer));
  EXPECT_LT(launch.to_answer, kPageBound) << "address after " << ms(launch.to_address) << " ms";

  // Home hears, in plain words, that the service is not answering yet (or,
  // once the first attempt gave up, that it did not answer, with the
  // library's words only as the details); the hosting left on waits for it.
  const std::string identity = launch.page->invoke("get_identity").body;
  const auto said = identity.find("The rendezvous service is not answering yet.");
  const auto did_not = identity.find("The rendezvous service did not answer. Details: ");
  EXPECT_TRUE(said != std::string::npos || did_not != std::string::npos) << identity;
  EXPECT_TRUE(identity.find("timed out") == std::string::npos || identity.find("timed out") > did_not) << identity;
  const std::string status = launch.page->invoke("host_status").body;
  EXPECT_NE(status.find(R"("hosting":true)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("remote":"unreachable")"), std::string::npos) << status;

  // From now on the service answers, at the same address: this computer is
  // registered and hosts, without anyone switching anything.
  silent.hang_up();
  test::RdvTestService rdv(test::RdvServiceConfig{.port = silent.port()});
  ASSERT_TRUE(rdv.start());
  const auto device = announced(rdv, 60s);
  ASSERT_TRUE(device) << "hosting did not start once the service answered";
  const std::string now = launch.page->invoke("get_identity").body;
  EXPECT_NE(now.find(R"("deviceId":")" + std::to_string(*device) + "\""), std::string::npos) << now;
  EXPECT_NE(launch.page->invoke("host_status").body.find(R"("remote":"on")"), std::string::npos);
}

// A private session bus on which the test itself owns the Secret Service's
// name and drops every call made to it: the calls wait for the bus's
// time-out. leave() lets go of the name; the calls waiting fail at once.
class SilentKeyring {
 public:
  SilentKeyring() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
      skip = "dbus-daemon missing (scripts/setup installs it)";
      return;
    }
    const fs::path config = dir_.path() / "bus.conf";
    // No service folders: nothing is started on demand.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir_.path() / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                          "--nopidfile", "--print-address"},
                 testsupport::SpawnedProgram::Environment{});
    // Printed once it listens.
    auto line = bus_->line();
    if (!line) {
      error = "the private bus did not start";
      return;
    }
    address = *line;
    GError* e = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (connection_ == nullptr) {
      error = std::string("no connection to the private bus: ") + (e ? e->message : "?");
      if (e) g_error_free(e);
      return;
    }
    g_dbus_connection_add_filter(connection_, &drop_calls, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &e);
    guint32 reply = 0;
    if (owned != nullptr) {
      g_variant_get(owned, "(u)", &reply);
      g_variant_unref(owned);
    }
    if (reply != 1 /* primary owner */) error = "the Secret Service name was not ours";
    if (e) g_error_free(e);
  }
  ~SilentKeyring() { leave(); }

  void leave() {
    if (connection_ == nullptr) return;
    (void)g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  std::string skip, error, address;

 private:
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  testsupport::TempDir dir_{"tr-silent-keyring"};
  std::optional<testsupport::SpawnedProgram> bus_;
  GDBusConnection* connection_ = nullptr;
};

TEST(ProgramStart, AKeyringThatNeverAnswersHoldsNeitherThePageNorItsSettings) {
  SilentKeyring keyring;
  if (!keyring.skip.empty()) GTEST_SKIP() << keyring.skip;
  ASSERT_TRUE(keyring.error.empty()) << keyring.error;
  HomeWith home({"TR_RDV=off", "DBUS_SESSION_BUS_ADDRESS=" + keyring.address});
  Program program({e2e::kProgram, "--headless"}, home.env());
  const Launch launch(program);
  ASSERT_TRUE(launch.page) << "the program printed no address";
  std::printf("silent keyring: address after %lld ms, page answered after %lld ms\n", ms(launch.to_address),
              ms(launch.to_answer));
  EXPECT_LT(launch.to_answer, kPageBound) << "address after " << ms(launch.to_address) << " ms";
  const std::string settings = launch.page->invoke("get_settings").body;
  EXPECT_NE(settings.find(R"("unattendedAccess":{"enabled":false,"passwordSet":false})"), std::string::npos)
      << settings;

  // Settings asks where keys are kept: that waits for the keyring, which
  // the program asks once for the whole run. Once it is known not to work,
  // the owner-only file keeps them, and Settings says so.
  auto state =
      std::async(std::launch::async, [&] { return launch.page->invoke("unattended_get_state", "{}", 120'000).body; });
  keyring.leave();
  ASSERT_EQ(state.wait_for(60s), std::future_status::ready) << "Settings never learnt where keys are kept";
  const std::string answer = state.get();
  EXPECT_NE(answer.find(R"("keyStore":"file")"), std::string::npos) << answer;
  EXPECT_NE(answer.find((home.home.path() / "data").string()), std::string::npos) << answer;
}

}  // namespace
}  // namespace tr::app
