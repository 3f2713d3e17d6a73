/*
 * Turns a pointer position sent as two 16-bit fractions of the whole desktop into a point on one
 * display. Both mapping functions go through choose, which scales the fraction over the box around
 * all displays and snaps it to the nearest one; they differ only in the units they return. They
 * index the layout unchecked, so it must first pass check_layout, which refuses an empty one.
 */
#include "tr/input/pointer_mapping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tr::input {
namespace {

struct Rect {
  double x0, y0, x1, y1;
};

// Only the origin is multiplied by scale; width and height already count pixels. With x 1280,
// scale 2 and width 800 the rectangle spans 2560 to 3360.
Rect pixel_rect(const LayoutDisplay& d) {
  return {d.x * d.scale, d.y * d.scale, d.x * d.scale + d.width, d.y * d.scale + d.height};
}

struct Chosen {
  std::size_t index;
  double px, py;  // clamped into the display, layout pixels
};

Chosen choose(const DisplayLayout& layout, std::uint16_t x, std::uint16_t y) {
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  for (const LayoutDisplay& d : layout) {
    const Rect r = pixel_rect(d);
    min_x = std::min(min_x, r.x0);
    min_y = std::min(min_y, r.y0);
    max_x = std::max(max_x, r.x1);
    max_y = std::max(max_y, r.y1);
  }
  // Dividing by 65535 rather than 65536 lets the largest input reach the far edge exactly.
  const double px = min_x + (x / 65535.0) * (max_x - min_x);
  const double py = min_y + (y / 65535.0) * (max_y - min_y);

  std::size_t best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const Rect r = pixel_rect(layout[i]);
    const double cx = std::clamp(px, r.x0, r.x1);
    const double cy = std::clamp(py, r.y0, r.y1);
    const double distance = std::abs(px - cx) + std::abs(py - cy);
    // Strictly less: a containing display (distance 0) or the earlier of equals wins.
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
      if (distance == 0) break;
    }
  }
  const Rect r = pixel_rect(layout[best]);
  return {best, std::clamp(px, r.x0, r.x1), std::clamp(py, r.y0, r.y1)};
}

}  // namespace

DisplayLayout default_display_layout() { return {LayoutDisplay{0.0, 0.0, 1.0, 1920, 1080}}; }

base::Result<void, InputError> check_layout(const DisplayLayout& layout) {
  if (layout.empty()) return base::Err{InputError::invalid_layout()};
  for (const LayoutDisplay& d : layout) {
    // Written as a negated comparison so that a NaN scale is refused too.
    if (!(d.scale > 0) || !std::isfinite(d.scale) || !std::isfinite(d.x) || !std::isfinite(d.y) || d.width == 0 ||
        d.height == 0) {
      return base::Err{InputError::invalid_layout()};
    }
  }
  return base::ok_result;
}

GlobalPoint map_pointer(const DisplayLayout& layout, std::uint16_t x, std::uint16_t y) {
  const Chosen c = choose(layout, x, y);
  const LayoutDisplay& d = layout[c.index];
  // Only the offset inside the display is divided by scale, since d.x is already in global units.
  return {d.x + (c.px - d.x * d.scale) / d.scale, d.y + (c.py - d.y * d.scale) / d.scale};
}

PixelPoint map_pointer_pixel(const DisplayLayout& layout, std::uint16_t x, std::uint16_t y) {
  const Chosen c = choose(layout, x, y);
  const Rect r = pixel_rect(layout[c.index]);
  // Pixel cells: the far edge belongs to the last pixel of the display.
  const double last_x = std::max(r.x0, r.x1 - 1.0);
  const double last_y = std::max(r.y0, r.y1 - 1.0);
  // Floor, unlike a bare cast, rounds down left of the origin as well: -0.5 becomes -1.
  return {static_cast<std::int32_t>(std::floor(std::min(c.px, last_x))),
          static_cast<std::int32_t>(std::floor(std::min(c.py, last_y)))};
}

}  // namespace tr::input
