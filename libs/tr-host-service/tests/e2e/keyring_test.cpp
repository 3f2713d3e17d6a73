// The Secret Service store against a real gnome-keyring-daemon on a private
// D-Bus session bus. Everything lives in a temporary folder: the user's own
// bus and keyrings are never touched.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "credential_contract.hpp"
#include "tr/host_service/linux_credential_store.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::host_service {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvVar;
using testsupport::TempDir;

// A child process with its own environment; killed and reaped on destruction.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& stdin_text = {}) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      ::dup2(in[0], STDIN_FILENO);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::close(in[0]);
    if (!stdin_text.empty()) (void)!::write(in[1], stdin_text.data(), stdin_text.size());
    ::close(in[1]);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// One bus and one keyring daemon for the whole suite: a process keeps its
// session-bus connection for its lifetime.
class PrivateKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setup_ = std::make_unique<Setup>(); }
  static void TearDownTestSuite() { setup_.reset(); }
  void SetUp() override {
    if (!setup_->skip.empty()) GTEST_SKIP() << setup_->skip;
    ASSERT_TRUE(setup_->error.empty()) << setup_->error;
  }

  struct Setup {
    Setup();
    std::string skip, error;
    TempDir dir_{"tr-keyring"};
    std::string address_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<EnvVar> bus_env_;
    std::unique_ptr<Child> keyring_;
  };
  static inline std::unique_ptr<Setup> setup_;
  static const fs::path& dir() { return setup_->dir_.path(); }

  template <class F>
  static bool wait_for(F ready) {
    for (int i = 0; i < 250; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return false;
  }
};

PrivateKeyring::Setup::Setup() {
  {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
      skip = "dbus-daemon or gnome-keyring-daemon missing (scripts/setup installs them)";
      return;
    }
    for (const char* d : {"home", "data", "config", "runtime"}) fs::create_directory(dir_.path() / d);
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all);
    const fs::path socket = dir_.path() / "bus";
    const fs::path config = dir_.path() / "bus.conf";
    // No service folders: nothing is started on demand, only what we start.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << socket.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    address_ = "unix:path=" + socket.string();
    std::vector<std::string> env = {
        "HOME=" + (dir_.path() / "home").string(),
        "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
        "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
        "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + address_,
        "PATH=/usr/bin:/bin",
    };
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"},
        env);
    if (!bus_->started() || !wait_for([&] { return fs::exists(socket); })) {
      error = "the private bus did not start";
      return;
    }
    bus_env_ = std::make_unique<EnvVar>("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
    // --unlock reads the login keyring's password from standard input and
    // creates that keyring unlocked.
    keyring_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        env, "test-keyring-password");
    SecretServiceStore probe;
    if (!keyring_->started() || !wait_for([&] {
          auto r = probe.get("probe");
          return r.ok() || r.error().kind != CredentialError::Kind::Unavailable;
        }))
      error = "gnome-keyring-daemon did not come up on the private bus";
  }
}

TEST_F(PrivateKeyring, SecretServiceStoreKeepsTheContract) {
  check_credential_store_contract(
      [](const std::string& service) { return std::make_shared<SecretServiceStore>(service); });
}

TEST_F(PrivateKeyring, OpenPicksTheSecretServiceAndWritesNoFile) {
  EnvVar data("XDG_DATA_HOME", (dir() / "app-data").c_str());
  auto opened = open_credential_store();
  EXPECT_TRUE(opened.secret_service) << opened.note;
  ASSERT_TRUE(opened.store->set("unattended-password", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA").ok());
  EXPECT_EQ(*opened.store->get("unattended-password").value(), "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");
  EXPECT_FALSE(fs::exists(dir() / "app-data"));
  ASSERT_TRUE(opened.store->remove("unattended-password").ok());
}

}  // namespace
}  // namespace tr::host_service
