#pragma once
// Where a viewer's normalised pointer position lands on the host. The viewer
// sends 0..65535 on each axis over the bounding box of every display; the
// point is then kept on a real display, so the gaps between displays of
// different sizes are never a destination.

#include <cstdint>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/input/input_error.hpp"

namespace tr::input {

// One display. x, y: top-left corner in global coordinates (X root-window
// pixels here); scale: pixels per global unit (1.0 on X11); width, height in
// pixels. Its pixel rectangle is [x·scale, x·scale + width] × [y·scale, y·scale + height].
struct LayoutDisplay {
  double x = 0;
  double y = 0;
  double scale = 1.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LayoutDisplay&) const = default;
};

// Ordered and non-empty; earlier displays win ties.
using DisplayLayout = std::vector<LayoutDisplay>;

// The layout a sink uses when the display reports none.
DisplayLayout default_display_layout();

// Empty layout, a scale that is not greater than 0 (or not finite), or a
// display without pixels: InvalidLayout.
base::Result<void, InputError> check_layout(const DisplayLayout& layout);

struct GlobalPoint {
  double x = 0;
  double y = 0;
};

// The point in global coordinates for a move to (x, y), both 0..65535.
// The layout must have passed check_layout.
GlobalPoint map_pointer(const DisplayLayout& layout, std::uint16_t x, std::uint16_t y);

// The same point as the root-window pixel the pointer is put on: the far
// edges of a display (x + width) fall on its last pixel, so 65535 is the
// bottom-right pixel and never off the screen.
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};
PixelPoint map_pointer_pixel(const DisplayLayout& layout, std::uint16_t x, std::uint16_t y);

}  // namespace tr::input
