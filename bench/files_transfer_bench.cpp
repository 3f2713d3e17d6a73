// File transfers over loopback TCP through the real file server.
//
// BM_LargeFile/disk and BM_LargeFile/tmpfs: a file of TR_BENCH_FILES_MIB MiB
// (default 2048) uploaded and then downloaded with 4 lanes and 4 MiB chunks,
// once in a folder under /tmp (the disk) and once under /dev/shm (memory, so
// the figure shows the service itself where the disk is the slower part).
// The reference in the same run and place is cp of the same file, alone and
// followed by an fsync of the copy (the transfers make their data durable
// before they count it as stored). Goal: at least 500 MB/s each way.
//
// BM_SmallFiles/disk and BM_SmallFiles/tmpfs: TR_BENCH_SMALL_FILES files
// (default 10,000) of 4 KiB queued as uploads on one transfer queue (4 jobs at
// a time), whose lists go to a listener that serialises them as the
// application does, against cp -r of the same folder (alone and followed by a
// sync of the file system), on the disk (/tmp) and in memory (/dev/shm). Each
// stored file costs the server two syncs (its data, then its name), which on
// a busy disk decide the rate; the memory run shows the rest of the path.
// Reports files/s and how many lists the listener received.
//
// BM_SessionLink: the same large-file upload and download (TR_BENCH_FILES_MIB,
// 4 lanes, 4 MiB chunks), but over a sealed session link: two real links
// joined over loopback UDP, each computer's clipboard hand-off attached to its
// FILE lane, the viewer's file client reaching the host's file server as a
// file peer over the session (every byte sealed, sent, opened and carried by
// the reliable streams). Reference in the same run: cp of the same file, with
// and without its fsync. Goal: at least 300 MB/s each way.
//
// TR_BENCH_FILES_LANES (default 4) sets the lanes of both large-file runs, to
// tell a limit per stream from one of the whole path.
//
// Everything lives in temporary folders, removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tr/base/json.hpp"
#include "tr/cliphandoff/attachment.hpp"
#include "tr/files/file_listener.hpp"
#include "tr/files/file_server.hpp"
#include "tr/files/queue.hpp"
#include "tr/files/transfer.hpp"
#include "tr/link/link_testing.hpp"
#include "tr/link/media_link.hpp"
#include "files_bench_util.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tr::bench;

// The large-file counters: each direction's MB/s beside cp and cp + fsync of
// the same file in the same run (times summed over the iterations).
void report_large_file(benchmark::State& state, std::uint64_t mib, std::uint64_t lanes, double up, double down,
                       double cp, double cp_sync) {
  const double mb = static_cast<double>(mib << 20) / 1e6 * static_cast<double>(state.iterations());
  state.counters["MiB"] = static_cast<double>(mib);
  state.counters["lanes"] = static_cast<double>(lanes);
  state.counters["upload_MBps"] = mb / up;
  state.counters["download_MBps"] = mb / down;
  state.counters["cp_MBps"] = mb / cp;
  state.counters["cp_fsync_MBps"] = mb / cp_sync;
  state.counters["upload_vs_cp_fsync"] = cp_sync / up;
  state.counters["download_vs_cp_fsync"] = cp_sync / down;
}

