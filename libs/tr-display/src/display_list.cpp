/*
 * Turns the raw displays a platform enumerator reports into the list shown to users, and that list
 * into JSON. The path runs from enumerate_displays, which describes each raw display, through
 * listed_displays, which filters and sorts, to list_displays, which falls back to the wider online
 * pass when no display is active. capture_region_of looks ids up in that same list, so what cannot
 * be listed cannot be captured by id. Nothing is kept between calls; each one asks the platform
 * again.
 */
#include "tr/display/display_list.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tr::display {

using base::Err;
using base::Json;

std::string display_id(std::uint32_t number) { return std::string(kDisplayIdPrefix) + std::to_string(number); }

// Accepts the prefix, an optional "+" and decimal digits, so leading zeros parse too, though
// display_id does not write them.
base::Result<std::uint32_t, DisplayError> parse_display_id(std::string_view id) {
  auto refuse = [&] { return Err{DisplayError::not_attached(std::string(id))}; };
  if (!id.starts_with(kDisplayIdPrefix)) return refuse();
  std::string_view rest = id.substr(kDisplayIdPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return refuse();
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return refuse();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is:
    // 4294967295 passes and 4294967296 is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return refuse();
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<DisplayMode> usable_modes(const std::vector<RawMode>& modes) {
  std::vector<DisplayMode> kept;
  for (const RawMode& m : modes) {
    const DisplayMode& d = m.mode;
    if (m.usable && d.width && d.height && d.pixel_width && d.pixel_height) kept.push_back(d);
  }
  // Rates that do not compare (NaN) count as equal.
  std::stable_sort(kept.begin(), kept.end(), [](const DisplayMode& a, const DisplayMode& b) {
    // Widened first, because a 65536x65536 product would wrap to 0 in 32 bits.
    const std::uint64_t pa = std::uint64_t{a.pixel_width} * a.pixel_height;
    const std::uint64_t pb = std::uint64_t{b.pixel_width} * b.pixel_height;
    if (pa != pb) return pa > pb;
    if (a.refresh_hz > b.refresh_hz) return true;
    if (a.refresh_hz < b.refresh_hz) return false;
    return a.width > b.width;
  });
  std::vector<DisplayMode> unique;
  // Compares with the last kept mode, so a run of equal neighbours left by the sort shrinks to
  // one.
  for (const DisplayMode& m : kept) {
    // Exact field equality: a NaN rate never equals, as the platform would see it.
    if (!unique.empty() && unique.back() == m) continue;
    unique.push_back(m);
  }
  return unique;
}

DisplayInfo describe_display(const RawDisplay& raw, std::optional<std::uint32_t> main_number) {
  DisplayInfo info;
  info.cg_id = raw.number;
  info.id = display_id(raw.number);
  if (raw.current) {
    info.pixel_width = raw.current->pixel_width;
    info.pixel_height = raw.current->pixel_height;
    info.refresh_hz = raw.current->refresh_hz;
  }
  info.bounds = raw.bounds;
  info.builtin = raw.builtin;
  // A display can be primary by the pass's main number or by its own flag; the latter serves
  // displays that are not outputs.
  info.primary = (main_number && *main_number == raw.number) || raw.main;
  // Number 0 means it mirrors nothing, the same as no value.
  if (raw.mirrors && *raw.mirrors != 0) info.mirror_of = display_id(*raw.mirrors);
  // Pixels per point: 3840 pixels over a width of 1920 give 2. Without a mode or a width it stays
  // 1, which also avoids dividing by zero.
  info.scale = (info.pixel_width != 0 && info.bounds.w > 0) ? info.pixel_width / info.bounds.w : 1.0;
  info.name = std::string(info.builtin ? "Built-in" : "Display") + " " + std::to_string(info.pixel_width) + "x" +
              std::to_string(info.pixel_height) + (info.primary ? " (main)" : "");
  info.modes = usable_modes(raw.modes);
  return info;
}

base::Result<std::vector<DisplayInfo>, DisplayError> enumerate_displays(DisplayEnumerator& platform, bool online) {
  auto pass = platform.pass(online);
  if (!pass) return Err{std::move(pass.error())};
  std::vector<DisplayInfo> out;
  out.reserve(pass->displays.size());
  for (const RawDisplay& raw : pass->displays) out.push_back(describe_display(raw, pass->main_number));
  return out;
}

std::vector<DisplayInfo> listed_displays(std::vector<DisplayInfo> displays) {
  // Written as !(w > 0) so that a NaN size is dropped along with zero and negative ones.
  std::erase_if(displays, [](const DisplayInfo& d) { return d.mirror_of || !(d.bounds.w > 0) || !(d.bounds.h > 0); });
  std::stable_sort(displays.begin(), displays.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
    // The primary comes first wherever it stands; the others go left to right, then top to bottom.
    if (a.primary != b.primary) return a.primary;
    if (a.bounds.x < b.bounds.x) return true;
    if (a.bounds.x > b.bounds.x) return false;
    return a.bounds.y < b.bounds.y;
  });
  return displays;
}

base::Result<std::vector<DisplayInfo>, DisplayError> list_displays(DisplayEnumerator& platform) {
  auto active = enumerate_displays(platform, false);
  if (!active) return active;
  // The online pass also reports connected displays that show nothing; the no-displays error is
  // kept for when that is empty too.
  if (active->empty()) {
    auto online = enumerate_displays(platform, true);
    if (!online) return online;
    if (online->empty()) return Err{DisplayError::no_displays()};
    return listed_displays(std::move(online.value()));
  }
  return listed_displays(std::move(active.value()));
}

base::Result<capture::CaptureRegion, DisplayError> capture_region_of(DisplayEnumerator& platform, std::string_view id) {
  auto list = list_displays(platform);
  if (!list) return Err{std::move(list.error())};
  for (const DisplayInfo& d : *list) {
    if (d.id != id) continue;
    // Points are pixels on X11; the bounds are whole numbers there.
    const auto coordinate = [](double v) {
      // Floors, so -0.5 becomes -1 and not 0, and clamps first because converting an out-of-range
      // double is undefined.
      return static_cast<std::int32_t>(std::clamp(std::floor(v), -2147483648.0, 2147483647.0));
    };
    return capture::CaptureRegion{coordinate(d.bounds.x), coordinate(d.bounds.y), truncate_u32(d.bounds.w),
                                  truncate_u32(d.bounds.h)};
  }
  return Err{DisplayError::not_attached(std::string(id))};
}

// Drops the fraction and saturates: 1279.9 gives 1279, while negatives and NaN give 0.
std::uint32_t truncate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::string virtual_display_name(const DisplayBounds& bounds) {
  return "Virtual " + std::to_string(truncate_u32(bounds.w)) + "x" + std::to_string(truncate_u32(bounds.h));
}

// Leaves out cg_id and mirror_of: the id already carries the number, and listed displays mirror
// nothing.
Json display_info_json(const DisplayInfo& info) {
  Json j = Json::object();
  j["id"] = info.id;
  j["name"] = info.name;
  Json bounds = Json::object();
  bounds["x"] = base::json_f64(info.bounds.x);
  bounds["y"] = base::json_f64(info.bounds.y);
  bounds["w"] = base::json_f64(info.bounds.w);
  bounds["h"] = base::json_f64(info.bounds.h);
  j["bounds"] = std::move(bounds);
  j["pixelWidth"] = info.pixel_width;
  j["pixelHeight"] = info.pixel_height;
  j["scale"] = base::json_f64(info.scale);
  j["refreshHz"] = base::json_f64(info.refresh_hz);
  j["primary"] = info.primary;
  j["builtin"] = info.builtin;
  j["isVirtual"] = info.is_virtual;
  Json modes = Json::array();
  for (const DisplayMode& m : info.modes) {
    Json mode = Json::object();
    mode["width"] = m.width;
    mode["height"] = m.height;
    mode["pixelWidth"] = m.pixel_width;
    mode["pixelHeight"] = m.pixel_height;
    mode["refreshHz"] = base::json_f64(m.refresh_hz);
    modes.push_back(std::move(mode));
  }
  j["modes"] = std::move(modes);
  return j;
}

Json display_list_json(const std::vector<DisplayInfo>& displays) {
  Json list = Json::array();
  for (const DisplayInfo& d : displays) list.push_back(display_info_json(d));
  return list;
}

}  // namespace tr::display
