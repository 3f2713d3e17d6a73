#pragma once
// The displays of this computer as the display commands see them. A display
// is named "cg-" and its display number in decimal; on X11 the number is the
// RandR output, or for a monitor without outputs (a virtual display) the
// monitor's name atom with kMonitorNumberBit set, so the two never collide.
//
// The platform pass (DisplayEnumerator) reports raw facts; naming, scale and
// the order of modes are worked out here, the same for every platform.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/capture/capture_source.hpp"
#include "tr/display/display_error.hpp"

namespace tr::display {

inline constexpr std::string_view kDisplayIdPrefix = "cg-";
inline constexpr std::uint32_t kMonitorNumberBit = 0x40000000;

struct DisplayMode {
  double refresh_hz = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  bool operator==(const DisplayMode&) const = default;
};

struct DisplayBounds {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const DisplayBounds&) const = default;
};

struct DisplayInfo {
  std::string id;
  std::string name;
  std::vector<DisplayMode> modes;
  std::optional<std::string> mirror_of;  // internal
  DisplayBounds bounds;
  double scale = 1.0;
  double refresh_hz = 0;
  std::uint32_t cg_id = 0;  // internal
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  bool primary = false;
  bool builtin = false;
  bool is_virtual = false;
};

// One mode as the platform reports it; `usable` is false for modes the
// desktop cannot use.
struct RawMode {
  DisplayMode mode;
  bool usable = true;
};

// One display as the platform reports it.
struct RawDisplay {
  std::uint32_t number = 0;
  std::optional<DisplayMode> current;  // pixel size and refresh of the current mode
  DisplayBounds bounds;
  bool builtin = false;
  bool main = false;  // the platform calls it the main display
  std::optional<std::uint32_t> mirrors;
  std::vector<RawMode> modes;
};

// The platform's display pass: active displays (`online` false) or
// connected ones (`online` true), unfiltered and unsorted.
class DisplayEnumerator {
 public:
  virtual ~DisplayEnumerator() = default;
  // With `main_number`: the number of the main display, when there is one.
  struct Pass {
    std::vector<RawDisplay> displays;
    std::optional<std::uint32_t> main_number;
  };
  virtual base::Result<Pass, DisplayError> pass(bool online) = 0;
};

std::string display_id(std::uint32_t number);
// "cg-" then an optional "+" then decimal digits that fit in 32 bits.
base::Result<std::uint32_t, DisplayError> parse_display_id(std::string_view id);

// Usable modes with all four sizes non-zero, largest first (pixel count,
// then refresh, then width), exact repeats removed.
std::vector<DisplayMode> usable_modes(const std::vector<RawMode>& modes);
DisplayInfo describe_display(const RawDisplay& raw, std::optional<std::uint32_t> main_number);

base::Result<std::vector<DisplayInfo>, DisplayError> enumerate_displays(DisplayEnumerator& platform, bool online);
// Active displays, else connected ones; no mirrors, no zero-sized ones;
// primary first, then left to right, then top to bottom.
base::Result<std::vector<DisplayInfo>, DisplayError> list_displays(DisplayEnumerator& platform);
// The filter and order of list_displays on an enumerated list.
std::vector<DisplayInfo> listed_displays(std::vector<DisplayInfo> displays);

// "Virtual {w}x{h}" from the bounds, truncated toward zero, negative as 0.
std::string virtual_display_name(const DisplayBounds& bounds);
std::uint32_t truncate_u32(double v);

base::Json display_info_json(const DisplayInfo& info);
base::Json display_list_json(const std::vector<DisplayInfo>& displays);

// The desktop rectangle the screen source crops to for display `id` (one
// of list_displays); NotAttached when it is not listed.
base::Result<capture::CaptureRegion, DisplayError> capture_region_of(DisplayEnumerator& platform, std::string_view id);

// The XRandR pass on `x_display` (empty: $DISPLAY).
std::unique_ptr<DisplayEnumerator> make_randr_enumerator(std::string x_display = {});

}  // namespace tr::display