// state.range(0): 0 the disk (/tmp), 1 memory (/dev/shm).
void BM_LargeFile(benchmark::State& state) {
  const std::uint64_t mib = env_or("TR_BENCH_FILES_MIB", 2048);
  Service s(state.range(0) == 0 ? "/tmp" : "/dev/shm");
  const std::string src = s.local + "/big.bin";
  tr::files::TransferOpts opts;
  opts.lanes = env_or("TR_BENCH_FILES_LANES", 4);
  opts.chunk_size = 4 << 20;
  opts.delta = false;
  double up = 0, down = 0, cp = 0, cp_sync = 0;
  for (auto _ : state) {
    write_random_file(src, mib << 20, 1);
    // cp first, so both sides start from a warm page cache of the source.
    time_cp(state, src, s.local, cp, cp_sync);

    auto t0 = Clock::now();
    auto u = tr::files::upload_job(s.client, "job-1", src, "r1", "big.bin", opts,
                                   std::make_shared<tr::files::CancelToken>(), nullptr);
    up += seconds_since(t0);
    if (!u || u->status != tr::files::JobStatus::Done) state.SkipWithError("upload failed");
    // Memory is scarce on /dev/shm: at most two copies at a time.
    fs::remove(src);

    t0 = Clock::now();
    auto d = tr::files::download_job(s.client, "job-2", "r1", "big.bin", s.local + "/back.bin", opts,
                                     std::make_shared<tr::files::CancelToken>(), nullptr);
    down += seconds_since(t0);
    if (!d || d->status != tr::files::JobStatus::Done || !u || d->root_hash != u->root_hash)
      state.SkipWithError("download failed");
    fs::remove(s.share + "/big.bin");
    fs::remove(s.local + "/back.bin");
  }
  report_large_file(state, mib, opts.lanes, up, down, cp, cp_sync);
}
BENCHMARK(BM_LargeFile)->ArgName("tmpfs")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The application's listener: the whole list as JSON; here it also counts
// the jobs that have ended.
class CountingListener {
 public:
  tr::files::QueueListener listener() {
    return [this](const std::vector<tr::files::TransferJob>& jobs) {
      std::string text = tr::base::dump_json(tr::files::write_job_list(jobs));
      std::uint64_t ended = 0;
      bool failed = false;
      for (const auto& j : jobs) {
        ended += j.status > tr::files::JobStatus::Running;
        failed |= j.status == tr::files::JobStatus::Failed;
      }
      std::lock_guard lk(mu_);
      ended_ = ended;
      failed_ = failed;
      ++lists_;
      bytes_ += text.size();
      cv_.notify_all();
    };
  }
  // Waits until `count` jobs have ended or one failed; false on failure.
  bool wait_ended(std::uint64_t count) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_ >= count || failed_; });
    return !failed_;
  }
  std::uint64_t lists() {
    std::lock_guard lk(mu_);
    return lists_;
  }
  std::uint64_t bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t ended_ = 0, lists_ = 0, bytes_ = 0;
  bool failed_ = false;
};

// state.range(0): 0 the disk (/tmp), 1 memory (/dev/shm).
void BM_SmallFiles(benchmark::State& state) {
  const std::uint64_t count = env_or("TR_BENCH_SMALL_FILES", 10'000);
  Service s(state.range(0) == 0 ? "/tmp" : "/dev/shm");
  const std::string dir = s.local + "/small";
  fs::create_directories(dir);
  for (std::uint64_t i = 0; i < count; ++i) write_random_file(dir + "/f" + std::to_string(i), 4096, i + 7);
  run("sync");
  tr::files::TransferOpts opts;
  opts.lanes = 1;
  opts.chunk_size = 65536;
  double queued = 0, cp = 0, cp_sync = 0;
  std::uint64_t lists = 0, list_bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (run("cp -r '" + dir + "' '" + s.local + "/cp-small'") != 0) state.SkipWithError("cp failed");
    cp += seconds_since(t0);
    if (run("sync -f '" + s.local + "/cp-small'") != 0) state.SkipWithError("sync failed");
    cp_sync += seconds_since(t0);
    fs::remove_all(s.local + "/cp-small");

    CountingListener listener;
    auto queue = tr::files::TransferQueue::make(tr::files::client_job_runner(s.client), listener.listener(), 4);
    if (!queue->start()) state.SkipWithError("queue thread");
    t0 = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i)
      queue->enqueue(tr::files::TransferDirection::Upload, dir + "/f" + std::to_string(i), "r1",
                     "small/f" + std::to_string(i), opts);
    if (!listener.wait_ended(count)) {
      for (const auto& j : queue->queue_snapshot())
        if (j.error)
          std::fprintf(stderr, "%s: %s (%zu live)\n", j.id.c_str(), j.error->c_str(), s.listener->active_connections());
      state.SkipWithError("an upload failed");
    }
    queued += seconds_since(t0);
    queue->stop();
    queue->wait_stopped(std::chrono::seconds(10));
    lists += listener.lists();
    list_bytes += listener.bytes();
    fs::remove_all(s.share + "/small");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(count);
  state.counters["queue_files_per_s"] = static_cast<double>(count) * n / queued;
  state.counters["cp_files_per_s"] = static_cast<double>(count) * n / cp;
  state.counters["cp_sync_files_per_s"] = static_cast<double>(count) * n / cp_sync;
  state.counters["queue_lists"] = static_cast<double>(lists) / n;
  state.counters["queue_list_MB"] = static_cast<double>(list_bytes) / n / 1e6;
}
BENCHMARK(BM_SmallFiles)->ArgName("tmpfs")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One computer's side of the session: its FILE lane, as the application's
// engine links hand it to the hand-off.
class PairLinks final : public tr::session_files::SessionLinks {
 public:
  PairLinks(tr::link::LinkHandle link, bool initiator) : link_(std::move(link)), initiator_(initiator) {}
  tr::base::Result<std::optional<tr::session_files::SessionLinkEnds>, std::string> find(const std::string&) override {
    auto lane = tr::link::link_lane(*link_, tr::link::Lane::File);
    tr::session_files::SessionLinkEnds ends;
    ends.make_sink = [sending = tr::link::clone_link_channels(lane)] {
      return tr::link::make_lane_sink(tr::link::clone_link_channels(sending));
    };
    ends.receive = [lane = std::move(lane)](std::vector<tr::base::Bytes>& out, std::size_t max,
                                            std::chrono::milliseconds wait) mutable {
      return lane.inbound.pop_batch_wait(out, max, wait);
    };
    ends.initiator = initiator_;
    return std::optional<tr::session_files::SessionLinkEnds>(std::move(ends));
  }

