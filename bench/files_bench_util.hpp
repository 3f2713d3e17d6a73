#pragma once
// What the file-service benchmarks share: a real file server on a temporary
// folder with a client over loopback TCP, fast random files, and cp as the
// reference measured in the same run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tr/files/client.hpp"
#include "tr/files/file_listener.hpp"
#include "tr/files/file_server.hpp"

namespace tr::bench {

using BenchClock = std::chrono::steady_clock;

inline std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

inline double seconds_since(BenchClock::time_point t0) {
  return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

// Random-looking bytes, fast enough not to dominate the set-up.
inline void write_random_file(const std::string& path, std::uint64_t bytes, std::uint64_t seed) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// A file server sharing `share` as "r1" and a client of it; everything under
// one temporary folder, removed at the end.
struct Service {
  std::string base;
  std::string share;
  std::string local;
  std::shared_ptr<tr::files::FileServer> server;
  std::unique_ptr<tr::files::FileListener> listener;
  std::shared_ptr<tr::files::FileClient> client;

  explicit Service(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/tr-files-bench-XXXXXX";
    base = mkdtemp(tmpl.data());
    share = base + "/share";
    local = base + "/local";
    std::filesystem::create_directories(share);
    std::filesystem::create_directories(local);
    const std::string token(64, 'b');
    server = tr::files::probe_case_sensitivity({{{"r1", "Bench", share, true}}, token, {true, true, true}, {}});
    listener = std::move(*tr::files::FileListener::start(server));
    auto connector =
        std::make_shared<tr::files::TcpConnector>(tr::base::SocketAddr::v4({127, 0, 0, 1}, listener->port()));
    client = tr::files::FileClient::make(connector, token);
  }
  ~Service() {
    listener.reset();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// The reference: cp of `src` into `dir`, alone and then with the copy synced;
// adds both times and removes the copy.
inline void time_cp(benchmark::State& state, const std::string& src, const std::string& dir, double& cp,
                    double& cp_sync) {
  const std::string copy = dir + "/cp.bin";
  auto t0 = BenchClock::now();
  if (run("cp '" + src + "' '" + copy + "'") != 0) state.SkipWithError("cp failed");
  cp += seconds_since(t0);
  if (run("sync '" + copy + "'") != 0) state.SkipWithError("sync failed");
  cp_sync += seconds_since(t0);
  std::filesystem::remove(copy);
}

}  // namespace tr::bench
