// Folder sync over loopback TCP through the real file server and the real
// transfer jobs, preview and run, as the sync commands do them.
//
// BM_SyncSmallFiles: TR_BENCH_SYNC_FILES files (default 3,000) of 4 KiB in
// 30 folders, only on this computer: a two-way sync uploads them all; then,
// with the copies here removed, a second one downloads them all back.
// BM_SyncLargeFile: one file of TR_BENCH_SYNC_MIB MiB (default 1024), up and
// down the same way.
//
// Each reports the preview's and the run's time per direction, and as the
// reference in the same run and place, cp of the same files followed by a
// sync of the file system. Every commit of a run checks, as it puts a file in
// place, that the destination is still what the preview saw; what that costs
// shows against the same benchmark built from a tree without those checks
// (it uses only what both have), run one after the other on the same machine.
//
// Everything lives in temporary folders under /tmp, removed at the end.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "files_bench_util.hpp"
#include "tr/files/sync_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tr::bench;
namespace files = tr::files;

struct SyncTimes {
  double preview = 0;
  double run = 0;
  bool ok = true;
};

// One two-way sync of the service's local folder with its share, without a
// baseline, as the commands run it (on this thread).
SyncTimes sync_once(Service& s, std::uint64_t expect_items) {
  SyncTimes t;
  auto t0 = BenchClock::now();
  auto plan =
      files::build_sync_plan(*s.client, s.local, "r1", "", files::make_sync_options(4, 4, true, false), nullptr);
  t.preview = seconds_since(t0);
  if (!plan) return SyncTimes{0, 0, false};
  std::uint64_t transfers = 0;
  for (const auto& i : plan->items)
    transfers += i.action == files::SyncAction::Upload || i.action == files::SyncAction::Download;
  files::SyncRunEnv env;
  env.client = s.client;
  env.token = std::make_shared<files::CancelToken>();
  env.upload = files::sync_upload_job();
  env.download = files::sync_download_job();
  t0 = BenchClock::now();
  files::SyncSummary summary = files::run_sync_plan("plan-1", *plan, env);
  t.run = seconds_since(t0);
  t.ok = transfers == expect_items && summary.failed == 0 && summary.files_done == expect_items;
  return t;
}

void report(benchmark::State& state, const SyncTimes& up, const SyncTimes& down, double cp_sync) {
  state.counters["up_preview_s"] = up.preview;
  state.counters["up_run_s"] = up.run;
  state.counters["down_preview_s"] = down.preview;
  state.counters["down_run_s"] = down.run;
  state.counters["cp_sync_s"] = cp_sync;
  state.counters["up_vs_cp_sync"] = cp_sync / (up.preview + up.run);
  state.counters["down_vs_cp_sync"] = cp_sync / (down.preview + down.run);
}

void BM_SyncSmallFiles(benchmark::State& state) {
  const std::uint64_t count = env_or("TR_BENCH_SYNC_FILES", 3000);
  Service s;
  SyncTimes up, down;
  double cp_sync = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string dir = s.local + "/d" + std::to_string(i % 30);
      fs::create_directories(dir);
      write_random_file(dir + "/f" + std::to_string(i), 4096, i + 7);
    }
    run("sync");
    auto t0 = BenchClock::now();
    if (run("cp -r '" + s.local + "' '" + s.base + "/cp'") != 0) state.SkipWithError("cp failed");
    if (run("sync -f '" + s.base + "/cp'") != 0) state.SkipWithError("sync failed");
    cp_sync = seconds_since(t0);
    fs::remove_all(s.base + "/cp");

    up = sync_once(s, count);
    for (const auto& e : fs::directory_iterator(s.local)) fs::remove_all(e.path());
    down = sync_once(s, count);
    if (!up.ok || !down.ok) state.SkipWithError("a sync did not move every file");
    for (const std::string& dir : {s.local, s.share})
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  }
  state.counters["files"] = static_cast<double>(count);
  state.counters["up_files_per_s"] = static_cast<double>(count) / up.run;
  state.counters["down_files_per_s"] = static_cast<double>(count) / down.run;
  report(state, up, down, cp_sync);
}
BENCHMARK(BM_SyncSmallFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncLargeFile(benchmark::State& state) {
  const std::uint64_t mib = env_or("TR_BENCH_SYNC_MIB", 1024);
  Service s;
  SyncTimes up, down;
  double cp = 0, cp_sync = 0;
  for (auto _ : state) {
    const std::string src = s.local + "/big.bin";
    write_random_file(src, mib << 20, 1);
    // cp first, so both start from a warm page cache of the source.
    time_cp(state, src, s.base, cp, cp_sync);
    up = sync_once(s, 1);
    fs::remove(src);
    down = sync_once(s, 1);
    if (!up.ok || !down.ok) state.SkipWithError("a sync did not move the file");
    fs::remove(src);
    fs::remove(s.share + "/big.bin");
  }
  const double mb = static_cast<double>(mib << 20) / 1e6;
  state.counters["MiB"] = static_cast<double>(mib);
  state.counters["up_MBps"] = mb / up.run;
  state.counters["down_MBps"] = mb / down.run;
  report(state, up, down, cp_sync);
}
BENCHMARK(BM_SyncLargeFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
