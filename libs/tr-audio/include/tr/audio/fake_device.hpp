#pragma once
// A scripted audio device layer for tests: devices with chosen names,
// configurations and refusals, whose streams the test drives by hand
// (feed_input calls the input callbacks, pull_output the output callback).
// An input device can be made to stall its stream build until released.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tr/audio/device.hpp"

namespace tr::audio {

class FakeAudioDevice final : public AudioDevice, public std::enable_shared_from_this<FakeAudioDevice> {
 public:
  struct Script {
    std::optional<std::string> name = "Fake device";
    bool output = true;
    bool input = true;
    base::Result<DeviceConfig, std::string> output_config = DeviceConfig{2, 48000};
    base::Result<DeviceConfig, std::string> input_config = DeviceConfig{2, 48000};
    bool refuse_fixed_buffer = false;        // a fixed buffer size is refused
    std::optional<std::string> build_error;  // every build fails with this
    std::optional<std::string> play_error;
    bool stall_input = false;  // input builds wait for release_stall()
  };

  explicit FakeAudioDevice(Script script) : script_(std::move(script)) {}

  std::optional<std::string> name() const override { return script_.name; }
  bool has_output() const override { return script_.output; }
  bool has_input() const override { return script_.input; }
  base::Result<DeviceConfig, std::string> default_output_config() override { return script_.output_config; }
  base::Result<DeviceConfig, std::string> default_input_config() override { return script_.input_config; }
  base::Result<std::unique_ptr<AudioStream>, std::string> build_output_stream(const StreamConfig& config,
                                                                              OutputCallback data,
                                                                              StreamErrorCallback error) override;
  base::Result<std::unique_ptr<AudioStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                             InputCallback data, InputGapCallback gap,
                                                                             StreamErrorCallback error) override;

  // Calls the data callback of every live, playing input stream.
  void feed_input(std::span<const float> samples);
  // Tells every live, playing input stream that `frames` frames were lost.
  void feed_gap(std::uint64_t frames);
  // Asks the live, playing output stream for `frames` frames; empty when none.
  std::vector<float> pull_output(std::size_t frames);
  // Reports an error on every live stream.
  void report_error(std::string_view text);
  void release_stall();

  // The configurations of the streams built so far, in order.
  std::vector<StreamConfig> built() const;
  std::size_t live_streams() const;

 private:
  class Stream;
  friend class Stream;
  struct Live {
    Stream* stream = nullptr;
    bool output = false;
    bool playing = false;
    std::uint16_t channels = 2;
    OutputCallback out;
    InputCallback in;
    InputGapCallback gap;
    StreamErrorCallback error;
  };
  void remove(Stream* s);
  void set_playing(Stream* s);

  Script script_;
  mutable std::mutex mutex_;  // held while a callback runs, as the device thread would
  std::condition_variable stall_cv_;
  bool stall_released_ = false;
  std::vector<StreamConfig> built_;
  std::vector<Live> live_;
};

class FakeAudioDeviceLayer final : public AudioDeviceLayer {
 public:
  std::shared_ptr<FakeAudioDevice> output;
  std::shared_ptr<FakeAudioDevice> input;
  std::shared_ptr<FakeAudioDevice> system;  // absent: system audio fails
  std::optional<std::vector<std::shared_ptr<AudioDevice>>> list;

  std::shared_ptr<AudioDevice> default_output_device() override { return output; }
  std::shared_ptr<AudioDevice> default_input_device() override { return input; }
  base::Result<std::shared_ptr<AudioDevice>, std::string> system_audio_device() override {
    if (!system) return base::Err{std::string("no monitor source")};
    return std::shared_ptr<AudioDevice>(system);
  }
  std::optional<std::vector<std::shared_ptr<AudioDevice>>> devices() override { return list; }
  std::string system_capture_method() const override { return "fake monitor"; }
};

}  // namespace tr::audio
