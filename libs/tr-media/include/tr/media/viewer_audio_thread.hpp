#pragma once
// The viewer's audio thread "tr-audio-view", one per viewed session: every
// 20 ms it pulls the sound due from the session's AudioReceiver (fed with
// the lane-1 and lane-3 datagrams that arrive in between), plays it when the
// session has a speaker, measures the end-to-end delay from the test tone's
// clicks, hands received frames to the recording, reports its loss to the
// host on lane 5 about every 250 ms, and publishes the session's audio
// figures.
//
// start_viewer_audio makes one worker; the session keeps it and swaps the
// recording tap of its LockedSink on later attaches. Lock order: the
// session's own locks, then the LockedSink; the thread takes only the
// LockedSink and the figures' lock, each alone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tr/audio/audio_state.hpp"
#include "tr/audio/device.hpp"
#include "tr/audio/playout.hpp"
#include "tr/audio/receiver.hpp"
#include "tr/audio/seal.hpp"
#include "tr/base/result.hpp"
#include "tr/link/media_link.hpp"
#include "tr/media/session_shared.hpp"
#include "tr/media/viewer_audio.hpp"

namespace tr::media {

inline constexpr std::string_view kViewerAudioThreadName = "tr-audio-view";
inline constexpr std::uint64_t kAudioTickUs = 20000;
inline constexpr std::uint64_t kAudioReportEveryUs = 250000;
inline constexpr std::uint64_t kAudioMaxWaitUs = 2000;
// The host's sound counts as stopped after this long without a datagram.
inline constexpr std::uint64_t kNoHostSoundUs = 1'000'000;

// The receiver settings of a viewed session's audio (20 ms frames).
audio::JitterParams viewer_jitter_params();

// The tap of a viewed session: asks the process's session hook whether the
// session is recorded and hands it the packets (no hook: not recorded).
std::shared_ptr<RecordingTap> session_recording_tap(std::string session_id);

// The session's audio figures, written every tick.
struct ViewerAudioStats {
  std::optional<double> latency_p50_ms;
  std::optional<double> latency_p95_ms;
  std::uint64_t latency_samples = 0;
  double concealed_pct = 0.0;
  std::uint64_t received = 0;  // datagrams the receiver took
  double repaired_pct = 0.0;
  std::uint64_t bad_datagrams = 0;
  std::uint64_t concealment_runs = 0;
  std::uint64_t total_frames = 0;
  std::uint32_t max_concealment_run = 1;
  std::uint64_t refused = 0;  // datagrams refused before the receiver
  // Frames the speaker was given; 0 without a speaker.
  std::uint64_t played_frames = 0;
  bool operator==(const ViewerAudioStats&) const = default;
};

// Median and 95th percentile (ms) of latency samples (µs): the samples at
// round((n-1)/2) and round((n-1)*0.95) of a sorted copy.
std::pair<std::optional<double>, std::optional<double>> latency_percentiles(std::vector<std::uint64_t> samples_us);

// Whether a received datagram goes to the receiver: at least 3 bytes, the
// audio magic, and lane 1 or 3.
bool accept_audio_datagram(base::ByteView datagram);

// Widens a 32-bit microsecond time to the 64-bit value nearest `near`.
std::uint64_t widen_time32(std::uint32_t t, std::uint64_t near);

// A running viewer audio thread. Destroying it raises the stop flag and
// joins the thread.
struct ViewerAudioWorker {
  ViewerAudioWorker() = default;
  ViewerAudioWorker(ViewerAudioWorker&&) noexcept = default;
  ViewerAudioWorker& operator=(ViewerAudioWorker&&) noexcept = default;
  ~ViewerAudioWorker();
  void stop();

  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<Locked<ViewerAudioStats>> stats;
  std::shared_ptr<LockedSink> sink;
  std::thread thread;
};

struct ViewerAudioStart {
  link::LinkHandle link;
  std::shared_ptr<RecordingTap> tap;  // may be empty
  // The session's own sink, when it keeps one to swap taps later; else one
  // is made around `tap`.
  std::shared_ptr<LockedSink> sink;
  // Play the sound on this layer's default output; empty: no speaker.
  std::shared_ptr<audio::AudioDeviceLayer> speaker;
  // What the speaker plays is scaled by this gain (mute and volume); empty:
  // played as received.
  std::shared_ptr<audio::PlaybackGain> gain;
  // Told whenever whether the host's sound is heard changes (the speaker's
  // sound server went away or came back, the host's sound stopped or came
  // back); empty: told no one.
  std::function<void(audio::HostSound)> report_sound;
  std::uint32_t report_index = 0;
  std::function<std::uint64_t()> now;  // monotonic µs when empty
};

// Makes the receiver from the link's audio keys and starts "tr-audio-view".
// Fails with "the link has no audio keys", an audio error's text, or the
// thread error's text.
base::Result<ViewerAudioWorker, std::string> start_viewer_audio(ViewerAudioStart start);

// The session's playback gain by session id (the audio controls' record).
using PlaybackGainFor = std::function<std::shared_ptr<audio::PlaybackGain>(const std::string& session_id)>;
// Where a session's audio thread tells whether its host sound is heard.
using SoundReportFor = std::function<std::function<void(audio::HostSound)>(const std::string& session_id)>;

// The starter the application registers: the first attach of a viewed
// session starts its audio thread, playing on `speaker` when given, at the
// gain `gain_for` hands out for the session.
class ThreadViewerAudioStarter final : public ViewerAudioStarter {
 public:
  explicit ThreadViewerAudioStarter(std::shared_ptr<audio::AudioDeviceLayer> speaker = nullptr,
                                    PlaybackGainFor gain_for = {}, SoundReportFor sound_for = {})
      : speaker_(std::move(speaker)), gain_for_(std::move(gain_for)), sound_for_(std::move(sound_for)) {}
  base::Result<AudioWorker, std::string> start_viewer_audio(const std::string& session_id, link::LinkHandle link,
                                                            std::shared_ptr<LockedSink> sink) override;

 private:
  std::shared_ptr<audio::AudioDeviceLayer> speaker_;
  PlaybackGainFor gain_for_;
  SoundReportFor sound_for_;
};

}  // namespace tr::media
