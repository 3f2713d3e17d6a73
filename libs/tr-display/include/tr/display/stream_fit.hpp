#pragma once
// How a session wants one display streamed: the requested resolution and
// rate fitted to the display (same aspect, never larger than its pixels) and
// to the encoder (8192 a side, 240 Hz, 8192 x 4320 at 60 Hz of pixels per
// second). Recording the choice is its whole effect.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/display/display_list.hpp"

namespace tr::display {

struct NativeResolution {
  bool operator==(const NativeResolution&) const = default;
};
struct PointsResolution {
  bool operator==(const PointsResolution&) const = default;
};
struct MatchWindowResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double device_pixel_ratio = 1;
  bool operator==(const MatchWindowResolution&) const = default;
};
struct FixedResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FixedResolution&) const = default;
};
using ResolutionRequest = std::variant<NativeResolution, PointsResolution, MatchWindowResolution, FixedResolution>;

struct StreamRequest {
  ResolutionRequest resolution;
  double refresh_hz = 0;  // 0 or less: the display's own rate
  bool operator==(const StreamRequest&) const = default;
};

struct EncoderLimits {
  double max_pixel_rate = 2123366400.0;
  double max_refresh_hz = 240;
  std::uint32_t max_width = 8192;
  std::uint32_t max_height = 8192;
};

struct StreamFit {
  std::optional<std::string> limited_by;  // "display", "encoder", "pixel-rate"
  double refresh_hz = 0;
  double scale = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const StreamFit&) const = default;
};

struct StreamChoice {
  StreamRequest request;
  StreamFit fit;
};

struct SessionDisplayPrefs {
  std::map<std::string, StreamChoice> streams;  // by display id
  bool follow = false;
  bool all_displays = false;
};

StreamFit fit_stream(const DisplayInfo& display, const StreamRequest& request, const EncoderLimits& limits);

// The "req" argument: an object {"resolution": …, "refreshHz": …} (other
// keys ignored) or the array [resolution, refreshHz]. Fails with the
// reader's message ("missing field `refreshHz`", "unknown variant …", …).
base::Result<StreamRequest, std::string> parse_stream_request(const base::Json& value);

base::Json stream_fit_json(const StreamFit& fit);

}  // namespace tr::display
