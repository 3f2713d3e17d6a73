// A keyed command call of 16 and 120 MB to the real program, headless, as a
// page (or a process that has its key) sends it: the program's peak resident
// memory above where it stood, over the body's size. The reference, in the
// same run, is a call of 1 KB: what any call costs, whatever its size.
// TR_BENCH_PROGRAM names another build of the program to measure.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "loopback_client_util.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/spawned_program.hpp"

namespace {

namespace fs = std::filesystem;

std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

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

struct Program {
  tr::testsupport::TempDir home{"tr-bench-body"};
  std::unique_ptr<tr::testsupport::SpawnedProgram> process;
  std::uint16_t port = 0;
  std::string key;

  Program() {
    const char* other = std::getenv("TR_BENCH_PROGRAM");
    const std::string binary = other != nullptr ? other : std::string(TR_BINARY_DIR) + "/src/tovak-remote";
    const fs::path runtime = home.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // A sanitized build keeps what is freed for a while: it gives it back at
    // once here, so that its figures count what is held.
    process = std::make_unique<tr::testsupport::SpawnedProgram>(
        std::vector<std::string>{binary, "--headless"},
        tr::testsupport::SpawnedProgram::Environment{
            {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
             "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
             "TR_RDV=off", "TR_RDV_URL=http://127.0.0.1:9", "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0"},
            {"DISPLAY", "WAYLAND_DISPLAY"}});
    while (auto l = process->line()) {
      if (!l->starts_with("http://127.0.0.1:")) continue;
      port = static_cast<std::uint16_t>(std::stoi(l->substr(17, l->find('/', 17) - 17)));
      const auto k = l->find("#k=") + 3;
      key = percent_decoded(l->substr(k, l->find('&', k) - k));
      break;
    }
  }

  // The call's status, and the peak resident KiB above where it stood.
  std::pair<int, double> call(std::size_t size) {
    const std::string head = R"({"cmd":"get_identity","args":{"pad":")";
    std::string body = head + std::string(size - head.size() - 3, 'x') + "\"}}";
    const std::string request =
        "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-TR-Key: " + key +
        "\r\nX-TR-Window: main\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    const pid_t pid = process->pid();
    const std::uint64_t before = status_kib(pid, "VmRSS");
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    // Sent whole, or until the program answers at the head and closes.
    const int fd = tr::app::testing::connect_loopback(port);
    std::string answer;
    for (std::size_t sent = 0; fd >= 0;) {
      pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 120'000) <= 0) break;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      } else {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
    }
    if (fd >= 0) ::close(fd);
    const std::uint64_t peak = std::max(status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS"));
    const int status = answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
    return {status, static_cast<double>(peak - std::min(peak, before))};
  }
};

void BM_KeyedCallBody(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * 1'000'000;
  Program program;
  if (program.port == 0) {
    state.SkipWithError("the program printed no address");
    return;
  }
  (void)program.call(1000);  // the first call's one-time costs
  double reference_kib = 0, peak_kib = 0;
  int status = 0;
  for (auto _ : state) {
    reference_kib = program.call(1000).second;
    std::tie(status, peak_kib) = program.call(size);
  }
  state.counters["status"] = status;
  state.counters["peak_MB"] = peak_kib * 1024 / 1e6;
  state.counters["peak_over_size"] = peak_kib * 1024 / static_cast<double>(size);
  state.counters["reference_1KB_call_MB"] = reference_kib * 1024 / 1e6;
}
BENCHMARK(BM_KeyedCallBody)->Arg(16)->Arg(120)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
