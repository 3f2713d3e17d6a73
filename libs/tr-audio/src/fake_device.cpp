/*
 * An audio device without hardware, driven by direct calls. Building a stream records the
 * requested configuration, applies the scripted refusals and registers the callbacks; play() then
 * marks the entry as playing, and destroying the handle removes it. The feed, pull and report
 * methods run those callbacks on the calling thread with the device's mutex held, so a callback
 * must not call back into the device.
 */
#include "tr/audio/fake_device.hpp"

#include <algorithm>

namespace tr::audio {

class FakeAudioDevice::Stream final : public AudioStream {
 public:
  explicit Stream(std::shared_ptr<FakeAudioDevice> device) : device_(std::move(device)) {}
  // remove() takes the mutex that callbacks run under, so it waits for one in progress and none
  // starts for this stream afterwards.
  ~Stream() override { device_->remove(this); }
  base::Result<void, std::string> play() override {
    if (device_->script_.play_error) return base::Err{*device_->script_.play_error};
    device_->set_playing(this);
    return base::ok_result;
  }

 private:
  std::shared_ptr<FakeAudioDevice> device_;
};

base::Result<std::unique_ptr<AudioStream>, std::string> FakeAudioDevice::build_output_stream(
    const StreamConfig& config, OutputCallback data, StreamErrorCallback error) {
  std::lock_guard lock(mutex_);
  // Recorded before the checks, so built() also lists refused attempts, such as a fixed buffer
  // size followed by a retry with the default.
  built_.push_back(config);
  if (auto refused = check_stream_config(config)) return base::Err{*refused};
  if (script_.build_error) return base::Err{*script_.build_error};
  if (script_.refuse_fixed_buffer && config.buffer_frames) return base::Err{std::string("buffer size not supported")};
  // shared_from_this requires the device itself to be owned by a shared_ptr. The stream's share
  // keeps the device alive for the removal in its destructor.
  auto stream = std::make_unique<Stream>(shared_from_this());
  live_.push_back(Live{stream.get(), true, false, config.channels, std::move(data), {}, {}, std::move(error)});
  return std::unique_ptr<AudioStream>(std::move(stream));
}

base::Result<std::unique_ptr<AudioStream>, std::string> FakeAudioDevice::build_input_stream(const StreamConfig& config,
                                                                                            InputCallback data,
                                                                                            InputGapCallback gap,
                                                                                            StreamErrorCallback error) {
  std::unique_lock lock(mutex_);
  built_.push_back(config);
  // The wait gives up the mutex, which lets release_stall and the other methods in while a build
  // hangs here.
  if (script_.stall_input) stall_cv_.wait(lock, [&] { return stall_released_; });
  if (auto refused = check_stream_config(config)) return base::Err{*refused};
  if (script_.build_error) return base::Err{*script_.build_error};
  auto stream = std::make_unique<Stream>(shared_from_this());
  live_.push_back(
      Live{stream.get(), false, false, config.channels, {}, std::move(data), std::move(gap), std::move(error)});
  return std::unique_ptr<AudioStream>(std::move(stream));
}

void FakeAudioDevice::feed_input(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  for (auto& l : live_)
    if (!l.output && l.playing) l.in(samples);
}

void FakeAudioDevice::feed_gap(std::uint64_t frames) {
  std::lock_guard lock(mutex_);
  for (auto& l : live_)
    if (!l.output && l.playing && l.gap) l.gap(frames);
}

// Serves the first playing output stream and ignores further ones; with none playing the result is
// empty.
std::vector<float> FakeAudioDevice::pull_output(std::size_t frames) {
  std::lock_guard lock(mutex_);
  for (auto& l : live_) {
    if (!l.output || !l.playing) continue;
    // The filler lies outside the normal -1 to 1 range, so samples the callback left unwritten
    // stand out.
    std::vector<float> buffer(frames * l.channels, -7.0f);
    l.out(buffer);
    return buffer;
  }
  return {};
}

// Reaches streams that are not playing too, inputs and outputs alike.
void FakeAudioDevice::report_error(std::string_view text) {
  std::lock_guard lock(mutex_);
  for (auto& l : live_)
    if (l.error) l.error(text);
}

void FakeAudioDevice::release_stall() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a builder between testing the flag and going to sleep cannot miss
    // the wake-up.
    stall_released_ = true;
  }
  stall_cv_.notify_all();
}

std::vector<StreamConfig> FakeAudioDevice::built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

std::size_t FakeAudioDevice::live_streams() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

void FakeAudioDevice::remove(Stream* s) {
  std::lock_guard lock(mutex_);
  std::erase_if(live_, [s](const Live& l) { return l.stream == s; });
}

void FakeAudioDevice::set_playing(Stream* s) {
  std::lock_guard lock(mutex_);
  for (auto& l : live_)
    if (l.stream == s) l.playing = true;
}

}  // namespace tr::audio
