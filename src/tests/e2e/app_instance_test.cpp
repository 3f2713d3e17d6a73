// The real program, twice: a second launch with a link hands it to the
// running one and exits 0; the running one has it queued for the page's
// `deep_link_take`, and removes its socket when it ends.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client_util.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/spawned_program.hpp"

namespace tr::app {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(TR_BINARY_DIR) + "/src/tovak-remote";

// The program, headless whatever the test's own session has.
struct Program : testsupport::SpawnedProgram {
  Program(std::vector<std::string> args, const std::vector<std::string>& env_extra)
      : SpawnedProgram(program_argv(std::move(args)), {env_extra, {"DISPLAY", "WAYLAND_DISPLAY"}}) {}
  static std::vector<std::string> program_argv(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    return args;
  }
};

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(ProgramInstances, ASecondLaunchHandsItsLinkToTheRunningProgram) {
  testsupport::TempDir home("tr-app-instance");
  const fs::path runtime = home.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::vector<std::string> env = {
      "HOME=" + home.path().string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
      "XDG_DATA_HOME=" + (home.path() / "data").string(),
      "TR_RDV=off",
      "TR_RDV_URL=http://127.0.0.1:9",
  };
  Program first({"--headless"}, env);
  std::string url;
  while (auto l = first.line()) {
    if (l->starts_with("http://127.0.0.1:")) {
      url = *l;
      break;
    }
  }
  ASSERT_FALSE(url.empty()) << "the first program printed no address";
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
  const auto k = url.find("#k=") + 3;
  const std::string key = percent_decoded(url.substr(k, url.find('&', k) - k));
  const fs::path socket = runtime / "tovak-remote" / "instance.sock";
  EXPECT_TRUE(fs::exists(socket));

  Program second({"TOVAK://join/42"}, env);
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The running program confirms before it queues: ask until the link is there.
  const testing::Headers headers = {
      {"X-TR-Key", key}, {"X-TR-Window", "main"}, {"Content-Type", "application/json"}};
  std::string taken;
  for (int i = 0; i < 100; ++i) {
    auto r = testing::http_request(port, "POST", "/invoke", headers, R"({"cmd":"deep_link_take"})");
    ASSERT_EQ(r.status, 200) << r.body;
    if (r.body != R"({"ok":true,"value":[]})") {
      taken = r.body;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(taken, R"({"ok":true,"value":["tovak://join/42"]})");

  ::kill(first.pid(), SIGTERM);
  const int first_status = first.wait();
  ASSERT_TRUE(WIFEXITED(first_status));
  EXPECT_EQ(WEXITSTATUS(first_status), 0);
  EXPECT_FALSE(fs::exists(socket)) << "the socket goes with the program";
}

}  // namespace
}  // namespace tr::app
