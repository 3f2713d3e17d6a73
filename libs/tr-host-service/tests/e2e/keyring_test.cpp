// The Secret Service store against a real gnome-keyring-daemon on a private
// D-Bus session bus. Everything lives in a temporary folder: the user's own
// bus and keyrings are never touched.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "credential_contract.hpp"
#include "tr/host_service/linux_credential_store.hpp"
#include "tr/testsupport/eventually.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/spawned_program.hpp"

namespace tr::host_service {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvVar;
using testsupport::SpawnedProgram;
using testsupport::TempDir;

// One bus and one keyring daemon for the whole suite: a process keeps its
// session-bus connection for its lifetime.
class PrivateKeyring : public ::testing::Test {
 protected:
  // Runs once before the first test. A constructor can neither skip nor fail a test, so Setup
  // leaves its outcome in `skip` or `error`, and SetUp turns that into a result for each test.
  static void SetUpTestSuite() { setup_ = std::make_unique<Setup>(); }
  static void TearDownTestSuite() { setup_.reset(); }
  void SetUp() override {
    if (!setup_->skip.empty()) GTEST_SKIP() << setup_->skip;
    ASSERT_TRUE(setup_->error.empty()) << setup_->error;
  }

  // Members are destroyed in reverse order: the keyring daemon's handle goes first, then the
  // environment variable, then the bus, and the temporary folder last. Keep this declaration
  // order, since the bus socket and the daemons' files live in that folder.
  struct Setup {
    Setup();
    std::string skip, error;
    TempDir dir_{"tr-keyring"};
    std::string address_;
    std::unique_ptr<SpawnedProgram> bus_;
    std::unique_ptr<EnvVar> bus_env_;
    std::unique_ptr<SpawnedProgram> keyring_;
  };
  // Null outside the suite's run, so dir() may be called only from a test or its SetUp.
  static inline std::unique_ptr<Setup> setup_;
  static const fs::path& dir() { return setup_->dir_.path(); }
};

PrivateKeyring::Setup::Setup() {
  {
    // A machine without these programs skips the suite. A daemon that is installed but does not
    // come up is an error instead.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
      skip = "dbus-daemon or gnome-keyring-daemon missing (scripts/setup installs them)";
      return;
    }
    for (const char* d : {"home", "data", "config", "runtime"}) fs::create_directory(dir_.path() / d);
    // The XDG base directory rules want the runtime folder open to its owner alone, which is mode
    // 0700.
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all);
    const fs::path config = dir_.path() / "bus.conf";
    // No service folders: nothing is started on demand, only what we start.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir_.path() / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    // Both daemons get these paths, so what they write under the home and XDG folders lands in the
    // temporary folder. The bus address is added later, in a copy for the keyring daemon, because
    // it is known only once the bus runs.
    const SpawnedProgram::Environment env{{
                                              "HOME=" + (dir_.path() / "home").string(),
                                              "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                                              "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
                                              "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string(),
                                              "PATH=/usr/bin:/bin",
                                          },
                                          {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}};
    // With --nofork the daemon stays the very process started here, so `bus_` holds the daemon
    // itself and not a parent that has already exited.
    bus_ = std::make_unique<SpawnedProgram>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                                 "--print-address"},
        env);
    // Printed once it listens; it says on the test's output why it did not.
    const auto printed = bus_->line();
    if (!printed) {
      error = "the private bus ended before it printed its address";
      return;
    }
    address_ = *printed;
    // The stores under test run in this process, so it needs the address too. It must be set
    // before the first store call, because the connection made then is kept for the life of the
    // process.
    bus_env_ = std::make_unique<EnvVar>("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
    SpawnedProgram::Environment keyring_env = env;
    keyring_env.extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    // --unlock reads the login keyring's password from standard input and
    // creates that keyring unlocked.
    keyring_ = std::make_unique<SpawnedProgram>(
        std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        keyring_env, true);
    keyring_->give_input("test-keyring-password");
    SecretServiceStore probe;
    // Only Unavailable keeps the wait going. Any other error means that something answered, so the
    // wait ends and the tests themselves show what is wrong.
    if (!testsupport::eventually([&] {
          auto r = probe.get("probe");
          return r.ok() || r.error().kind != CredentialError::Kind::Unavailable;
        }))
      error = "gnome-keyring-daemon did not answer on the private bus within " +
              std::to_string(testsupport::kBusyWait.count()) + " ms";
  }
}

// Both service names reach the same daemon, so the separation the contract asks for has to come
// from the service name stored with each secret.
TEST_F(PrivateKeyring, SecretServiceStoreKeepsTheContract) {
  check_credential_store_contract(
      [](const std::string& service) { return std::make_shared<SecretServiceStore>(service); });
}

TEST_F(PrivateKeyring, OpenPicksTheSecretServiceAndWritesNoFile) {
  // This folder is deliberately not created. The file fallback would put credentials.json below
  // it, so its absence after a set and a get shows that the secret went to the keyring.
  EnvVar data("XDG_DATA_HOME", (dir() / "app-data").c_str());
  auto opened = open_credential_store();
  EXPECT_TRUE(opened.secret_service) << opened.note;
  ASSERT_TRUE(opened.store->set("unattended-password", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA").ok());
  EXPECT_EQ(*opened.store->get("unattended-password").value(), "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");
  EXPECT_FALSE(fs::exists(dir() / "app-data"));
  // The daemon outlives this test, so the secret is removed to leave nothing behind for other
  // tests on the same keyring.
  ASSERT_TRUE(opened.store->remove("unattended-password").ok());
}

}  // namespace
}  // namespace tr::host_service
