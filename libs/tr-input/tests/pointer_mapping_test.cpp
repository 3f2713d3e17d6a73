/*
 * Checks how a pair of 16-bit pointer coordinates lands on a display layout. The value 0 to 65535
 * spans the box around all displays, map_pointer returns the point in global units and
 * map_pointer_pixel the pixel under it. A point in a gap moves to the nearest display. The last
 * test covers check_layout, which refuses layouts that offer nothing to map onto.
 */
#include "tr/input/pointer_mapping.hpp"

#include <gtest/gtest.h>

namespace tr::input {
namespace {

TEST(PointerMappingTest, DefaultLayoutCornersAndMiddle) {
  struct Case {
    const char* name;
    std::uint16_t x, y;
    double gx, gy;
    PixelPoint pixel;
  };
  // The full value 65535 maps to 1920.0, one past the last column, so the pixel is held at 1919.
  // The value 32768 gives about 960.015, which becomes pixel 960.
  const Case cases[] = {
      {"top-left", 0, 0, 0.0, 0.0, {0, 0}},
      {"bottom-right is the last pixel", 65535, 65535, 1920.0, 1080.0, {1919, 1079}},
      {"middle", 32768, 32768, 32768 / 65535.0 * 1920, 32768 / 65535.0 * 1080, {960, 540}},
      {"one step short of the right edge", 65534, 0, 65534 / 65535.0 * 1920, 0.0, {1919, 0}},
  };
  const DisplayLayout layout = default_display_layout();
  for (const Case& c : cases) {
    const GlobalPoint g = map_pointer(layout, c.x, c.y);
    EXPECT_NEAR(g.x, c.gx, 1e-9) << c.name;
    EXPECT_NEAR(g.y, c.gy, 1e-9) << c.name;
    EXPECT_EQ(map_pointer_pixel(layout, c.x, c.y), c.pixel) << c.name;
  }
  EXPECT_NEAR(map_pointer(layout, 32768, 32768).x, 960.01, 0.01);
}

TEST(PointerMappingTest, GapsBetweenDisplaysLandOnTheNearestDisplay) {
  // A 1920×1080 display, a 1280×1024 one to its right, and below it a gap:
  // the bounding box is 3200×1080.
  const DisplayLayout side_by_side = {{0, 0, 1.0, 1920, 1080}, {1920, 0, 1.0, 1280, 1024}};
  // Two 100×100 displays on a diagonal: the box's top-right corner (300, 0)
  // is 200 from each.
  const DisplayLayout diagonal = {{0, 0, 1.0, 100, 100}, {200, 200, 1.0, 100, 100}};
  // Same geometry in the other order, so only the position in the list can change which display
  // wins the tie.
  const DisplayLayout diagonal_reversed = {diagonal[1], diagonal[0]};
  // Scale 2 (HiDPI): 1000×1000 pixels are 500×500 global units.
  const DisplayLayout scaled = {{0, 0, 2.0, 1000, 1000}, {500, 0, 1.0, 800, 600}};
  struct Case {
    const char* name;
    const DisplayLayout* layout;
    std::uint16_t x, y;
    double gx, gy;
  };
  // The scaled layout's box is 1300×600 global units. Its bottom-left corner (0, 600) is 100 below
  // the first display and 500 left of the second, so it clamps to (0, 500).
  const Case cases[] = {
      {"inside the second display", &side_by_side, 49151, 0, 49151 / 65535.0 * 3200, 0},
      {"below the shorter display clamps to its bottom edge", &side_by_side, 65535, 65535, 3200, 1024},
      {"a tie keeps the earlier display", &diagonal, 65535, 0, 100, 0},
      {"a tie keeps the earlier display (order swapped)", &diagonal_reversed, 65535, 0, 300, 200},
      {"pixels become global units on a scaled display", &scaled, 0, 65535, 0, 500},
      {"a scaled display's right edge meets the next one", &scaled, 65535, 0, 500 + 800, 0},
  };
  for (const Case& c : cases) {
    const GlobalPoint g = map_pointer(*c.layout, c.x, c.y);
    EXPECT_NEAR(g.x, c.gx, 1e-6) << c.name;
    EXPECT_NEAR(g.y, c.gy, 1e-6) << c.name;
  }
  // Clamped points may sit on a display's right or bottom edge, which is already outside its
  // pixels: global (100, 0) becomes pixel (99, 0).
  EXPECT_EQ(map_pointer_pixel(diagonal, 65535, 0), (PixelPoint{99, 0}));
  EXPECT_EQ(map_pointer_pixel(diagonal_reversed, 65535, 0), (PixelPoint{299, 200}));
  EXPECT_EQ(map_pointer_pixel(side_by_side, 65535, 65535), (PixelPoint{3199, 1023}));
}

TEST(PointerMappingTest, CheckLayoutRefusesWhatCannotBeMapped) {
  struct Case {
    const char* name;
    DisplayLayout layout;
    bool ok;
  };
  const Case cases[] = {
      {"default", default_display_layout(), true},
      {"empty", {}, false},
      {"zero scale", {{0, 0, 0.0, 100, 100}}, false},
      {"negative scale", {{0, 0, -1.0, 100, 100}}, false},
      {"no pixels", {{0, 0, 1.0, 0, 100}}, false},
      {"negative origin is fine", {{-1920, 0, 1.0, 1920, 1080}, {0, 0, 1.0, 1920, 1080}}, true},
  };
  for (const Case& c : cases) {
    auto checked = check_layout(c.layout);
    EXPECT_EQ(checked.ok(), c.ok) << c.name;
    // The error is read only after a refusal; a layout wrongly accepted has already failed the
    // check above.
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "invalid display layout") << c.name;
    }
  }
}

}  // namespace
}  // namespace tr::input
