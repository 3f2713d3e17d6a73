#pragma once
// AudioPacket: a 16-byte header and up to three parts. The payload is an Opus
// frame (lane 1), a parity block (lane 3) or a receiver report (lane 5); the
// red part is a redundant copy of an earlier frame's payload; the fec part is
// split off on reading but filled by no sender.
//
// The payload's length is not stored: it is what remains after the header
// once the red and fec lengths are taken from the end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tr/audio/error.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"

namespace tr::audio {

inline constexpr std::uint8_t kAudioPacketMagic = 0xA5;
inline constexpr std::size_t kAudioHeaderSize = 16;
inline constexpr std::size_t kMaxAudioPartSize = 1184;
inline constexpr std::size_t kMaxAudioPacketSize = 1200;
inline constexpr std::uint8_t kAudioFormat = 2;

inline constexpr std::uint8_t FLAG_RED = 0x01;
inline constexpr std::uint8_t FLAG_FEC = 0x02;
inline constexpr std::uint8_t FLAG_DTX = 0x08;
inline constexpr std::uint8_t kRedDistanceMask = 0x30;
inline constexpr std::uint8_t FLAG_PARITY = 0x40;
inline constexpr std::uint8_t FLAG_REPORT = 0x80;

// The flag bits of RED distance d (1 to 4).
constexpr std::uint8_t red_distance_bits(std::uint32_t d) { return static_cast<std::uint8_t>(((d - 1) & 3) << 4); }
// The RED distance a packet's flags name (1 to 4).
constexpr std::uint32_t red_distance_of(std::uint8_t flags) { return ((flags & kRedDistanceMask) >> 4) + 1u; }

struct AudioPacket {
  base::Bytes payload;
  std::optional<base::Bytes> red;
  std::optional<base::Bytes> fec;
  std::uint32_t index = 0;
  std::uint32_t timestamp = 0;  // µs on the sender's uptime clock, low 32 bits
  std::uint8_t duration = 8;    // in 2.5 ms units
  std::uint8_t format = kAudioFormat;
  std::uint8_t flags = 0;

  bool operator==(const AudioPacket&) const = default;
};

// Fails when a part exceeds 1184 bytes or the whole 1200 (in that order).
base::Result<base::Bytes, AudioError> audio_packet_encode(const AudioPacket& packet);
// Copies the parts out of `bytes`. Format, flags and the writing limits are
// taken as they stand.
base::Result<AudioPacket, AudioError> audio_packet_decode(base::ByteView bytes);

// One encoded frame for the recording tap.
struct AudioTapFrame {
  base::Bytes opus;
  std::uint32_t timestamp = 0;
  std::uint32_t index = 0;
  std::uint32_t samples_per_channel = 0;

  bool operator==(const AudioTapFrame&) const = default;
};

// Parity block: n (1 to 255), n payload lengths (u16 LE), then the XOR of the
// n payloads each padded with zeros to the longest. Rebuilds any one missing
// payload of its group from the others.
struct ParityBlock {
  std::uint32_t first = 0;  // index of the first covered frame
  std::vector<std::uint16_t> lengths;
  base::Bytes xor_bytes;
};

// The parity packet of a group (at most its first 255 payloads).
AudioPacket build_parity_packet(std::uint32_t first, std::uint32_t timestamp, std::uint8_t duration,
                                std::span<const base::Bytes> payloads);

// Reads a parity payload; nothing when it is empty, covers no frame, holds
// no more than its count and length bytes, or names a length longer than
// its XOR bytes.
std::optional<ParityBlock> parse_parity_block(std::uint32_t first, base::ByteView payload);

// The viewer's receiver report: smoothed loss fraction and mean loss run.
struct ReceiverReport {
  float loss_fraction = 0.0f;
  float mean_loss_run = 0.0f;
};
inline constexpr std::uint8_t kReportDuration = 8;

// A lane-5 report packet numbered `number`, stamped with the viewer's uptime.
AudioPacket build_report_packet(std::uint32_t number, std::uint64_t now_us, const ReceiverReport& report);
// The report a packet carries; nothing without FLAG_REPORT, with fewer than
// 8 payload bytes or with a value that is not finite ("bad audio report").
std::optional<ReceiverReport> parse_receiver_report(const AudioPacket& packet);

}  // namespace tr::audio
