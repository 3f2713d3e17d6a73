#pragma once
// The seam between a viewed session and its audio thread "tr-audio-view".
// The engine keeps one audio slot per remote session; the first attach of a
// window starts the thread through the registered ViewerAudioStarter, every
// later attach only swaps the recording tap the thread feeds.
//
// Lock order: the engine's session table, then the session's audio slot,
// then the LockedSink's mutex. The audio thread takes only the LockedSink's
// mutex, so a swap never waits longer than one tap call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/link/media_link.hpp"
#include "tr/media/session_shared.hpp"

namespace tr::media {

// How an audio thread feeds the recording: whether the session is being
// recorded (no answer when nobody can tell), and one audio packet.
class RecordingTap {
 public:
  virtual ~RecordingTap() = default;
  virtual std::optional<bool> recording_active() = 0;
  // `time_us` on the uptime clock; `samples` at 48 kHz.
  virtual void record_audio_packet(std::uint64_t time_us, std::uint32_t samples, base::ByteView packet) = 0;
};

// The tap the audio thread holds: a mutex over the current inner tap, which
// attach swaps. With no inner tap it answers nothing and records nothing.
class LockedSink final : public RecordingTap {
 public:
  explicit LockedSink(std::shared_ptr<RecordingTap> inner = nullptr) : inner_(std::move(inner)) {}
  std::optional<bool> recording_active() override {
    std::lock_guard lock(mutex_);
    return inner_ ? inner_->recording_active() : std::nullopt;
  }
  void record_audio_packet(std::uint64_t time_us, std::uint32_t samples, base::ByteView packet) override {
    std::lock_guard lock(mutex_);
    if (inner_) inner_->record_audio_packet(time_us, samples, packet);
  }
  // Puts `next` in and returns the tap it replaces (released by the caller,
  // outside every lock).
  std::shared_ptr<RecordingTap> swap(std::shared_ptr<RecordingTap> next) {
    std::lock_guard lock(mutex_);
    return std::exchange(inner_, std::move(next));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<RecordingTap> inner_;
};

// A running viewer audio thread as its session keeps it. `stats` is the
// record the thread fills, opaque here.
struct AudioWorker {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<void> stats;
  std::thread thread;
  std::shared_ptr<LockedSink> sink;
};

// The session's audio slot: empty, or its one worker.
using AudioSlot = Locked<std::optional<AudioWorker>>;

// Raises the worker's stop flag and joins its thread; the slot is left empty.
// Call it with no lock held that the thread may take.
void stop_audio_worker(AudioSlot& slot);

// Implemented by the audio component and registered by the application.
class ViewerAudioStarter {
 public:
  virtual ~ViewerAudioStarter() = default;
  // Starts "tr-audio-view" for a viewed session on `link`, feeding `sink`.
  // Errors are the texts written after "tovak-remote: session audio not
  // recorded: " ("the link has no audio keys", an audio error, the system's
  // thread error).
  virtual base::Result<AudioWorker, std::string> start_viewer_audio(const std::string& session_id,
                                                                    link::LinkHandle link,
                                                                    std::shared_ptr<LockedSink> sink) = 0;
};

inline constexpr std::string_view kAudioNotRecordedPrefix = "tovak-remote: session audio not recorded: ";

}  // namespace tr::media
