/*
 * Converts audio packets to and from their little-endian wire form, and builds and parses two
 * special payloads carried in such packets: parity blocks and receiver reports.
 * audio_packet_encode and audio_packet_decode handle the header and split the body into payload,
 * red and fec. The parity and report builders return an AudioPacket that still has to be encoded,
 * and their parsers work on payloads already decoded. Bad input comes back as an error or an empty
 * optional.
 */
#include "tr/audio/packet.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "tr/base/hex.hpp"
#include "tr/base/text.hpp"

namespace tr::audio {

using base::Bytes;
using base::ByteView;
using base::Err;
using base::Result;

namespace {

std::size_t part_size(const std::optional<Bytes>& part) { return part ? part->size() : 0; }

AudioError part_too_long(std::string_view name, std::size_t size) {
  return AudioError::packet(base::fill(base::fill(base::fill("{} of {} bytes exceeds {}", name), std::to_string(size)),
                                       std::to_string(kMaxAudioPartSize)));
}

}  // namespace

// The header stores lengths for red and fec but none for the payload, which the decoder finds by
// subtraction. A present but empty red or fec is written as length 0 and so decodes as absent.
Result<Bytes, AudioError> audio_packet_encode(const AudioPacket& p) {
  const std::size_t red = part_size(p.red);
  const std::size_t fec = part_size(p.fec);
  if (p.payload.size() > kMaxAudioPartSize) return Err{part_too_long("payload", p.payload.size())};
  // The red and fec sizes are narrowed to 16 bits in the header, so kMaxAudioPartSize must not go
  // above 65535.
  if (red > kMaxAudioPartSize) return Err{part_too_long("red", red)};
  if (fec > kMaxAudioPartSize) return Err{part_too_long("fec", fec)};
  const std::size_t total = kAudioHeaderSize + p.payload.size() + red + fec;
  if (total > kMaxAudioPacketSize) {
    return Err{AudioError::packet(base::fill(base::fill("packet of {} bytes exceeds {}", std::to_string(total)),
                                             std::to_string(kMaxAudioPacketSize)))};
  }

  Bytes out;
  out.reserve(total);
  base::ByteWriter w(out);
  w.u8(kAudioPacketMagic);
  w.u8(p.flags);
  w.u16le(static_cast<std::uint16_t>(red));
  w.u16le(static_cast<std::uint16_t>(fec));
  w.u8(p.duration);
  w.u8(p.format);
  w.u32le(p.index);
  w.u32le(p.timestamp);
  w.bytes(p.payload);
  if (p.red) w.bytes(*p.red);
  if (p.fec) w.bytes(*p.fec);
  return out;
}

Result<AudioPacket, AudioError> audio_packet_decode(ByteView b) {
  if (b.size() < kAudioHeaderSize) {
    return Err{AudioError::packet(base::fill("{} bytes is shorter than the header", std::to_string(b.size())))};
  }
  if (b[0] != kAudioPacketMagic) {
    return Err{AudioError::packet(base::fill("bad magic 0x{}", base::to_hex(b.first(1))))};
  }
  if (b[6] == 0) return Err{AudioError::packet("zero frame duration")};
  const std::size_t red = base::get_u16le(b, 2);
  const std::size_t fec = base::get_u16le(b, 4);
  const std::size_t body = b.size() - kAudioHeaderSize;
  // Both lengths are 16-bit values held in size_t, so the sum cannot wrap, and passing this test
  // keeps the payload subtraction below from underflowing.
  if (red + fec > body) {
    return Err{AudioError::packet(
        base::fill(base::fill("body {} bytes cannot hold {}", std::to_string(body)), std::to_string(red + fec)))};
  }

  AudioPacket p;
  p.flags = b[1];
  p.duration = b[6];
  p.format = b[7];
  p.index = base::get_u32le(b, 8);
  p.timestamp = base::get_u32le(b, 12);
  // The body order is payload, red, fec. A body of 100 bytes with red 20 and fec 10 leaves a
  // payload of 70 at offsets 0 to 69, red at 70 to 89 and fec at 90 to 99.
  const std::size_t payload = body - red - fec;
  const auto at = b.begin() + kAudioHeaderSize;
  p.payload.assign(at, at + static_cast<std::ptrdiff_t>(payload));
  if (red > 0)
    p.red.emplace(at + static_cast<std::ptrdiff_t>(payload), at + static_cast<std::ptrdiff_t>(payload + red));
  if (fec > 0) p.fec.emplace(at + static_cast<std::ptrdiff_t>(payload + red), b.end());
  return p;
}

// The payload is a count byte, one 16-bit length per covered payload, then their XOR, with shorter
// ones treated as zero-padded. Payloads {1,2,3} and {4} give 2, then lengths 3 and 1, then 5,2,3.
// One lost payload can be rebuilt by XORing the others into the block and cutting the result to
// its stored length.
AudioPacket build_parity_packet(std::uint32_t first, std::uint32_t timestamp, std::uint8_t duration,
                                std::span<const Bytes> payloads) {
  // The count has to fit in one byte, so payloads after the first 255 are not covered.
  const std::size_t n = std::min<std::size_t>(payloads.size(), 255);
  std::size_t longest = 0;
  for (std::size_t i = 0; i < n; ++i) longest = std::max(longest, payloads[i].size());

  AudioPacket p;
  p.payload.reserve(1 + 2 * n + longest);
  base::ByteWriter w(p.payload);
  w.u8(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) w.u16le(static_cast<std::uint16_t>(payloads[i].size()));
  const std::size_t xor_at = p.payload.size();
  w.zeros(longest);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < payloads[i].size(); ++k) p.payload[xor_at + k] ^= payloads[i][k];
  }
  p.index = first;
  p.timestamp = timestamp;
  p.duration = duration;
  p.format = kAudioFormat;
  p.flags = FLAG_PARITY;
  return p;
}

