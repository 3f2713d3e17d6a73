/*
 * Opens the microphone or the system's sound as a running input stream and cuts what it delivers
 * into frames for a consumer. Samples go from the device callback to a handler, then through an
 * AudioFramer into a bounded queue whose receiving end sits in the returned capture object. A
 * shared counter of dropped frames is the other link between the two sides. Setup runs in a fixed
 * order (device, framer, handler, stream, play), and a failure on the way returns an error and
 * lets the parts already built be destroyed.
 */
#include "tr/audio/capture.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tr/base/clock.hpp"

namespace tr::audio {

namespace {

// Capture streams ask for one frame's worth of samples per delivery (20 ms):
// a device left to its own default may hand over seconds at once, and the
// frame queue between the callback and its consumer holds eight frames.
// A device that refuses the size gets its default.
base::Result<std::unique_ptr<AudioStream>, std::string> build_capture_stream(AudioDevice& device,
                                                                             std::uint16_t channels, std::uint32_t rate,
                                                                             const InputCallback& data,
                                                                             const InputGapCallback& gap) {
  // The same span of time at the device's own rate: a 20 ms frame at 44100 Hz gives 882. The
  // product is taken in 64 bits so it cannot wrap, and the floor of 1 avoids asking for an empty
  // buffer.
  const auto frame_frames =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(std::uint64_t{rate} * kFrameSize / kSampleRate, 1));
  auto stream = device.build_input_stream(StreamConfig{channels, rate, frame_frames}, data, gap, &mic_on_error);
  // A failure of whatever kind leads to this second try, so the error a caller sees is the one
  // from the default-size attempt. The callbacks come in by const reference, which leaves them
  // intact for it.
  if (!stream) stream = device.build_input_stream(StreamConfig{channels, rate, std::nullopt}, data, gap, &mic_on_error);
  return stream;
}

}  // namespace

void mic_on_error(std::string_view text) {
  // Built whole first, so the message goes out in a single fputs call.
  std::string line = "tr-audio: input error: ";
  line.append(text);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
}

// Takes the channel count and rate from the device's default configuration and hands them to the
// handler, so the handler interprets samples in the layout the stream was opened with.
base::Result<MicCapture, AudioError> open_microphone(AudioDeviceLayer& layer) {
  auto device = layer.default_input_device();
  if (!device) return base::Err{AudioError::device("no input device")};
  auto config = device->default_input_config();
  if (!config) return base::Err{AudioError::device("input config: " + config.error())};

  auto [framer, frames] = AudioFramer::create(kFrameSize);
  // Fetched before the framer is moved into the handler; afterwards this variable is the capture's
  // way to the counter.
  auto dropped = framer.dropped();
  auto levels = std::make_shared<MicLevels>();
  // The handler lives in the stream's callback; the device thread alone calls it.
  auto handler = std::make_shared<MicInputHandler>(std::move(framer), levels, config->channels, config->sample_rate);
  // Both callbacks share ownership of the handler, so it lives as long as the stream keeps them.
  auto stream = build_capture_stream(
      *device, config->channels, config->sample_rate,
      [handler](std::span<const float> samples) { handler->on_input(samples); },
      [handler](std::uint64_t frames) { handler->on_gap(frames); });
  if (!stream) return base::Err{AudioError::device("input stream (microphone permission?): " + stream.error())};
  if (auto played = (*stream)->play(); !played) return base::Err{AudioError::device("input play: " + played.error())};
  return MicCapture{std::move(*stream), std::move(frames), std::move(dropped), std::move(levels)};
}

SystemAudioCapture::SystemAudioCapture(std::unique_ptr<AudioStream> stream, FrameReceiver frames,
                                       std::shared_ptr<std::atomic<std::uint64_t>> dropped)
    : stream_(std::move(stream)), frames_(std::move(frames)), dropped_(std::move(dropped)) {}

SystemAudioCapture::~SystemAudioCapture() { stop(); }

// Answers false once stop() has taken the stream: a deliberate stop does not count as a failure.
bool SystemAudioCapture::failed() const {
  std::lock_guard lock(stream_mutex_);
  return stream_ && stream_->failed();
}

// A second call finds no stream and does nothing, which lets the destructor call it again. Frames
// already queued stay in frames_.
void SystemAudioCapture::stop() {
  std::unique_ptr<AudioStream> stream;
  {
    std::lock_guard lock(stream_mutex_);
    stream = std::move(stream_);
  }
  // Destroyed outside the lock: it waits for the device thread.
  stream.reset();
}

// Zero channels becomes one, because on_buffer divides by the count. An empty clock is replaced by
// the process uptime.
SystemAudioHandler::SystemAudioHandler(AudioFramer framer, std::uint16_t channels, NowFn now)
    : framer_(std::move(framer)),
      channels_(channels == 0 ? 1 : channels),
      now_(now ? std::move(now) : NowFn([] { return base::uptime_us(); })) {}

void SystemAudioHandler::on_buffer(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  // The buffer's last sample was captured about now.
  const std::uint64_t frames = samples.size() / channels_;
  // Steps back from now to the buffer's first sample: 960 stereo samples are 480 frames, or 10 ms
  // at 48 kHz. Saturation gives 0 instead of a huge value when the clock is younger than the
  // buffer.
  const std::uint64_t ts = base::saturating_sub(now_(), frames * 1'000'000 / kSampleRate);
  framer_.push(samples, channels_, ts);
}

void SystemAudioHandler::on_gap(std::uint64_t frames) {
  std::lock_guard lock(mutex_);
  framer_.skip(frames);
}

base::Result<std::unique_ptr<AudioSource>, AudioError> system_audio_start(AudioDeviceLayer& layer, NowFn now) {
  auto device = layer.system_audio_device();
  if (!device) return base::Err{AudioError::device("system audio: " + device.error())};
  // The clock is copied here and moved only into the handler below, so framer and handler stamp
  // with the same source.
  auto [framer, frames] = AudioFramer::create(kFrameSize, now);
  auto dropped = framer.dropped();
  constexpr std::uint16_t kChannels2 = 2;
  auto handler = std::make_shared<SystemAudioHandler>(std::move(framer), kChannels2, std::move(now));
  // The device is asked for stereo at kSampleRate outright, not for its default configuration, so
  // on_buffer can turn frame counts into time with kSampleRate.
  auto stream = build_capture_stream(
      **device, kChannels2, kSampleRate, [handler](std::span<const float> samples) { handler->on_buffer(samples); },
      [handler](std::uint64_t frames) { handler->on_gap(frames); });
  if (!stream) return base::Err{AudioError::device("input stream: " + stream.error())};
  if (auto played = (*stream)->play(); !played)
    return base::Err{AudioError::device("start capture: " + played.error())};
  return std::unique_ptr<AudioSource>(
      std::make_unique<SystemAudioCapture>(std::move(*stream), std::move(frames), std::move(dropped)));
}

}  // namespace tr::audio
