// Capture-to-delivery latency of a loopback session (synthetic pattern at
// 1920x1080, 60 fps, libx264, fragments over UDP on 127.0.0.1, reassembly,
// delivery to the video sink) beside the encode time of the same frames,
// measured in the same run: `overhead_ms` is what the session adds to
// encoding (target: at most 2 ms). EncodeAlone is the encoder on the same
// pictures with nothing around it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/capture/synthetic_source.hpp"
#include "tr/media/loopback_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Both benchmarks encode at this rate, so their encode times can be compared.
constexpr std::uint32_t kBitrate = 15'000'000;
// A minimum: every frame delivered before measuring starts is left out, which may be more than
// this.
constexpr std::size_t kWarmupFrames = 10;
// Applies to each wait separately, not to the whole run.
constexpr auto kFrameWait = std::chrono::seconds(10);

// Takes its own copy because sorting reorders it. An even count gives the upper middle value, so
// {1, 2, 3, 4} yields 3, and an empty list yields 0.
double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times each encode of the wrapped encoder, in order of the frames it makes.
class TimedEncoder final : public tr::video::VideoEncoder {
 public:
  TimedEncoder(std::unique_ptr<tr::video::VideoEncoder> inner, std::shared_ptr<std::mutex> mutex,
               std::shared_ptr<std::vector<double>> encode_ms)
      : inner_(std::move(inner)), mutex_(std::move(mutex)), encode_ms_(std::move(encode_ms)) {}

  tr::base::Result<std::optional<tr::video::EncodedFrame>, tr::video::EncoderError> encode_with(
      const tr::capture::CapturedFrame& frame, const tr::video::EncodeOptions& options) override {
    const auto t0 = Clock::now();
    auto out = inner_->encode_with(frame, options);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // An error or an empty result adds no entry. An extra entry here would shift the later ones
    // and pair frames with the wrong encode time.
    if (out && out->has_value()) {
      std::lock_guard lock(*mutex_);
      encode_ms_->push_back(ms);
    }
    return out;
  }
  bool ltr_enabled() const override { return inner_->ltr_enabled(); }
  const tr::video::EncoderInfo& info() const override { return inner_->info(); }
  tr::base::Result<void, tr::video::EncoderError> set_bitrate(std::uint32_t b) override {
    return inner_->set_bitrate(b);
  }

 private:
  std::unique_ptr<tr::video::VideoEncoder> inner_;
  // Shared with the benchmark function, which still reads the times after the encoder has been
  // moved into the session.
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::vector<double>> encode_ms_;
};

