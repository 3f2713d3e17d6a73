#pragma once
// The captured sources: the microphone (for the level meter) and the sound
// the computer plays (for a hosted session). Both cut their sound into 20 ms
// AudioFrames through an AudioFramer and hand them over a queue of 8 frames;
// the device thread never waits for the consumer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tr/audio/device.hpp"
#include "tr/audio/error.hpp"
#include "tr/audio/frame_queue.hpp"
#include "tr/audio/framer.hpp"
#include "tr/audio/mic_input.hpp"
#include "tr/base/result.hpp"

namespace tr::audio {

// The open microphone; destroying it stops and closes the stream.
struct MicCapture {
  std::unique_ptr<AudioStream> stream;
  FrameReceiver frames;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::shared_ptr<MicLevels> levels;
};

// Writes "tr-audio: input error: <text>" to standard error.
void mic_on_error(std::string_view text);

// Opens the default input device at its default configuration and starts
// it. Fails with Device "no input device", "input config: {}",
// "input stream (microphone permission?): {}" or "input play: {}".
base::Result<MicCapture, AudioError> open_microphone(AudioDeviceLayer& layer);

// A running capture source, owned by one consumer.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual FrameReceiver& frames() = 0;
  // Stops the capture; a second call does nothing. Queued frames stay readable.
  virtual void stop() = 0;
  virtual std::string name() const = 0;
  virtual std::uint64_t dropped_frames() const = 0;
  // The capture has ended for good (its sound server went away).
  virtual bool failed() const { return false; }
};

inline constexpr std::string_view kSystemAudioSourceName = "pulseaudio-monitor";

// What the computer plays: the default sink's monitor, float32 stereo at
// 48 kHz. PulseAudio has no way to leave one process's own sound out of a
// monitor, so the program hears itself if it plays sound on the same sink.
class SystemAudioCapture final : public AudioSource {
 public:
  SystemAudioCapture(std::unique_ptr<AudioStream> stream, FrameReceiver frames,
                     std::shared_ptr<std::atomic<std::uint64_t>> dropped);
  ~SystemAudioCapture() override;
  FrameReceiver& frames() override { return frames_; }
  void stop() override;
  std::string name() const override { return std::string(kSystemAudioSourceName); }
  std::uint64_t dropped_frames() const override { return dropped_->load(std::memory_order_relaxed); }
  bool failed() const override;

 private:
  mutable std::mutex stream_mutex_;
  std::unique_ptr<AudioStream> stream_;
  FrameReceiver frames_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// The handler of each captured system-audio buffer: stamps it with the time
// of its first sample and frames it.
class SystemAudioHandler {
 public:
  SystemAudioHandler(AudioFramer framer, std::uint16_t channels, NowFn now = {});
  void on_buffer(std::span<const float> samples);
  void on_gap(std::uint64_t frames);

 private:
  std::mutex mutex_;
  AudioFramer framer_;
  std::uint16_t channels_;
  NowFn now_;
};

// Starts capturing the system's sound, stamping frames with `now` (the
// uptime clock when empty). Fails with Device "system audio: {}",
// "input stream: {}" or "start capture: {}", holding the layer's text.
base::Result<std::unique_ptr<AudioSource>, AudioError> system_audio_start(AudioDeviceLayer& layer, NowFn now = {});

}  // namespace tr::audio
