// The headless statistics run: a loopback session of this computer with
// itself, on the synthetic test pattern by default, and what it delivered.
//
//   tovak-remote --loopback-stats [--seconds N] [--screen] [--sealed]
//
// --screen captures the X display named by DISPLAY instead of the pattern;
// --sealed seals every datagram of the session.

#include "loopback_stats.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/media/loopback_session.hpp"

namespace {

using tr::media::ReceivedFrame;
using tr::session::SessionPhase;

constexpr int kDefaultSeconds = 5;
// Upper bound of --seconds, one hour. It also bounds the latency list, which grows by one entry
// per frame: at 60 fps about 216,000 entries of 8 bytes, under 2 MB.
constexpr int kMaxSeconds = 3600;
constexpr std::uint32_t kBalancedBitrate = 15'000'000;

// Counts what reaches the window's place: frames, bytes and the time from
// capture to delivery of each.
class CountingSink final : public tr::media::VideoSink {
 public:
  // Locked because frames may arrive while run_loopback_stats reads the totals from its own
  // thread.
  void take(const ReceivedFrame& f) override {
    std::lock_guard lock(mutex_);
    ++frames_;
    if (f.keyframe) ++keyframes_;
    bytes_ += f.bytes.size();
    // Saturating, so an arrival stamped before its capture counts as 0 instead of wrapping round
    // to a huge unsigned value that would spoil the maximum.
    latencies_us_.push_back(tr::base::saturating_sub(f.arrival_time_us, f.frame_time_us));
  }

  struct Totals {
    std::uint64_t frames = 0;
    std::uint64_t keyframes = 0;
    std::uint64_t bytes = 0;
    std::vector<std::uint64_t> latencies_us;
  };
  // Returns a copy made under the lock, so the caller can sort the latencies without holding up
  // take().
  Totals totals() {
    std::lock_guard lock(mutex_);
    return {frames_, keyframes_, bytes_, latencies_us_};
  }

 private:
  std::mutex mutex_;
  std::uint64_t frames_ = 0;
  std::uint64_t keyframes_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<std::uint64_t> latencies_us_;
};

// Prints the session's once-a-second figures and its phase changes.
class PrintingEvents final : public tr::session::EngineEvents {
 public:
  void session_state(const tr::session::SessionStateEvent& e) override {
    std::lock_guard lock(mutex_);
    // A repeat of the last phase is dropped whole, its reason included; only a change prints a
    // line.
    if (last_phase_ && *last_phase_ == e.phase) return;
    last_phase_ = e.phase;
    // The temporary std::string gives printf a terminated text and lives until the call has
    // returned.
    std::printf("phase: %s%s%s\n", std::string(tr::session::to_string(e.phase)).c_str(), e.reason ? " - " : "",
                e.reason ? e.reason->c_str() : "");
    // Output to a pipe or file is buffered in blocks; the flush makes each line appear as it
    // happens.
    std::fflush(stdout);
    // Keeps the latest reason given. A later phase without one does not clear it, so the summary
    // can still report it after the stop.
    if (e.reason) reason_ = e.reason;
  }
  void session_stats(const tr::session::SessionStatsEvent& e) override {
    std::lock_guard lock(mutex_);
    // Four reports a second; one line a second is enough to read.
    if (++stats_count_ % 4 != 0) return;
    // The dash stays when the report carries no pipeline time.
    char pipeline[32] = "-";
    if (e.pipeline_ms) std::snprintf(pipeline, sizeof pipeline, "%.2f ms", *e.pipeline_ms);
    std::printf("  %5.1f fps  %8.0f kbit/s  loss %.1f %%  pipeline %s  probe rtt %.3f ms\n", e.fps, e.bitrate_kbps,
                e.loss_pct, pipeline, e.rtt_ms);
    std::fflush(stdout);
  }
  void devices_changed(const std::vector<tr::session::DeviceEntry>&) override {}
  void session_paths(const tr::session::SessionPathsEvent&) override {}

