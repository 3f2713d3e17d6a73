#pragma once
// Sound between two computers on one machine, for end-to-end tests: a
// private PulseAudio daemon for the host and one for the viewer, the test
// tone (with its marker clicks every 500 ms) played into the host's sink,
// and both sinks' monitors heard throughout, so a test can compare what the
// viewer's speaker played with what the host's played: levels per span of
// time and the delay between their clicks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tr/audio/capture.hpp"
#include "tr/audio/device.hpp"
#include "tr/audio/frame.hpp"
#include "tr/audio/playout.hpp"
#include "tr/testsupport/pulse_daemon.hpp"

namespace tr::testsupport {

double rms(const std::vector<float>& samples);

// Plays the test tone into a playout queue at a viewer's cadence, one 20 ms
// frame every 20 ms, until stopped or destroyed.
class TonePlayer {
 public:
  explicit TonePlayer(audio::PlayoutQueue& queue);
  ~TonePlayer() { stop(); }
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  void stop();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What one monitor carried: each frame's level at the time it was read, and
// the tone's clicks at the times they were captured (on the uptime clock).
// Levels go by the time of reading, so that a span of listening judges what
// was read during it even when a loaded machine delivers the sound late.
struct Heard {
  std::vector<std::pair<std::uint64_t, double>> levels;  // (read at, rms) per frame
  std::vector<std::uint64_t> clicks;

  void take(const audio::AudioFrame& f, std::uint64_t now_us);
  // The median frame level in dBFS of the frames in [from, to): a busy
  // machine's odd late frame (a gap on either sink) does not move it.
  double level_db(std::uint64_t from, std::uint64_t to) const;
  // The loudest frame in [from, to), in dBFS.
  double loudest_db(std::uint64_t from, std::uint64_t to) const;
  // Frames in [from, to) more than `below_db` under `level_db`: the tone
  // broken by silence.
  std::size_t dips(std::uint64_t from, std::uint64_t to, double level_db, double below_db) const;
  std::size_t frames(std::uint64_t from, std::uint64_t to) const;
};

class SoundBench {
 public:
  // Both daemons, or nothing (`why` says what failed).
  static std::unique_ptr<SoundBench> start(std::string* why);
  ~SoundBench();

  PulseDaemon& host_daemon() { return *host_pa_; }
  PulseDaemon& viewer_daemon() { return *viewer_pa_; }
  const std::shared_ptr<audio::AudioDeviceLayer>& host_layer() const { return host_layer_; }
  const std::shared_ptr<audio::AudioDeviceLayer>& viewer_layer() const { return viewer_layer_; }

  // Starts listening to both monitors and the tone into the host's sink
  // (anew when called again); false with `why` when a stream cannot be
  // opened.
  bool play(std::string* why);
  void stop_tone();
  // Listens until both sinks have carried the tone for half a second without
  // a break (a loaded machine may take its time to start the streams);
  // false when that did not happen within `limit`.
  bool wait_for_tone(std::chrono::milliseconds limit);
  // Listens for `span` and returns the uptime at its end.
  std::uint64_t listen(std::chrono::milliseconds span);

  const Heard& at_host() const { return at_host_; }
  const Heard& at_viewer() const { return at_viewer_; }

  // End to end: each click on the viewer's sink against the host's click
  // before it; the median in ms and how many clicks paired up.
  std::pair<double, std::size_t> delay_ms() const;

 private:
  SoundBench() = default;
  std::unique_ptr<PulseDaemon> host_pa_;
  std::unique_ptr<PulseDaemon> viewer_pa_;
  std::shared_ptr<audio::AudioDeviceLayer> host_layer_;
  std::shared_ptr<audio::AudioDeviceLayer> viewer_layer_;
  std::unique_ptr<audio::AudioSource> host_monitor_;
  std::unique_ptr<audio::AudioSource> viewer_monitor_;
  std::optional<audio::AudioOutput> tone_out_;
  std::unique_ptr<TonePlayer> player_;
  Heard at_host_;
  Heard at_viewer_;
};

}  // namespace tr::testsupport
