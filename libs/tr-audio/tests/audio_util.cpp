/*
 * Builds repeatable input for the audio tests and opens the encoder's datagrams with keys derived
 * from the same fixed session key.
 */
#include "audio_test_util.hpp"

#include <gtest/gtest.h>

namespace tr::audio::testing {

AudioKey test_session_key() {
  AudioKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xC0 + i);
  return k;
}

std::vector<AudioFrame> tone_frames(std::size_t frames, std::uint32_t frame_ms) {
  ToneState tone;
  std::vector<AudioFrame> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // One ToneState runs through all frames, so phase and click spacing continue across them. For
    // 20 ms this asks for 960 samples per channel, stamped 20000 µs apart from 10 s on.
    fill_test_tone(out[i], tone, std::size_t{frame_ms} * 48, 10'000'000 + i * frame_ms * 1000);
  }
  return out;
}

AudioFrame noise_frame(std::uint32_t seed, std::uint32_t frame_ms) {
  AudioFrame f;
  f.samples.resize(std::size_t{frame_ms} * 96);
  std::uint32_t x = seed * 2654435761u + 1;
  for (float& s : f.samples) {
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same noise on each run.
    x = x * 1664525u + 1013904223u;
    s = static_cast<float>(static_cast<std::int32_t>(x)) / 2147483648.0f;
  }
  return f;
}

AudioFrame silent_frame(std::uint32_t frame_ms) {
  AudioFrame f;
  f.samples.assign(std::size_t{frame_ms} * 96, 0.0f);
  return f;
}

// The parity key is derived in two steps, from the audio lane's key and not straight from the
// session key.
DatagramReader::DatagramReader()
    : audio_(derive_lane_key(test_session_key(), LANE_AUDIO), kAudioLaneEpoch, LANE_AUDIO),
      parity_(derive_lane_key(derive_lane_key(test_session_key(), LANE_AUDIO), LANE_PARITY), kAudioLaneEpoch,
              LANE_PARITY) {}

namespace {
AudioPacket open_and_decode(AudioLaneOpen& lane, const base::Bytes& d) {
  auto plain = audio_open(lane, d);
  EXPECT_TRUE(plain.ok()) << plain.error().message();
  // Returns an empty packet so the test can go on after the recorded failure.
  if (!plain) return {};
  auto p = audio_packet_decode(*plain);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? *p : AudioPacket{};
}
}  // namespace

AudioPacket DatagramReader::audio(const base::Bytes& d) { return open_and_decode(audio_, d); }
AudioPacket DatagramReader::parity(const base::Bytes& d) { return open_and_decode(parity_, d); }

}  // namespace tr::audio::testing
