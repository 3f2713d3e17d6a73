// Sealed audio datagrams from the wire. The input drives one lane: the first
// byte picks how many datagrams follow, each given a length byte; some are
// taken as they stand, others are first sealed under the right key so the
// checks after authentication (inner index, replay window, packet decoding,
// and the receiver that consumes them) see real traffic too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tr/audio/packet.hpp"
#include "tr/audio/receiver.hpp"
#include "tr/audio/seal.hpp"

namespace {

tr::audio::AudioKey fuzz_key() {
  tr::audio::AudioKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::audio;
  const AudioKey key = fuzz_key();
  AudioLaneSeal seal(key, kAudioLaneEpoch, LANE_AUDIO);
  AudioLaneSeal parity_seal(derive_lane_key(key, LANE_PARITY), kAudioLaneEpoch, LANE_PARITY);
  AudioLaneOpen open(key, kAudioLaneEpoch, LANE_AUDIO);
  AudioReceiver rx = audio_receiver_new(20, key, JitterParams{}).value();

  std::size_t at = 0;
  std::uint64_t now = 1'000'000;
  std::vector<float> out;
  while (at + 2 <= size) {
    const std::uint8_t mode = data[at];
    const std::size_t len = std::min<std::size_t>(data[at + 1] * 8u, size - at - 2);
    const tr::base::ByteView chunk(data + at + 2, len);
    at += 2 + len;

    tr::base::Bytes datagram;
    if ((mode & 3) == 0) {
      datagram.assign(chunk.begin(), chunk.end());
    } else {
      auto sealed = audio_seal((mode & 3) == 3 ? parity_seal : seal, chunk);
      if (!sealed.ok()) {
        if (chunk.size() >= 16) std::abort();
        continue;
      }
      datagram = std::move(sealed).value();
      if (datagram.size() != chunk.size() + 26) std::abort();
    }

    const auto highest = open.highest();
    const auto failures = open.auth_failures() + open.replays();
    auto plain = audio_open(open, datagram);
    if (plain.ok()) {
      if (plain->size() + 26 != datagram.size()) std::abort();
      (void)audio_packet_decode(*plain);
    } else {
      if (open.highest() != highest) std::abort();  // a refused datagram changes no state
      if (open.auth_failures() + open.replays() < failures) std::abort();
    }

    jitter_push(rx, datagram, now);
    if (mode & 4) {
      now += 20000;
      jitter_pull(rx, now, out);
      if (out.size() != 1920) std::abort();
    }
  }
  return 0;
}
