#pragma once
// The audio device layer: what the audio component asks of the computer's
// sound system. The default output and input devices, their default
// configurations, float32 streams with a data and an error callback, the
// system-audio source and the device lists. linux_pulse.cpp serves it from
// PulseAudio; FakeAudioDeviceLayer (fake_device.hpp) serves the tests.
//
// A stream's callbacks run on the layer's own thread. Once a stream object is
// destroyed no callback of it runs any more.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/result.hpp"

namespace tr::audio {

struct DeviceConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
};

// A stream's configuration; no buffer size means the device's default.
struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::optional<std::uint32_t> buffer_frames;
};

// The layer's own refusals of a configuration.
inline constexpr std::string_view kNoChannelsText = "channel count must be at least 1";
inline constexpr std::string_view kZeroRateText = "sample rate must be at least 1 Hz";
inline constexpr std::string_view kZeroBufferText = "buffer size must be greater than 0";
// The first refusal of `config`, if any.
std::optional<std::string> check_stream_config(const StreamConfig& config);

// Fills the whole device buffer (interleaved, the stream's channel count).
using OutputCallback = std::function<void(std::span<float>)>;
// One captured buffer (interleaved, the stream's channel count).
using InputCallback = std::function<void(std::span<const float>)>;
// Sound the capture lost before the next buffer (a hole in the stream, or
// what the server dropped while the stream was not read), in frames at the
// stream's rate. Called on the same thread as the InputCallback.
using InputGapCallback = std::function<void(std::uint64_t frames)>;
using StreamErrorCallback = std::function<void(std::string_view)>;

// A built stream. Destroying it stops the device callbacks.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual base::Result<void, std::string> play() = 0;
  // The stream has ended for good (its sound server went away): only a new
  // one plays or captures again.
  virtual bool failed() const { return false; }
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Nothing when the name cannot be read.
  virtual std::optional<std::string> name() const = 0;
  // What the sound server calls the device: unlike the name shown, never
  // shared by two devices. A layer without one names its devices uniquely.
  virtual std::string server_name() const { return name().value_or(""); }
  // Whether the device offers an output (input) stream configuration.
  virtual bool has_output() const = 0;
  virtual bool has_input() const = 0;
  virtual base::Result<DeviceConfig, std::string> default_output_config() = 0;
  virtual base::Result<DeviceConfig, std::string> default_input_config() = 0;
  virtual base::Result<std::unique_ptr<AudioStream>, std::string> build_output_stream(const StreamConfig& config,
                                                                                      OutputCallback data,
                                                                                      StreamErrorCallback error) = 0;
  virtual base::Result<std::unique_ptr<AudioStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                                     InputCallback data,
                                                                                     InputGapCallback gap,
                                                                                     StreamErrorCallback error) = 0;
};

class AudioDeviceLayer {
 public:
  virtual ~AudioDeviceLayer() = default;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  // What the computer plays, as an input device (the default sink's monitor).
  virtual base::Result<std::shared_ptr<AudioDevice>, std::string> system_audio_device() = 0;
  // Every device, in the system's order; nothing when the list cannot be read.
  virtual std::optional<std::vector<std::shared_ptr<AudioDevice>>> devices() = 0;
  // How system audio is captured, for the device list.
  virtual std::string system_capture_method() const = 0;
};

// The process's PulseAudio layer; it connects on first use (and again after
// the server went away), so making it never fails.
std::shared_ptr<AudioDeviceLayer> linux_audio_device_layer();
// A layer of its own, with its own connection: to `server` (a PULSE_SERVER
// value) when given, else where the environment says (tests use one per
// daemon).
std::shared_ptr<AudioDeviceLayer> make_linux_audio_device_layer(std::string server = {});

}  // namespace tr::audio
