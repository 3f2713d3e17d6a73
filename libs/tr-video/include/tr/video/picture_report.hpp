#pragma once
// What the host tells the viewer about each picture it sends, inside the
// coded frame itself: how much of the picture changed since the picture
// sent before it, the refresh rate of the display it was captured from and
// the best chroma the host can send. It travels as one user-data SEI message
// (unregistered, known by its UUID) in the frame's first NAL unit (after an
// access unit delimiter, if any), which decoders and recordings pass over.
//
// The message body after the UUID: a version byte (1), the changed share in
// ten-thousandths (u16 big-endian, at most 10000), the refresh rate in
// hundredths of a hertz (u16 big-endian, 0 when unknown) and the chroma
// format (0 4:2:0, 1 4:2:2, 2 4:4:4), then the picture's width and height in
// pixels (u16 big-endian each, 0 when not said; a report of an older host
// ends before them). Bytes after these are ignored, so a later version may
// add fields.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/video/encoder.hpp"

namespace tr::video {

enum class ChromaFormat : std::uint8_t { C420 = 0, C422 = 1, C444 = 2 };
// "c420", "c422", "c444".
std::string_view chroma_name(ChromaFormat chroma);

struct PictureReport {
  // 0..1: the share of the picture that differs from the picture sent before it.
  double changed_share = 0;
  // Hertz; none when the display does not say.
  std::optional<double> refresh_hz;
  ChromaFormat chroma = ChromaFormat::C420;
  // The size the picture is coded at; 0 when not said.
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const PictureReport&) const = default;
};

// A picture's coded size, in pixels.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};
// The size `report` says, when it says one.
std::optional<PictureSize> picture_size_of(const PictureReport& report);
// Has `report` say the size `coded` pictures have (a size beyond the wire's
// 65535 is not said).
void report_picture_size(PictureReport& report, const EncoderConfig& coded);

// The SEI NAL unit carrying `report` (no start code), in `codec`'s form
// (H.264 or HEVC; AV1 has no such unit and gets none). Shares and rates
// outside the wire's ranges are clamped into them.
std::vector<std::uint8_t> picture_report_nal(VideoCodec codec, const PictureReport& report);

// Puts the report's NAL unit, behind a 4-byte start code, at the front of
// an Annex B access unit (after its delimiter, if it opens with one).
void add_picture_report(std::vector<std::uint8_t>& access_unit, VideoCodec codec, const PictureReport& report);

// The report of an access unit of either codec: looked for in its first
// two NAL units only. None when it carries none or a malformed one.
std::optional<PictureReport> read_picture_report(tr::base::ByteView access_unit);

// NAL unit payload bytes with 0x03 inserted wherever two zero bytes would
// be followed by a byte of 0..3, and the reverse.
std::vector<std::uint8_t> add_emulation_prevention(tr::base::ByteView rbsp);
std::vector<std::uint8_t> remove_emulation_prevention(tr::base::ByteView ebsp);

}  // namespace tr::video
