// The real program's bridge under what a hostile page (through the user's
// browser) or another local process sends it: refused requests cost the
// program no memory and it keeps answering.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// Resets the peak resident size, so VmHWM tells what happened from here on.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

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

TEST(BridgeUnderAttack, RefusedRequestsCostNoMemoryAndTheProgramKeepsAnswering) {
  testsupport::TempDir home("tr-app-hostile");
  const fs::path runtime = home.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  testsupport::SpawnedProgram program({kProgram, "--headless"},
                                      {{"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                        "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                        "XDG_DATA_HOME=" + (home.path() / "data").string(), "TR_RDV=off",
                                        "TR_RDV_URL=http://127.0.0.1:9"},
                                       {"DISPLAY", "WAYLAND_DISPLAY"}});
  std::string url;
  while (auto l = program.line()) {
    if (l->starts_with("http://127.0.0.1:")) {
      url = *l;
      break;
    }
  }
  ASSERT_FALSE(url.empty()) << "the program printed no address";
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
  const auto k = url.find("#k=") + 3;
  const std::string key = percent_decoded(url.substr(k, url.find('&', k) - k));
  const testing::Headers keyed = {{"X-TR-Key", key}, {"X-TR-Window", "main"}, {"Content-Type", "application/json"}};
  const auto still_answers = [&] {
    EXPECT_EQ(testing::http_request(port, "GET", "/index.html").status, 200);
    auto r = testing::http_request(port, "POST", "/invoke", keyed, R"({"cmd":"deep_link_take"})");
    EXPECT_EQ(r.body, R"({"ok":true,"value":[]})");
  };
  still_answers();
  const std::uint64_t before_kib = status_kib(program.pid(), "VmRSS");
  reset_peak(program.pid());

  const std::string p = std::to_string(port);
  const std::string own = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  constexpr std::uint64_t kBuffered = 16u << 20;  // far more than loopback buffers take
  constexpr int kBudgetMs = 5000;
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t body;
    bool chunked;
    int status;
  };
  const Case cases[] = {
      {"1 GiB chunked call from a foreign origin",
       "POST /invoke HTTP/1.1\r\n" + own + "Origin: http://evil.example\r\n" + json, 1u << 30, true, 403},
      {"300 MB chunked with a rebinding Host", "POST /invoke HTTP/1.1\r\nHost: evil.example:" + p + "\r\n" + json,
       300'000'000, true, 403},
      {"200 MiB announced without a key",
       "POST /invoke HTTP/1.1\r\n" + own + json + "X-TR-Window: main\r\nContent-Length: 209715200\r\n", 200u << 20,
       false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::stream_request(port, c.head, c.body, c.chunked, kBudgetMs);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.closed);
    EXPECT_LT(r.body_sent, kBuffered);
  }

  // Four at once, as no-cors fetches from a page on another port send them.
  {
    std::vector<testing::StreamedRequest> results(4);
    std::vector<std::thread> senders;
    for (auto& result : results) {
      senders.emplace_back([&] {
        result = testing::stream_request(port,
                                         "POST /invoke HTTP/1.1\r\n" + own +
                                             "Origin: http://127.0.0.1:9\r\nContent-Type: text/plain;charset=UTF-8\r\n"
                                             "Content-Length: 400000000\r\n",
                                         400'000'000, false, kBudgetMs);
      });
    }
    for (auto& s : senders) s.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.status, 403);
      EXPECT_LT(r.body_sent, kBuffered);
    }
  }

  // A socket that piles continuation frames onto one message before its key.
  {
    testing::WsClient ws(port, "/bridge", {{"Origin", "http://127.0.0.1:" + p}});
    ASSERT_EQ(ws.status(), 101);
    const std::string piece(60 * 1024, 'x');
    std::uint64_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBudgetMs);
    for (bool first = true; sent < 105'000'000 && std::chrono::steady_clock::now() < until; first = false) {
      if (!ws.send_frame(first ? 1 : 0, false, piece)) break;
      sent += piece.size();
    }
    EXPECT_LT(sent, kBuffered);
    EXPECT_TRUE(ws.closed_by_server(1000));
  }

  const std::uint64_t peak_kib = std::max(status_kib(program.pid(), "VmHWM"), status_kib(program.pid(), "VmRSS"));
  EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), 16u * 1024) << "resident KiB before " << before_kib;
  still_answers();
}

}  // namespace
}  // namespace tr::app
