#pragma once
// The records a session is described by, shared by the link, the media
// pipelines, the engine and the user-interface bridge: the quality and codec
// choices with the bit rates they seed, the operating systems a device may
// report, the phase of a session and the records of a known device and of a
// session.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr::session {

// One byte each in memory, numbered in the order of their names; files and
// the user interface always hold the names.
enum class Quality : std::uint8_t { Fidelity = 0, Balanced = 1, Speed = 2 };
enum class CodecPreference : std::uint8_t { Auto = 0, H264 = 1, Hevc = 2, Av1 = 3 };
enum class DeviceOs : std::uint8_t { Macos = 0, Windows = 1, Linux = 2, Ios = 3, Android = 4 };

// The names, indexed by the value.
inline constexpr std::array<std::string_view, 3> kQualityNames = {"fidelity", "balanced", "speed"};
inline constexpr std::array<std::string_view, 4> kCodecNames = {"auto", "h264", "hevc", "av1"};
inline constexpr std::array<std::string_view, 5> kOsNames = {"macos", "windows", "linux", "ios", "android"};

// The system this build reports for itself wherever a record names this device's OS.
inline constexpr DeviceOs kThisDeviceOs = DeviceOs::Linux;

std::string_view to_string(Quality v);
std::string_view to_string(CodecPreference v);
std::string_view to_string(DeviceOs v);
// Exact, case-sensitive names; nullopt for anything else.
std::optional<Quality> parse_quality(std::string_view s);
std::optional<CodecPreference> parse_codec_preference(std::string_view s);
std::optional<DeviceOs> parse_device_os(std::string_view s);

// Target bit rate by quality index, bit/s: 0 fidelity, 1 balanced, 2 speed.
inline constexpr std::array<std::uint32_t, 3> kQualityBitratePresets = {30'000'000, 15'000'000, 8'000'000};
inline constexpr std::uint8_t kDefaultQualityIndex = 1;

// The preset of a quality index; an index beyond the table gets balanced.
std::uint32_t quality_bitrate_preset(std::uint8_t quality_index);

// Target bit rate per quality, bit/s, indexed by the quality value.
inline constexpr const auto& QualityBitrate = kQualityBitratePresets;
std::uint32_t quality_bitrate(Quality q);

// Phase of a session as the user interface sees it; the number is the phase
// byte of a session's media state.
enum class SessionPhase : std::uint8_t { Connecting = 0, Authenticating = 1, Live = 2, Reconnecting = 3, Ended = 4 };
std::string_view to_string(SessionPhase p);

// A known device as the user interface shows it.
struct DeviceEntry {
  std::string id;
  std::string name;
  DeviceOs os = DeviceOs::Macos;
  bool online = false;
  std::optional<std::uint64_t> last_seen_at;  // ms since the Unix epoch
  std::optional<std::uint32_t> latency_ms;
  bool unattended = false;
  bool operator==(const DeviceEntry&) const = default;
};

// One display of a session. Size and refresh rate are 0 while not known (a
// remote screen's until its first picture says them).
struct SessionDisplay {
  std::string id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool primary = false;
  bool operator==(const SessionDisplay&) const = default;
};

// The descriptive record of one session.
struct SessionInfo {
  std::string session_id;
  DeviceEntry peer;
  std::vector<SessionDisplay> displays;
  std::string active_display_id;
  Quality quality = Quality::Balanced;
  CodecPreference codec = CodecPreference::H264;
  std::int64_t connected_at = 0;  // ms since the Unix epoch
  bool operator==(const SessionInfo&) const = default;
};

}  // namespace tr::session
