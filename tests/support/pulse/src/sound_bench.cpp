/*
 * Runs two separate PulseAudio daemons, host and viewer, plays a test tone into the host's one and
 * records what both of them sound like. SoundBench::start() brings up the daemons, and play() then
 * opens a monitor on each and a TonePlayer thread that feeds the host's output. Captured frames
 * are read just inside listen(), so nothing reaches the two Heard records unless a caller runs
 * listen() or wait_for_tone(). The Heard queries and delay_ms() then work on those records, which
 * play() does not clear.
 */
#include "tr/testsupport/sound_bench.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "tr/audio/tone.hpp"
#include "tr/base/clock.hpp"

namespace tr::testsupport {

// Sums in double so that long inputs don't lose small squares to float rounding. Empty input gives
// 0.0 instead of a division by zero.
double rms(const std::vector<float>& samples) {
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The thread keeps a reference to the queue, so the queue must outlive the thread.
TonePlayer::TonePlayer(audio::PlayoutQueue& queue)
    : thread_([this, &queue] {
        audio::ToneState tone;
        audio::AudioFrame frame;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
          audio::fill_test_tone(frame, tone, audio::kFrameSize, 0);
          audio::playout_push(queue, frame.samples);
          // The deadline moves by a fixed 20 ms from the last deadline, not from now, so lateness
          // does not add up: after a late wake-up the next sleeps are shorter until the pace is
          // regained.
          next += std::chrono::milliseconds(20);
          std::this_thread::sleep_until(next);
        }
      }) {}

void TonePlayer::stop() {
  // The loop looks at the flag once per round, so the join may wait for the current sleep to end.
  // A second call finds nothing to join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

namespace {
// The floor keeps log10 away from zero: 0.1 gives -20 dB, and pure silence gives 20 * log10(1e-10)
// = -200 dB, the value the queries below return for an empty span.
double db_of(double r) { return 20.0 * std::log10(std::max(r, 1e-10)); }
}  // namespace

void Heard::take(const audio::AudioFrame& f, std::uint64_t now_us) {
  // Levels are stamped with the time of receipt, clicks with the frame's own pts plus the marker's
  // offset in it. At 48000 samples a second, marker 480 would add 10,000 us.
  levels.emplace_back(now_us, rms(f.samples));
  for (std::size_t m : audio::find_tone_markers(f.samples))
    clicks.push_back(f.pts_us + m * 1'000'000 / audio::kSampleRate);
}

double Heard::level_db(std::uint64_t from, std::uint64_t to) const {
  std::vector<double> db;
  for (const auto& [t, r] : levels)
    if (t >= from && t < to) db.push_back(db_of(r));
  if (db.empty()) return -200.0;
  // The median, so a few odd frames do not move the result. With an even count it is the upper of
  // the middle two: of four values, the third smallest.
  std::nth_element(db.begin(), db.begin() + static_cast<std::ptrdiff_t>(db.size() / 2), db.end());
  return db[db.size() / 2];
}

double Heard::loudest_db(std::uint64_t from, std::uint64_t to) const {
  double top = -200.0;
  for (const auto& [t, r] : levels)
    if (t >= from && t < to) top = std::max(top, db_of(r));
  return top;
}

std::size_t Heard::dips(std::uint64_t from, std::uint64_t to, double level, double below_db) const {
  return static_cast<std::size_t>(std::count_if(levels.begin(), levels.end(), [&](const auto& l) {
    // With level -15 and below_db 6, frames under -21 dB count.
    return l.first >= from && l.first < to && db_of(l.second) < level - below_db;
  }));
}

std::size_t Heard::frames(std::uint64_t from, std::uint64_t to) const {
  return static_cast<std::size_t>(
      std::count_if(levels.begin(), levels.end(), [&](const auto& l) { return l.first >= from && l.first < to; }));
}

std::unique_ptr<SoundBench> SoundBench::start(std::string* why) {
  PulseDaemon::Options options;
  options.set_env = false;
  options.sine_hz = std::nullopt;  // no microphone: the bench plays its own tone
  std::unique_ptr<SoundBench> bench(new SoundBench());
  bench->host_pa_ = PulseDaemon::start(options, why);
  if (!bench->host_pa_) return nullptr;
  bench->viewer_pa_ = PulseDaemon::start(options, why);
  if (!bench->viewer_pa_) return nullptr;
  // Each layer is given its daemon's address directly, as the daemons were started with set_env
  // off.
  bench->host_layer_ = audio::make_linux_audio_device_layer(bench->host_pa_->server());
  bench->viewer_layer_ = audio::make_linux_audio_device_layer(bench->viewer_pa_->server());
  return bench;
}

SoundBench::~SoundBench() {
  stop_tone();
  host_monitor_.reset();
  viewer_monitor_.reset();
}

bool SoundBench::play(std::string* why) {
  // Again after a daemon came back: the streams of before are gone with it.
  player_.reset();
  // Goes after the player, whose thread pushes into this output's queue.
  tone_out_.reset();
  host_monitor_.reset();
  viewer_monitor_.reset();
  auto host_monitor = audio::system_audio_start(*host_layer_);
  auto viewer_monitor = audio::system_audio_start(*viewer_layer_);
  auto tone_out = audio::audio_output_open(*host_layer_);
  // A null entry stands for a stream that opened. The first real error is reported, and the
  // members stay empty because they are filled further down.
  for (const auto* failed :
       {host_monitor ? nullptr : &host_monitor.error(), viewer_monitor ? nullptr : &viewer_monitor.error(),
        tone_out ? nullptr : &tone_out.error()}) {
    if (!failed) continue;
    if (why) *why = failed->message();
    return false;
  }
  host_monitor_ = std::move(*host_monitor);
  viewer_monitor_ = std::move(*viewer_monitor);
  tone_out_ = std::move(*tone_out);
  player_ = std::make_unique<TonePlayer>(*tone_out_->queue);
  return true;
}

void SoundBench::stop_tone() {
  if (player_) player_->stop();
}

std::uint64_t SoundBench::listen(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    bool any = false;
    // Empties the whole backlog before looking at the clock again, host first, then viewer.
    while (host_monitor_) {
      auto f = host_monitor_->frames().try_recv();
      if (!f) break;
      at_host_.take(*f, base::uptime_us());
      any = true;
    }
    while (viewer_monitor_) {
      auto f = viewer_monitor_->frames().try_recv();
      if (!f) break;
      at_viewer_.take(*f, base::uptime_us());
      any = true;
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The same clock that stamps the levels, so the result can serve as a from or to bound in the
  // Heard queries.
  return base::uptime_us();
}

// The level above which a frame counts as the tone (whose rms is about 0.18).
constexpr double kToneRms = 0.05;

bool SoundBench::wait_for_tone(std::chrono::milliseconds limit) {
  constexpr std::size_t kSteadyFrames = 25;
  const auto steady = [](const Heard& heard) {
    if (heard.levels.size() < kSteadyFrames) return false;
    // Just the latest 25 frames matter, so silence before the tone does not count against it.
    return std::all_of(heard.levels.end() - kSteadyFrames, heard.levels.end(),
                       [](const auto& l) { return l.second > kToneRms; });
  };
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    listen(std::chrono::milliseconds(20));
    if (steady(at_host_) && steady(at_viewer_)) return true;
  }
  return false;
}

std::pair<double, std::size_t> SoundBench::delay_ms() const {
  std::vector<std::uint64_t> delays;
  for (std::uint64_t v : at_viewer_.clicks) {
    // Finds the last host click at or before v, which needs the host clicks in ascending order.
    // Host clicks at 1,000,000 and 2,000,000 us and a viewer click at 1,080,000 give 80,000 us, or
    // 80 ms. A viewer click before the first host click is left out.
    auto it = std::upper_bound(at_host_.clicks.begin(), at_host_.clicks.end(), v);
    if (it != at_host_.clicks.begin()) delays.push_back(v - *std::prev(it));
  }
  // -1 with a count of 0 means no pair was found; otherwise the second value tells how many pairs
  // the median rests on.
  if (delays.empty()) return {-1.0, 0};
  std::sort(delays.begin(), delays.end());
  return {static_cast<double>(delays[delays.size() / 2]) / 1000.0, delays.size()};
}

}  // namespace tr::testsupport