  std::optional<std::string> reason() {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  std::mutex mutex_;
  std::optional<SessionPhase> last_phase_;
  std::optional<std::string> reason_;
  std::uint64_t stats_count_ = 0;
};

void usage() { std::fprintf(stderr, "usage: tovak-remote --loopback-stats [--seconds N] [--screen] [--sealed]\n"); }

}  // namespace

namespace tr::app {

int run_loopback_stats(int argc, char** argv) {
  int seconds = kDefaultSeconds;
  bool screen = false;
  bool sealed = false;
  // Starts at 0 because argv holds options only, with no program name in front.
  for (int i = 0; i < argc; ++i) {
    // A --seconds at the very end has no value to read; it fails this test, matches no other
    // option and ends in the usage text with status 2.
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      // An empty value leaves end at the start, and "5s" leaves it on the "s"; both are refused. A
      // number too large for long is clamped by strtol to LONG_MAX and so fails the upper bound.
      if (end == argv[i] || *end != '\0' || v < 1 || v > kMaxSeconds) {
        std::fprintf(stderr, "tovak-remote: --seconds takes a whole number from 1 to %d\n", kMaxSeconds);
        return 2;
      }
      seconds = static_cast<int>(v);
    } else if (std::strcmp(argv[i], "--screen") == 0) {
      screen = true;
    } else if (std::strcmp(argv[i], "--sealed") == 0) {
      sealed = true;
    } else {
      usage();
      return 2;
    }
  }

  std::printf("Tovak Remote loopback statistics: a session of this computer with itself\n");
  std::printf("source: %s, 1920x1080 at 60 fps; H.264 encoder: libx264 (software); %s UDP datagrams on 127.0.0.1\n",
              screen ? "X display" : "synthetic test pattern", sealed ? "sealed" : "plain");
  std::printf("running for %d s...\n", seconds);
  std::fflush(stdout);

  // Both objects are shared with the session and also held here, so their figures can still be
  // read after it has stopped.
  auto events = std::make_shared<PrintingEvents>();
  auto sink = std::make_shared<CountingSink>();
  tr::media::LoopbackSessionStart start;
  start.session_id = "s-headless";
  start.target_bitrate = kBalancedBitrate;
  start.sealed = sealed;
  start.open_source = tr::media::default_capture_opener(screen ? tr::capture::CaptureKind::Screen
                                                               : tr::capture::CaptureKind::Synthetic);
  start.make_encoder = tr::media::default_encoder_maker();
  start.events = events;
  auto running = tr::media::start_loopback_session(std::move(start));
  // Nothing runs yet when the start fails, so there is nothing to stop. Status 1 stands for a
  // failed run, 2 for bad arguments.
  if (!running) {
    std::fprintf(stderr, "tovak-remote: %s\n", running.error().c_str());
    return 1;
  }
  {
    // The session is already running, so the sink is put in place under the mutex that guards it.
    std::lock_guard lock(running->shared->sink_mutex);
    running->shared->sink = sink;
  }
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + std::chrono::seconds(seconds);
  // Looks every 50 ms whether the time is up or the session has reached Ended, so a session that
  // ends by itself does not hold the program for the rest of the run.
  while (std::chrono::steady_clock::now() < until &&
         running->shared->state.load() != static_cast<std::uint8_t>(SessionPhase::Ended))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Measured before the stop, so the time the stop takes does not lower the rates. It is the real
  // duration: a run of 5 s that ended after 2 s is divided by 2.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  tr::media::stop_loopback_session(*running);

  auto totals = sink->totals();
  std::printf("\nsummary over %.1f s:\n", elapsed);
  std::printf("  frames delivered: %llu (%llu keyframes), %.1f fps\n", static_cast<unsigned long long>(totals.frames),
              static_cast<unsigned long long>(totals.keyframes), totals.frames / elapsed);
  // Bytes to kilobits, then per second: 9,375,000 bytes over 5 s are 75,000 kbit, which prints as
  // 15000 kbit/s.
  std::printf("  bit rate delivered: %.0f kbit/s\n", static_cast<double>(totals.bytes) * 8 / 1000 / elapsed);
  if (!totals.latencies_us.empty()) {
    auto& l = totals.latencies_us;
    std::sort(l.begin(), l.end());
    // Reads positions in the sorted list: with 300 frames the median is entry 150 and the 95th
    // percentile entry 285, counted from 0. Both indexes stay below the size for any list that is
    // not empty, even one of a single frame. The division turns microseconds into milliseconds.
    std::printf("  capture-to-delivery latency: median %.2f ms, 95th percentile %.2f ms, max %.2f ms\n",
                l[l.size() / 2] / 1000.0, l[l.size() * 95 / 100] / 1000.0, l.back() / 1000.0);
  } else {
    std::printf("  capture-to-delivery latency: no frame delivered\n");
  }
  // Any reason recorded makes the run a failure, even when frames were delivered.
  if (auto reason = events->reason()) {
    std::printf("  the session ended early: %s\n", reason->c_str());
    return 1;
  }
  // A run that ended without a reason still fails if no frame arrived, so a script can rely on the
  // status alone.
  return totals.frames > 0 ? 0 : 1;
}

}  // namespace tr::app
