/*
 * Carries a small per-picture report inside the encoded H.264 or HEVC stream, as a user-data SEI
 * message, and reads it back. Writing packs the fields behind an identifying UUID, escapes the
 * bytes, adds the codec's NAL header and inserts the unit near the front of the access unit.
 * Reading runs the same steps backwards: find a unit by its start code, match the header,
 * unescape, walk the messages and decode the body. No state is held between calls, so the writer's
 * byte layout and the reader's offsets have to change together.
 */
#include "tr/video/picture_report.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tr::video {
namespace {

using tr::base::ByteView;

// Names this system's report among user-data SEI messages.
constexpr std::array<std::uint8_t, 16> kReportUuid = {0x5f, 0x3a, 0x9c, 0x1e, 0x7b, 0x42, 0x4d, 0x0a,
                                                      0x86, 0xe1, 0x2c, 0x93, 0xb7, 0x58, 0xf4, 0x21};
constexpr std::uint8_t kReportVersion = 1;
constexpr std::size_t kReportFields = 6;        // version, share, rate, chroma
constexpr std::size_t kSizedReportFields = 10;  // and width, height
constexpr std::uint8_t kUserDataUnregistered = 5;
constexpr std::uint8_t kH264SeiHeader = 0x06;  // nal_ref_idc 0, type 6
// Type 39 (prefix SEI), layer 0, temporal id 0.
constexpr std::array<std::uint8_t, 2> kHevcSeiHeader = {0x4e, 0x01};
constexpr std::uint8_t kH264Delimiter = 9;
constexpr std::uint8_t kHevcDelimiter = 35;
constexpr std::uint8_t kRbspStopBit = 0x80;
constexpr std::uint16_t kShareScale = 10000;
constexpr double kRateScale = 100.0;
// Enough for units placed by add_picture_report: the report comes first, or second behind a
// delimiter.
constexpr std::size_t kUnitsLookedAt = 2;
constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};

// The NAL unit that starts after the start code ending at `from`: its bytes
// and where the next start code's "00 00 01" ends (data.size() at the end).
struct Unit {
  ByteView bytes;
  std::size_t next;
};

std::size_t after_start_code(ByteView data, std::size_t from) {
  // Matching the three-byte form also covers the four-byte one: for 00 00 00 01 09 the match is at
  // index 1 and the result is 4.
  for (std::size_t i = from; i + 3 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i + 3;
  }
  return data.size();
}

Unit unit_at(ByteView data, std::size_t begin) {
  const std::size_t next = after_start_code(data, begin);
  // `next` lies behind the following 00 00 01, so its three bytes are taken off again.
  std::size_t end = next == data.size() ? next : next - 3;
  // Zeros before the next start code belong to it.
  while (end > begin && data[end - 1] == 0) --end;
  return Unit{data.subspan(begin, end - begin), next};
}

bool opens_with_delimiter(ByteView unit, VideoCodec codec) {
  if (unit.empty()) return false;
  // HEVC keeps the unit type in bits 1 to 6 of the first byte, so 0x46 gives 35; H.264 keeps it in
  // the low five bits.
  if (codec == VideoCodec::Hevc) return ((unit[0] >> 1) & 0x3F) == kHevcDelimiter;
  return (unit[0] & 0x80) == 0 && (unit[0] & 0x1F) == kH264Delimiter;
}

// An SEI length or type: a run of 0xFF bytes, each worth 255, then the rest.
std::optional<std::size_t> sei_number(ByteView rbsp, std::size_t& pos) {
  // FF FF 05 reads as 255 + 255 + 5 = 515, and FF 00 as 255. A run of FF that reaches the end has
  // no closing byte and yields nothing. On success `pos` is left behind the number.
  std::size_t value = 0;
  while (pos < rbsp.size() && rbsp[pos] == 0xFF) {
    value += 255;
    ++pos;
  }
  if (pos >= rbsp.size()) return std::nullopt;
  return value + rbsp[pos++];
}