std::optional<ParityBlock> parse_parity_block(std::uint32_t first, ByteView payload) {
  if (payload.empty()) return std::nullopt;
  const std::size_t n = payload[0];
  // The count byte and lengths need 1 + 2n bytes, so n = 2 takes at least 5. Exactly that many is
  // accepted, but then only zero lengths pass the check below.
  if (n == 0 || payload.size() <= 2 * n) return std::nullopt;
  ParityBlock block;
  block.first = first;
  block.lengths.reserve(n);
  const std::size_t xor_at = 1 + 2 * n;
  const std::size_t xor_size = payload.size() - xor_at;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t len = base::get_u16le(payload, 1 + 2 * i);
    // A covered payload cannot be longer than the XOR area, so accepted lengths can be used to cut
    // xor_bytes without running past its end.
    if (len > xor_size) return std::nullopt;
    block.lengths.push_back(len);
  }
  block.xor_bytes.assign(payload.begin() + static_cast<std::ptrdiff_t>(xor_at), payload.end());
  return block;
}

AudioPacket build_report_packet(std::uint32_t number, std::uint64_t now_us, const ReceiverReport& report) {
  AudioPacket p;
  p.payload.resize(8);
  base::store_le(p.payload.data(), std::bit_cast<std::uint32_t>(report.loss_fraction));
  base::store_le(p.payload.data() + 4, std::bit_cast<std::uint32_t>(report.mean_loss_run));
  p.index = number;
  // Keeps the low 32 bits of the microsecond clock, which wrap about every 71.6 minutes.
  p.timestamp = static_cast<std::uint32_t>(now_us);
  // Has to be nonzero, since audio_packet_decode rejects a zero duration.
  p.duration = kReportDuration;
  p.format = kAudioFormat;
  p.flags = FLAG_REPORT;
  return p;
}

std::optional<ReceiverReport> parse_receiver_report(const AudioPacket& packet) {
  if ((packet.flags & FLAG_REPORT) == 0 || packet.payload.size() < 8) return std::nullopt;
  ReceiverReport r;
  r.loss_fraction = std::bit_cast<float>(base::get_u32le(packet.payload, 0));
  r.mean_loss_run = std::bit_cast<float>(base::get_u32le(packet.payload, 4));
  // Any 32 bits can arrive as a float, so NaN and infinity are dropped here before they reach loss
  // calculations.
  if (!std::isfinite(r.loss_fraction) || !std::isfinite(r.mean_loss_run)) return std::nullopt;
  return r;
}

}  // namespace tr::audio
