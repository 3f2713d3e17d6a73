#pragma once
// The real program as the end-to-end tests run it: headless whatever the
// test's own session has, in a home of its own, and called through its
// loopback bridge as the page calls it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_client_util.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/spawned_program.hpp"

namespace tr::app::e2e {

inline const std::string kProgram = std::string(TR_BINARY_DIR) + "/src/tovak-remote";
// The same program under the host service's name (the build links it).
inline const std::string kHostService = std::string(TR_BINARY_DIR) + "/src/tr-host-service";

// `argv` begins with kProgram or kHostService.
struct Program : testsupport::SpawnedProgram {
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra)
      : SpawnedProgram(argv, {env_extra, {"DISPLAY", "WAYLAND_DISPLAY"}}) {}
};

inline std::string percent_decoded(std::string_view s) {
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

// A home, runtime, config and data folder of the test's own; no rendezvous.
struct ProgramHome {
  testsupport::TempDir home{"tr-app-e2e"};
  std::filesystem::path runtime = home.path() / "run";
  ProgramHome() {
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  }
  std::vector<std::string> env() const {
    return {
        "HOME=" + home.path().string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
        "XDG_DATA_HOME=" + (home.path() / "data").string(),
        "TR_RDV=off",
        "TR_RDV_URL=http://127.0.0.1:9",
    };
  }
};

// Where a headless program's page is and its run's key, from the address it prints.
struct PageAddress {
  std::uint16_t port = 0;
  std::string key;

  static std::optional<PageAddress> read_from(Program& program) {
    while (auto l = program.line()) {
      if (!l->starts_with("http://127.0.0.1:")) continue;
      PageAddress a;
      a.port = static_cast<std::uint16_t>(std::stoi(l->substr(17, l->find('/', 17) - 17)));
      const auto k = l->find("#k=") + 3;
      a.key = percent_decoded(l->substr(k, l->find('&', k) - k));
      return a;
    }
    return std::nullopt;
  }

  // The same, once the page's commands answer: calls that come before
  // start-up has made them are refused, so they are waited for.
  static std::optional<PageAddress> ready_from(Program& program) {
    auto page = read_from(program);
    for (int i = 0; page && i < 200 && page->invoke("get_settings").body.find(R"("ok":true)") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return page;
  }

  // One command as the main window calls it: the answer's body.
  testing::HttpResponse invoke(std::string_view command, std::string_view args_json = "{}",
                               int timeout_ms = 10'000) const {
    const testing::Headers headers = {{"X-TR-Key", key}, {"X-TR-Window", "main"}, {"Content-Type", "application/json"}};
    return testing::http_request(port, "POST", "/invoke", headers,
                                 R"({"cmd":")" + std::string(command) + R"(","args":)" + std::string(args_json) + "}",
                                 timeout_ms);
  }
};

}  // namespace tr::app::e2e