class LatencySink final : public tr::media::VideoSink {
 public:
  void take(const tr::media::ReceivedFrame& f) override {
    std::lock_guard lock(mutex);
    const std::uint64_t now = tr::base::uptime_us();
    // Microseconds become milliseconds, so 12500 gives 12.5. The difference only means something
    // if frame_time_us is on the same clock as uptime_us.
    delivered.push_back({f.frame_number, tr::base::saturating_sub(now, f.frame_time_us) / 1000.0});
    changed.notify_all();
  }
  struct Delivered {
    std::uint32_t frame_number;
    double latency_ms;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivered> delivered;
};

void LoopbackCaptureToDelivery(benchmark::State& state) {
  auto encode_mutex = std::make_shared<std::mutex>();
  auto encode_ms = std::make_shared<std::vector<double>>();
  tr::media::LoopbackSessionStart start;
  start.session_id = "s-bench";
  start.target_bitrate = kBitrate;
  start.sealed = state.range(0) != 0;
  start.open_source = tr::media::default_capture_opener(tr::capture::CaptureKind::Synthetic);
  auto make = tr::media::default_encoder_maker();
  // Wraps whatever encoder the default maker returns and passes its error on unchanged. The shared
  // pointers are captured by value, so each encoder made here appends to the same list.
  start.make_encoder =
      [make, encode_mutex,
       encode_ms](std::uint32_t rate) -> tr::base::Result<std::unique_ptr<tr::video::VideoEncoder>, std::string> {
    auto inner = make(rate);
    if (!inner) return tr::base::Err{inner.error()};
    return std::unique_ptr<tr::video::VideoEncoder>(
        std::make_unique<TimedEncoder>(std::move(*inner), encode_mutex, encode_ms));
  };
  auto running = tr::media::start_loopback_session(std::move(start));
  if (!running) {
    state.SkipWithError(running.error().c_str());
    return;
  }
  auto sink = std::make_shared<LatencySink>();
  {
    // The session is already running, so the first entry in the sink need not be frame 1. Matching
    // with encode times therefore goes by frame_number, not by position.
    std::lock_guard lock(running->shared->sink_mutex);
    running->shared->sink = sink;
  }
  auto wait_frames = [&](std::size_t n) {
    std::unique_lock lock(sink->mutex);
    // Returns the predicate's final value, so false means the timeout passed with fewer than n
    // frames. Frames that arrived before the call count too.
    return sink->changed.wait_for(lock, kFrameWait, [&] { return sink->delivered.size() >= n; });
  };
  bool ok = wait_frames(kWarmupFrames);
  std::size_t first_measured = 0;
  {
    std::lock_guard lock(sink->mutex);
    first_measured = sink->delivered.size();
  }
  // A count to wait for, not an index: with 12 frames already delivered, next is 13 and the first
  // measured entry is delivered[12].
  std::size_t next = first_measured + 1;
  for (auto _ : state) {
    if (!ok || !wait_frames(next)) {
      state.SkipWithError("no frame delivered in time");
      break;
    }
    std::lock_guard lock(sink->mutex);
    // Manual time is in seconds. The iteration reports the frame's own latency, not how long this
    // loop waited for it.
    state.SetIterationTime(sink->delivered[next - 1].latency_ms / 1000.0);
    ++next;
  }
  // Must come before the results are gathered: the loop below reads the sink's list without the
  // sink's mutex and relies on deliveries having ended.
  tr::media::stop_loopback_session(*running);

  std::vector<double> latency, encode, overhead;
  {
    std::lock_guard lock(*encode_mutex);
    // Runs to the end of the list, so frames delivered after the last iteration also enter the
    // counters.
    for (std::size_t i = first_measured; i < sink->delivered.size(); ++i) {
      const auto& d = sink->delivered[i];
      latency.push_back(d.latency_ms);
      // Frame numbers count encoded frames from 1, so they index the encode times.
      if (d.frame_number >= 1 && d.frame_number <= encode_ms->size()) {
        const double e = (*encode_ms)[d.frame_number - 1];
        encode.push_back(e);
        // Subtracted frame by frame, then the median is taken. Latencies 5, 9, 10 with encodes 4,
        // 4, 9 give overheads 1, 5, 1 and a median of 1, while subtracting the medians would give
        // 5.
        overhead.push_back(d.latency_ms - e);
      }
    }
  }
  state.counters["e2e_median_ms"] = median_ms(latency);
  state.counters["encode_median_ms"] = median_ms(encode);
  state.counters["overhead_ms"] = median_ms(overhead);
  // The encode median is 0 when no frame was matched, so the ratio is guarded against dividing by
  // it.
  state.counters["e2e_vs_encode"] = median_ms(encode) > 0 ? median_ms(latency) / median_ms(encode) : 0;
}
BENCHMARK(LoopbackCaptureToDelivery)
    ->ArgName("sealed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

// The encoder alone on pictures of the same pattern, drawn beforehand.
void EncodeAlone(benchmark::State& state) {
  tr::capture::CaptureConfig config;
  config.fps = 1'000'000;  // never waits for a due time
  tr::capture::SyntheticSource source(config);
  if (!source.start()) {
    state.SkipWithError("synthetic source did not start");
    return;
  }
  std::vector<tr::capture::CapturedFrame> pictures;
  for (int i = 0; i < 30; ++i) {
    auto f = source.next_frame(std::chrono::milliseconds(100));
    // Failed or empty results are skipped, so there may be fewer than 30 pictures.
    if (f && f->has_value()) pictures.push_back(**f);
  }
  auto encoder = tr::video::create_video_encoder(kBitrate, false);
  if (!encoder || pictures.empty()) {
    state.SkipWithError("no encoder or no pictures");
    return;
  }
  std::size_t i = 0;
  bool first = true;
  for (auto _ : state) {
    // Wraps around the list: with 30 pictures, the 31st encode uses the first one again.
    const auto& picture = pictures[i++ % pictures.size()];
    const auto t0 = Clock::now();
    auto out = (*encoder)->encode(picture, first);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    first = false;
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
  }
  source.stop();
}
BENCHMARK(EncodeAlone)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
