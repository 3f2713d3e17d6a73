/*
 * Converts the session enums to names and back by position in constant tables, and looks up the
 * bit rate of a quality. Both bit rate lookups fall back to balanced when the value lies beyond
 * the table.
 */
#include "tr/session/records.hpp"

#include <iterator>

#include "tr/base/enum_names.hpp"

namespace tr::session {
namespace {

// Must stay in the numeric order of SessionPhase: Live is 2, so "live" stands third.
constexpr std::array<std::string_view, 5> kPhaseNames = {"connecting", "authenticating", "live", "reconnecting",
                                                         "ended"};

using base::name_of;
using base::parse_name;

}  // namespace

std::string_view to_string(Quality v) { return name_of(kQualityNames, v); }
std::string_view to_string(CodecPreference v) { return name_of(kCodecNames, v); }
std::string_view to_string(DeviceOs v) { return name_of(kOsNames, v); }
std::optional<Quality> parse_quality(std::string_view s) { return parse_name<Quality>(kQualityNames, s); }
std::optional<CodecPreference> parse_codec_preference(std::string_view s) {
  return parse_name<CodecPreference>(kCodecNames, s);
}
std::optional<DeviceOs> parse_device_os(std::string_view s) { return parse_name<DeviceOs>(kOsNames, s); }

std::uint32_t quality_bitrate_preset(std::uint8_t quality_index) {
  // Index 3 is past the end, becomes 1 and yields 15'000'000.
  if (quality_index >= kQualityBitratePresets.size()) quality_index = kDefaultQualityIndex;
  return kQualityBitratePresets[quality_index];
}

std::uint32_t quality_bitrate(Quality q) {
  // An enum with a fixed underlying type can hold unnamed values, so the index is checked before
  // use.
  auto i = static_cast<std::size_t>(q);
  return i < std::size(QualityBitrate) ? QualityBitrate[i] : QualityBitrate[1];
}

std::string_view to_string(SessionPhase p) { return name_of(kPhaseNames, p); }

}  // namespace tr::session