std::optional<PictureReport> report_from_body(ByteView body) {
  // Offsets: version 0, share 1, rate 3, chroma 5, width 6, height 8. Bodies of 6 to 9 bytes are
  // still accepted, with the size left at its defaults; bytes past the tenth are ignored.
  if (body.size() < kReportFields || body[0] != kReportVersion) return std::nullopt;
  const auto share = tr::base::load_be<std::uint16_t>(body.data() + 1);
  const auto rate = tr::base::load_be<std::uint16_t>(body.data() + 3);
  const std::uint8_t chroma = body[5];
  // Range checks come before the conversion, so an unknown chroma number never becomes an enum
  // value.
  if (share > kShareScale || chroma > static_cast<std::uint8_t>(ChromaFormat::C444)) return std::nullopt;
  PictureReport r;
  r.changed_share = share / static_cast<double>(kShareScale);
  // Zero stands for an unknown rate; 5994 becomes 59.94.
  if (rate != 0) r.refresh_hz = rate / kRateScale;
  r.chroma = static_cast<ChromaFormat>(chroma);
  if (body.size() >= kSizedReportFields) {
    r.width = tr::base::load_be<std::uint16_t>(body.data() + 6);
    r.height = tr::base::load_be<std::uint16_t>(body.data() + 8);
  }
  return r;
}

std::optional<PictureReport> report_in_sei(ByteView payload) {
  const std::vector<std::uint8_t> rbsp = remove_emulation_prevention(payload);
  std::size_t pos = 0;
  // Messages until the stop bit that ends the unit.
  while (pos < rbsp.size() && !(pos + 1 == rbsp.size() && rbsp[pos] == kRbspStopBit)) {
    const auto type = sei_number(rbsp, pos);
    if (!type) return std::nullopt;
    const auto size = sei_number(rbsp, pos);
    // Comparing with the bytes left, rather than adding to `pos`, cannot overflow, and it keeps
    // the view below inside the buffer.
    if (!size || *size > rbsp.size() - pos) return std::nullopt;
    const ByteView message(rbsp.data() + pos, *size);
    pos += *size;
    if (*type != kUserDataUnregistered || message.size() < kReportUuid.size()) continue;
    if (!std::equal(kReportUuid.begin(), kReportUuid.end(), message.begin())) continue;
    // The first message with the UUID decides: if its body is rejected, later messages in this
    // unit are not tried.
    return report_from_body(message.subspan(kReportUuid.size()));
  }
  return std::nullopt;
}

}  // namespace

std::string_view chroma_name(ChromaFormat chroma) {
  switch (chroma) {
    case ChromaFormat::C420: return "c420";
    case ChromaFormat::C422: return "c422";
    case ChromaFormat::C444: return "c444";
  }
  return "c420";
}

std::optional<PictureSize> picture_size_of(const PictureReport& report) {
  if (report.width == 0 || report.height == 0) return std::nullopt;
  return PictureSize{report.width, report.height};
}

void report_picture_size(PictureReport& report, const EncoderConfig& coded) {
  // Both sides are dropped if either exceeds 16 bits: 70000 x 1080 is reported as 0 x 0, which
  // picture_size_of treats as no size.
  const bool fits = coded.width <= 0xFFFF && coded.height <= 0xFFFF;
  report.width = fits ? static_cast<std::uint16_t>(coded.width) : 0;
  report.height = fits ? static_cast<std::uint16_t>(coded.height) : 0;
}

