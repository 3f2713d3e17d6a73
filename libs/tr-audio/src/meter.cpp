/*
 * Turns microphone level totals into meter readings and emits them as JSON at a fixed period until
 * told to stop. run_level_meter opens the mic, reports the outcome once through MeterOpened, then
 * loops: sleep, swap out the totals gathered since the last pass, convert, emit. Another thread
 * can block in wait_for until that outcome arrives.
 */
#include "tr/audio/meter.hpp"

#include <cmath>
#include <thread>

namespace tr::audio {

namespace {
// The smallest positive float: below it the rms is taken as silence.
constexpr double kRmsSilence = 7.006492321624085e-46;
constexpr float kClipLevel = 0.999f;

// Full scale 1.0 gives 0 dB and 0.5 gives about -6.02 dB; log10 of zero is minus infinity, which
// the max lifts to the floor.
float to_db(float x) { return std::max(20.0f * std::log10(x), kMeterFloorDb); }
}  // namespace

MeterLevels meter_levels(std::uint32_t frames, double sum_squares, float peak) {
  MeterLevels l;
  l.frames = frames;
  l.peak = peak;
  if (frames > 0) {
    const double r = std::sqrt(sum_squares / frames);
    l.rms = static_cast<float>(r);
    l.rms_db = r <= kRmsSilence ? kMeterFloorDb : to_db(l.rms);
  }
  l.peak_db = peak <= 0.0f ? kMeterFloorDb : to_db(peak);
  l.clipped = peak >= kClipLevel;
  return l;
}

base::Json meter_levels_json(const MeterLevels& l) {
  base::Json j = base::Json::object();
  j["rms"] = base::json_f32(l.rms);
  j["peak"] = base::json_f32(l.peak);
  j["rmsDb"] = base::json_f32(l.rms_db);
  j["peakDb"] = base::json_f32(l.peak_db);
  j["frames"] = l.frames;
  j["clipped"] = l.clipped;
  return j;
}

void MeterOpened::send(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    if (message_) return;
    message_ = std::move(error);
  }
  cv_.notify_all();
}

// An empty outer optional means the timeout passed with no outcome; an engaged outer one around an
// empty inner one means the mic opened.
std::optional<std::optional<std::string>> MeterOpened::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return message_.has_value(); });
  return message_;
}

void run_level_meter(std::shared_ptr<MeterOpened> opened, const MicOpener& open, const EmitFn& emit, MeterStopFlag stop,
                     std::chrono::milliseconds period) {
  auto mic = open();
  if (!mic) {
    opened->send(mic.error().message());
    return;
  }
  opened->send(std::nullopt);
  opened.reset();
  if (stop->load(std::memory_order_acquire)) return;
  MicLevels& levels = *mic->levels;
  for (;;) {
    // sleep_for resumes after a signal by itself.
    std::this_thread::sleep_for(period);
    while (mic->frames.try_recv()) {}
    const auto [frames, sum, peak] = levels.swap_out();
    const MeterLevels l = meter_levels(frames, sum, peak);
    if (!emit(kMeterEvent, base::dump_json(meter_levels_json(l)))) return;
    // Inside the loop a stop is noticed only after a sleep and an emit, so it can take a full
    // period and one more event.
    if (stop->load(std::memory_order_acquire)) return;
  }
}

}  // namespace tr::audio
