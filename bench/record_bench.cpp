// Per-frame cost of recording a 1080p60 H.264 stream (8 Mbit/s: 16.7 kB
// frames, a 150 kB keyframe every 120 frames) beside sealing the same frame
// bytes with ChaCha20-Poly1305 alone, measured alternately in the same run:
//   BM_RecordFrameVsSealAlone: Annex-B splitting, queueing, moof and mdat
//     building, sealing and appending one Fragment record per second of
//     video (with its flush; the file lives in /dev/shm when there is one,
//     and one writer records 64 s of video as a live recording would),
//     against crypto_aead_chacha20poly1305_ietf_encrypt of each frame.
// Reports "ours_us" and "seal_us" per frame and "ratio" = seal / ours
// (1.0 = recording costs no more than the seal).
//   BM_ListRecordingsVsTheirMetadataAlone: the library's listing of 200
//     closed recordings (which also opens each container's header, so that
//     one that cannot be read is never listed as playable) against reading
//     their 200 sealed metadata files alone, the least a listing reads.
//     Reports "list_us" and "meta_us" per listing and "ratio" = meta / list.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tr/record/mp4.hpp"
#include "tr/record/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tr::base::Bytes;
using namespace tr::record;

constexpr std::size_t kFrames = 120;  // two seconds of video per batch
constexpr std::uint64_t kFrameUs = 16'667;

Bytes annexb_unit(std::initializer_list<std::uint8_t> head, std::size_t size, std::uint8_t fill) {
  Bytes u = {0, 0, 0, 1};
  u.insert(u.end(), head);
  u.resize(4 + size, fill);
  return u;
}

const std::vector<Bytes>& frames() {
  static const std::vector<Bytes> out = [] {
    std::vector<Bytes> v;
    for (std::size_t i = 0; i < kFrames; ++i) {
      Bytes au = annexb_unit({0x09, 0x10}, 2, 0);
      if (i == 0) {
        Bytes sps = annexb_unit({0x67, 0x64, 0x00, 0x2a, 0xac}, 12, 0x11);
        Bytes pps = annexb_unit({0x68, 0xeb}, 6, 0x22);
        au.insert(au.end(), sps.begin(), sps.end());
        au.insert(au.end(), pps.begin(), pps.end());
      }
      Bytes slice = i == 0 ? annexb_unit({0x65, 0x88}, 150'000, 0x5a) : annexb_unit({0x41, 0x9a}, 16'700, 0x33);
      au.insert(au.end(), slice.begin(), slice.end());
      v.push_back(std::move(au));
    }
    return v;
  }();
  return out;
}

std::filesystem::path bench_folder() {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/tr-record-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

SecretKey bench_key() {
  std::array<std::uint8_t, 32> b{};
  b.fill(0x42);
  return SecretKey(b);
}

std::unique_ptr<RecordingWriter> new_writer(const std::filesystem::path& folder, std::uint64_t n) {
  RecordingId id{};
  tr::base::store_le(id.data(), n);
  auto path = folder / (recording_id_text(id) + ".trrec");
  auto c = create_recording_file(path, bench_key(), id, tr::base::Json::object());
  if (!c.ok()) std::abort();
  return std::make_unique<RecordingWriter>(std::move(*c), path, tr::base::Json::object(),
                                           WriterConfig{1920, 1080, RecordingCodec::H264, false, 312, 2, 1000});
}

// The live recorder's video path for one access unit.
void record_frame(RecordingWriter& w, const Bytes& data, std::uint64_t v) {
  AccessUnit au = split_access_unit(RecordingCodec::H264, data);
  if (au.sps && au.pps && !apply_parameter_sets(w, {*au.sps, *au.pps, au.vps, RecordingCodec::H264}).ok()) std::abort();
  if (!w.pending_video.empty() && (au.keyframe || v - w.fragment_start >= 1'000'000)) {
    if (!write_fragment(w, true, v).ok()) std::abort();
    w.fragment_start = v;
  } else if (w.pending_video.empty()) {
    w.fragment_start = v;
  }
  w.pending_video.push_back({std::move(au.sample), v, 0, au.keyframe});
}

void BM_RecordFrameVsSealAlone(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  constexpr std::uint64_t kBatchesPerFile = 32;  // 64 s of video per file, then a new one
  const auto& input = frames();
  const std::filesystem::path folder = bench_folder();
  const SecretKey key = bench_key();
  std::array<std::uint8_t, 12> nonce{};
  Bytes sealed(200'000);
  Clock::duration ours{}, seal{};
  std::size_t done = 0;
  std::uint64_t batch = 0, file = 0, frame = 0;
  std::unique_ptr<RecordingWriter> w;
  for (auto _ : state) {
    if (batch++ % kBatchesPerFile == 0) {
      if (w) w->finished = true;
      w.reset();
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      w = new_writer(folder, ++file);
      frame = 0;
    }
    const auto t0 = Clock::now();
    for (const Bytes& f : input) {
      unsigned long long len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, f.data(), f.size(), nullptr, 0, nullptr,
                                                nonce.data(), key.data());
      benchmark::DoNotOptimize(sealed.data());
    }
    const auto t1 = Clock::now();
    for (const Bytes& f : input) record_frame(*w, f, frame++ * kFrameUs);
    const auto t2 = Clock::now();
    seal += t1 - t0;
    ours += t2 - t1;
    done += input.size();
  }
  if (w) w->finished = true;
  w.reset();
  std::filesystem::remove_all(folder);
  const double n = static_cast<double>(done);
  state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
  state.counters["seal_us"] = std::chrono::duration<double, std::micro>(seal).count() / n;
  if (ours.count() > 0) state.counters["ratio"] = static_cast<double>(seal.count()) / static_cast<double>(ours.count());
}
BENCHMARK(BM_RecordFrameVsSealAlone)->Unit(benchmark::kMillisecond);

void BM_ListRecordingsVsTheirMetadataAlone(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  constexpr std::uint64_t kRecordings = 200;
  const std::filesystem::path folder = bench_folder();
  const RecordingStore store{folder, bench_key()};
  std::vector<std::string> ids;
  for (std::uint64_t n = 1; n <= kRecordings; ++n) {
    RecordingId id{};
    tr::base::store_le(id.data(), n);
    ids.push_back(recording_id_text(id));
    if (!create_recording_file(folder / (ids.back() + ".trrec"), store.master_key, id, tr::base::Json::object()).ok())
      std::abort();
    auto meta = recording_meta_from_container(store, ids.back());
    if (!meta.ok()) std::abort();
    meta->finished = true;
    if (!write_recording_meta(store, *meta).ok()) std::abort();
  }
  Clock::duration listing{}, metas{};
  std::size_t done = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& id : ids) {
      auto meta = read_recording_meta(store, id);
      if (!meta.ok()) std::abort();
      benchmark::DoNotOptimize(meta->started_at);
    }
    const auto t1 = Clock::now();
    auto list = list_recordings(store);
    if (!list.ok() || list->size() != kRecordings || (*list)[0].unreadable) std::abort();
    const auto t2 = Clock::now();
    metas += t1 - t0;
    listing += t2 - t1;
    ++done;
  }
  std::filesystem::remove_all(folder);
  const double n = static_cast<double>(done);
  state.counters["list_us"] = std::chrono::duration<double, std::micro>(listing).count() / n;
  state.counters["meta_us"] = std::chrono::duration<double, std::micro>(metas).count() / n;
  if (listing.count() > 0)
    state.counters["ratio"] = static_cast<double>(metas.count()) / static_cast<double>(listing.count());
}
BENCHMARK(BM_ListRecordingsVsTheirMetadataAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
