// File transfers between two processes over a sealed session link through
// 2 % random loss (each direction), at full size: the headless engine node
// hosts and shares a folder, this process views and reaches it as the file
// peer "session:{id}" through the file commands.
//
// BM_LargeFileThroughLoss: a file of TR_BENCH_SESSION_MIB MiB (default 1024;
// a smaller size makes a quick run) uploaded, then downloaded, 4 lanes, 4 MiB
// chunks, first without loss and then through it; BLAKE3 of every copy
// checked against the source ("byte_exact" 1 or 0). "r_upload" and
// "r_download" are the lossy rate as a share of the no-loss one (goal: at
// least 0.5).
// BM_TreeThroughLoss: TR_BENCH_SESSION_FILES files (default 10,000) of 4 KiB
// in a three-level tree, uploaded then downloaded by four jobs at a time,
// each file checked by BLAKE3. Reports files/s.
// References in the same run: the same file without loss, cp of the same
// file, cp -r of the same tree.

#include <benchmark/benchmark.h>

#include <mutex>

#include "session_files_scenario.hpp"

namespace {

using namespace tr::filecmds::e2e;
using Clock = std::chrono::steady_clock;
namespace files = tr::files;

constexpr int kLossPercent = 2;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Both computers and the file peer, made once for both benchmarks.
struct World {
  TwoComputers two;
  std::shared_ptr<files::FileClient> client;
  std::string error;
  World() {
    error = two.start();
    if (error.empty()) error = two.connect_session();
    if (!error.empty()) return;
    two.relay.set_impairment({kLossPercent, 0, 0});
    auto c = two.connect_peer();
    if (!c) {
      error = c.error();
      return;
    }
    client = *c;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_LargeFileThroughLoss(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const std::uint64_t mib = env_or("TR_BENCH_SESSION_MIB", 1024);
  const double mb = static_cast<double>(mib << 20) / 1e6;
  const fs::path src = w.two.local.path() / "big.bin";
  write_random_file(src, mib << 20, 1);
  const auto digest = file_blake3(src);
  files::TransferOpts opts;
  opts.lanes = 4;
  opts.chunk_size = 4 << 20;
  opts.delta = false;
  double up = 0, down = 0, clean_up = 0, clean_down = 0, cp = 0;
  bool exact = true;
  // One upload and download at the given loss; false (the benchmark skipped
  // with the reason) when one failed.
  auto round_trip = [&](int loss_percent, double& up_s, double& down_s) {
    w.two.relay.set_impairment({loss_percent, 0, 0});
    auto t0 = Clock::now();
    auto u = files::upload_job(w.client, "up", src.string(), "share", "big.bin", opts,
                               std::make_shared<files::CancelToken>(), no_progress());
    up_s += seconds_since(t0);
    if (!u || u->status != files::JobStatus::Done) {
      state.SkipWithError(("upload: " + (u ? u->error.value_or("") : u.error().message())).c_str());
      return false;
    }
    t0 = Clock::now();
    auto d = files::download_job(w.client, "down", "share", "big.bin", (w.two.local.path() / "back.bin").string(), opts,
                                 std::make_shared<files::CancelToken>(), no_progress());
    down_s += seconds_since(t0);
    if (!d || d->status != files::JobStatus::Done) {
      state.SkipWithError(("download: " + (d ? d->error.value_or("") : d.error().message())).c_str());
      return false;
    }
    exact = exact && file_blake3(w.two.share.path() / "big.bin") == digest &&
            file_blake3(w.two.local.path() / "back.bin") == digest;
    fs::remove(w.two.share.path() / "big.bin");
    fs::remove(w.two.local.path() / "back.bin");
    return true;
  };
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (run("cp '" + src.string() + "' '" + (w.two.local.path() / "cp.bin").string() + "'") != 0)
      state.SkipWithError("cp failed");
    cp += seconds_since(t0);
    fs::remove(w.two.local.path() / "cp.bin");
    // The same transfer without loss first, the reference of the lossy one.
    if (!round_trip(0, clean_up, clean_down) || !round_trip(kLossPercent, up, down)) break;
  }
  w.two.relay.set_impairment({kLossPercent, 0, 0});
  fs::remove(src);
  const double n = static_cast<double>(state.iterations());
  state.counters["MiB"] = static_cast<double>(mib);
  state.counters["loss_pct"] = kLossPercent;
  state.counters["upload_MBps"] = mb * n / up;
  state.counters["download_MBps"] = mb * n / down;
  state.counters["no_loss_upload_MBps"] = mb * n / clean_up;
  state.counters["no_loss_download_MBps"] = mb * n / clean_down;
  state.counters["r_upload"] = clean_up / up;
  state.counters["r_download"] = clean_down / down;
  state.counters["cp_MBps"] = mb * n / cp;
  state.counters["byte_exact"] = exact ? 1 : 0;
  if (!exact) state.SkipWithError("a copy differs from the source");
}
BENCHMARK(BM_LargeFileThroughLoss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeThroughLoss(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const std::uint64_t count = env_or("TR_BENCH_SESSION_FILES", 10'000);
  const fs::path local = w.two.local.path();
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < count; ++i) {
    names.push_back("tree/d" + std::to_string(i % 10) + "/e" + std::to_string(i % 7) + "/f" + std::to_string(i));
    write_random_file(local / names.back(), 4096, i + 100);
  }
  files::TransferOpts opts;
  opts.lanes = 1;
  opts.chunk_size = 65'536;
  auto run_all = [&](bool upload) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed{0};
    std::vector<std::thread> workers;
    for (int k = 0; k < 4; ++k) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < names.size(); i = next++) {
          auto job =
              upload ? files::upload_job(w.client, "up", (local / names[i]).string(), "share", names[i], opts,
                                         std::make_shared<files::CancelToken>(), no_progress())
                     : files::download_job(w.client, "down", "share", names[i], (local / "back" / names[i]).string(),
                                           opts, std::make_shared<files::CancelToken>(), no_progress());
          if (!job || job->status != files::JobStatus::Done) ++failed;
        }
      });
    }
    for (auto& t : workers) t.join();
    return failed.load();
  };
  double up = 0, down = 0, cp = 0;
  bool exact = true;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (run("cp -r '" + (local / "tree").string() + "' '" + (local / "cp-tree").string() + "'") != 0)
      state.SkipWithError("cp failed");
    cp += seconds_since(t0);
    fs::remove_all(local / "cp-tree");
    t0 = Clock::now();
    if (run_all(true) != 0) {
      state.SkipWithError("an upload failed");
      return;
    }
    up += seconds_since(t0);
    t0 = Clock::now();
    if (run_all(false) != 0) {
      state.SkipWithError("a download failed");
      return;
    }
    down += seconds_since(t0);
    for (const auto& n : names) {
      const auto want = file_blake3(local / n);
      exact = exact && file_blake3(w.two.share.path() / n) == want && file_blake3(local / "back" / n) == want;
    }
    fs::remove_all(w.two.share.path() / "tree");
    fs::remove_all(local / "back");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(count);
  state.counters["loss_pct"] = kLossPercent;
  state.counters["upload_files_per_s"] = static_cast<double>(count) * n / up;
  state.counters["download_files_per_s"] = static_cast<double>(count) * n / down;
  state.counters["cp_files_per_s"] = static_cast<double>(count) * n / cp;
  state.counters["byte_exact"] = exact ? 1 : 0;
  if (!exact) state.SkipWithError("a copy differs from the source");
}
BENCHMARK(BM_TreeThroughLoss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
