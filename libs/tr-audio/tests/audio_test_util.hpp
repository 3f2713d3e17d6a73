#pragma once
// Shared pieces of the audio tests: a fixed session key, frames of tone and
// noise, and a reader that opens an encoder's datagrams.

#include <cstdint>
#include <optional>
#include <vector>

#include "tr/audio/encoder.hpp"
#include "tr/audio/packet.hpp"
#include "tr/audio/seal.hpp"
#include "tr/audio/tone.hpp"

namespace tr::audio::testing {

AudioKey test_session_key();

// `frames` consecutive 20 ms frames of the test tone (clicks every 500 ms).
std::vector<AudioFrame> tone_frames(std::size_t frames, std::uint32_t frame_ms = 20);
// One frame of deterministic white noise at full scale.
AudioFrame noise_frame(std::uint32_t seed, std::uint32_t frame_ms = 20);
AudioFrame silent_frame(std::uint32_t frame_ms = 20);

// Opens lane-1 and lane-3 datagrams of an encoder made with test_session_key.
class DatagramReader {
 public:
  DatagramReader();
  AudioPacket audio(const base::Bytes& datagram);
  AudioPacket parity(const base::Bytes& datagram);

 private:
  AudioLaneOpen audio_;
  AudioLaneOpen parity_;
};

}  // namespace tr::audio::testing