 private:
  tr::link::LinkHandle link_;
  bool initiator_;
};

void BM_SessionLink(benchmark::State& state) {
  const std::uint64_t mib = env_or("TR_BENCH_FILES_MIB", 2048);
  Service s;  // its file server is the host's; its TCP listener stays unused
  auto pair = tr::link::make_loopback_link_pair();
  if (!pair) {
    state.SkipWithError(("link pair: " + pair.error()).c_str());
    return;
  }
  const std::string session = "bench-session";
  auto host = std::make_shared<tr::cliphandoff::CliphandoffState>();
  auto viewer = std::make_shared<tr::cliphandoff::CliphandoffState>();
  tr::cliphandoff::AttachEnv host_env;
  host_env.state = host;
  host_env.links = std::make_shared<PairLinks>(pair->host, false);
  // The transport alone is measured: the server checks its own token, as no
  // grant table is in the way of the bytes.
  host_env.shared_folders = [server = s.server](const std::string&, const tr::session_files::SessionPeer&,
                                                std::unique_ptr<tr::files::DuplexStream> stream) {
    return tr::files::serve_files_conn(server, std::move(stream));
  };
  tr::cliphandoff::AttachEnv viewer_env;
  viewer_env.state = viewer;
  viewer_env.links = std::make_shared<PairLinks>(pair->controller, true);
  tr::cliphandoff::attach_cliphandoff(host_env, session);
  tr::cliphandoff::attach_cliphandoff(viewer_env, session);
  auto connector = tr::cliphandoff::shared_folders_connector(*viewer, session);
  if (!connector) {
    state.SkipWithError(connector.error().c_str());
    return;
  }
  auto client = tr::files::FileClient::make(*connector, s.client->token());

  const std::string src = s.local + "/big.bin";
  write_random_file(src, mib << 20, 1);
  tr::files::TransferOpts opts;
  opts.lanes = env_or("TR_BENCH_FILES_LANES", 4);
  opts.chunk_size = 4 << 20;
  opts.delta = false;
  double up = 0, down = 0, cp = 0, cp_sync = 0;
  for (auto _ : state) {
    time_cp(state, src, s.local, cp, cp_sync);

    auto t0 = Clock::now();
    auto u = tr::files::upload_job(client, "job-1", src, "r1", "big.bin", opts,
                                   std::make_shared<tr::files::CancelToken>(), nullptr);
    up += seconds_since(t0);
    if (!u || u->status != tr::files::JobStatus::Done) {
      state.SkipWithError(("upload failed: " + (u ? u->error.value_or("") : u.error().message())).c_str());
      break;
    }
    t0 = Clock::now();
    auto d = tr::files::download_job(client, "job-2", "r1", "big.bin", s.local + "/back.bin", opts,
                                     std::make_shared<tr::files::CancelToken>(), nullptr);
    down += seconds_since(t0);
    if (!d || d->status != tr::files::JobStatus::Done || d->root_hash != u->root_hash) {
      state.SkipWithError(("download failed: " + (d ? d->error.value_or("") : d.error().message())).c_str());
      break;
    }
    fs::remove(s.share + "/big.bin");
    fs::remove(s.local + "/back.bin");
  }
  client.reset();
  viewer->remove(session);
  host->remove(session);
  tr::link::drop_media_link(pair->controller);
  tr::link::drop_media_link(pair->host);
  report_large_file(state, mib, opts.lanes, up, down, cp, cp_sync);
}
BENCHMARK(BM_SessionLink)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