std::vector<std::uint8_t> add_emulation_prevention(ByteView rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 16 + 1);
  std::size_t zeros = 0;
  for (const std::uint8_t b : rbsp) {
    // After two zeros, a byte of 0 to 3 could look like a start code or an escape, so a 3 goes in
    // between: 00 00 01 becomes 00 00 03 01. The count restarts there, so four zeros become 00 00
    // 03 00 00.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<std::uint8_t> remove_emulation_prevention(ByteView ebsp) {
  std::vector<std::uint8_t> out;
  out.reserve(ebsp.size());
  std::size_t zeros = 0;
  for (const std::uint8_t b : ebsp) {
    // Resetting the count drops only the inserted 3: 00 00 03 03 becomes 00 00 03.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<std::uint8_t> picture_report_nal(VideoCodec codec, const PictureReport& report) {
  if (codec != VideoCodec::H264 && codec != VideoCodec::Hevc) return {};
  // Non-finite values become 0 before rounding, as std::lround has no usable result for them.
  const double share = std::isfinite(report.changed_share) ? std::clamp(report.changed_share, 0.0, 1.0) : 0.0;
  const double rate = report.refresh_hz && std::isfinite(*report.refresh_hz) ? *report.refresh_hz : 0.0;
  // The payload size is 16 + 10 = 26, below 255, so one length byte is enough.
  std::vector<std::uint8_t> rbsp = {kUserDataUnregistered,
                                    static_cast<std::uint8_t>(kReportUuid.size() + kSizedReportFields)};
  rbsp.insert(rbsp.end(), kReportUuid.begin(), kReportUuid.end());
  rbsp.push_back(kReportVersion);
  std::uint8_t field[2];
  tr::base::store_be(field, static_cast<std::uint16_t>(std::lround(share * kShareScale)));
  rbsp.insert(rbsp.end(), field, field + 2);
  // Clamping before the cast makes rates above 655.35 saturate instead of wrapping; negative ones
  // become 0, read back as no rate.
  tr::base::store_be(field, static_cast<std::uint16_t>(std::lround(std::clamp(rate * kRateScale, 0.0, 65535.0))));
  rbsp.insert(rbsp.end(), field, field + 2);
  rbsp.push_back(static_cast<std::uint8_t>(report.chroma));
  tr::base::store_be(field, report.width);
  rbsp.insert(rbsp.end(), field, field + 2);
  tr::base::store_be(field, report.height);
  rbsp.insert(rbsp.end(), field, field + 2);
  // This nonzero last byte also keeps unit_at from trimming zeros that belong to the size fields.
  rbsp.push_back(kRbspStopBit);

  std::vector<std::uint8_t> nal;
  if (codec == VideoCodec::H264) {
    nal.push_back(kH264SeiHeader);
  } else {
    nal.assign(kHevcSeiHeader.begin(), kHevcSeiHeader.end());
  }
  const std::vector<std::uint8_t> body = add_emulation_prevention(rbsp);
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}

void add_picture_report(std::vector<std::uint8_t>& access_unit, VideoCodec codec, const PictureReport& report) {
  const std::vector<std::uint8_t> nal = picture_report_nal(codec, report);
  if (nal.empty()) return;
  const ByteView data(access_unit.data(), access_unit.size());
  // Stays 0, the very front, unless the first unit is a delimiter. For 00 00 00 01 09 F0 00 00 00
  // 01 it becomes 6, so the next start code stays whole.
  std::size_t at = 0;
  const std::size_t first = after_start_code(data, 0);
  if (first < data.size()) {
    const Unit unit = unit_at(data, first);
    // Behind the delimiter: up to its end, the next start code excluded.
    if (opens_with_delimiter(unit.bytes, codec))
      at = static_cast<std::size_t>(unit.bytes.data() - data.data()) + unit.bytes.size();
  }
  std::vector<std::uint8_t> insert(kStartCode.begin(), kStartCode.end());
  insert.insert(insert.end(), nal.begin(), nal.end());
  // `data` views this vector, and the insertion may reallocate it, so the position is worked out
  // beforehand and the view is not used afterwards.
  access_unit.insert(access_unit.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
}

std::optional<PictureReport> read_picture_report(ByteView access_unit) {
  std::size_t begin = after_start_code(access_unit, 0);
  for (std::size_t n = 0; n < kUnitsLookedAt && begin < access_unit.size(); ++n) {
    const Unit unit = unit_at(access_unit, begin);
    const ByteView u = unit.bytes;
    std::optional<ByteView> payload;
    // No codec is passed in; the first header byte, 0x06 or 0x4E, tells the two forms apart.
    if (!u.empty() && u[0] == kH264SeiHeader) {
      payload = u.subspan(1);
    } else if (u.size() >= 2 && u[0] == kHevcSeiHeader[0] && u[1] == kHevcSeiHeader[1]) {
      payload = u.subspan(2);
    }
    if (payload) {
      if (auto report = report_in_sei(*payload)) return report;
    }
    // An SEI unit without a usable report does not end the search; it just uses up one of the
    // units looked at.
    begin = unit.next;
  }
  return std::nullopt;
}

}  // namespace tr::video
