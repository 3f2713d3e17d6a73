// The display list: ids, naming, modes, filtering and order, and the JSON
// form, on displays described as plain records.

#include "tr/display/display_list.hpp"

#include <gtest/gtest.h>

#include "fake_displays.hpp"

namespace tr::display {
namespace {

using testing::FakeEnumerator;
using testing::raw_display;

// A parsed id is the exact lower-case prefix, at most one plus sign and then decimal digits,
// leading zeros allowed. The value has to fit 32 bits: 4294967295 is the last number accepted, and
// 4294967296 is refused instead of wrapping to 0.
TEST(DisplayId, Parsing) {
  struct Case {
    const char* id;
    std::optional<std::uint32_t> number;
  };
  const Case cases[] = {
      {"cg-1", 1u},
      {"cg-+5", 5u},
      {"cg-007", 7u},
      {"cg-4294967295", 4294967295u},
      {"cg-4294967296", std::nullopt},
      {"cg-99999999999999999999999", std::nullopt},
      {"cg-", std::nullopt},
      {"cg-x", std::nullopt},
      {"cg-+", std::nullopt},
      {"cg--1", std::nullopt},
      {"cg-1 ", std::nullopt},
      {"cg-+-1", std::nullopt},
      {"display-1", std::nullopt},
      {"CG-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_display_id(c.id);
    if (c.number) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(*r, *c.number) << c.id;
    } else {
      // A malformed id and an id of a display that is gone give the same message, which quotes the
      // id unchanged. For the empty id that leaves two spaces in a row, "display  is not
      // attached".
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().message(), std::string("display ") + c.id + " is not attached");
    }
  }
}

TEST(DisplayError, Texts) {
  EXPECT_EQ(DisplayError::no_displays().message(), "no displays are attached");
  EXPECT_EQ(DisplayError::not_attached("cg-3").message(), "display cg-3 is not attached");
  EXPECT_EQ(DisplayError::platform_unsupported("x").message(), "not supported on this platform: x");
  EXPECT_EQ(DisplayError::permission("y").message(), "permission needed: y");
  EXPECT_EQ(DisplayError::other("z").message(), "z");
}

TEST(DisplayDescription, NameScaleAndCurrentMode) {
  struct Case {
    const char* what;
    RawDisplay raw;
    std::optional<std::uint32_t> main;
    const char* name;
    double scale;
  };
  // The scale is pixels over points: 3024 / 1512 = 2.0. The name is built from the pixel size, not
  // from the 1512x982 points.
  RawDisplay panel = raw_display(1, 0, 0, 1512, 982, 3024, 1964, 120);
  panel.builtin = true;
  RawDisplay no_mode = raw_display(4, 0, 0, 800, 600, 0, 0, 0);
  // raw_display fills in a current mode even for zero sizes, so it has to be cleared to get a
  // display without one. The name then falls back to 0x0 and the scale to 1.0, although the bounds
  // are 800 points wide.
  no_mode.current.reset();
  RawDisplay main_flag = raw_display(5, 0, 0, 1920, 1080, 1920, 1080, 60);
  // The case below passes 9 as the main number while this record is number 5, so the "(main)"
  // suffix can only come from the record's own flag.
  main_flag.main = true;
  const Case cases[] = {
      {"built-in main panel at twice the points", panel, 1u, "Built-in 3024x1964 (main)", 2.0},
      {"external display", raw_display(2, 1512, 0, 2560, 1440, 2560, 1440, 60), 1u, "Display 2560x1440", 1.0},
      {"no current mode", no_mode, std::nullopt, "Display 0x0", 1.0},
      {"zero width bounds keep scale 1", raw_display(3, 0, 0, 0, 0, 1920, 1080, 60), 1u, "Display 1920x1080", 1.0},
      {"platform says main", main_flag, 9u, "Display 1920x1080 (main)", 1.0},
  };
  for (const Case& c : cases) {
    const DisplayInfo info = describe_display(c.raw, c.main);
    EXPECT_EQ(info.name, c.name) << c.what;
    EXPECT_DOUBLE_EQ(info.scale, c.scale) << c.what;
    EXPECT_EQ(info.id, "cg-" + std::to_string(c.raw.number)) << c.what;
    EXPECT_FALSE(info.is_virtual) << c.what;
  }
}

TEST(DisplayDescription, MirrorIsNamedById) {
  RawDisplay d = raw_display(2, 0, 0, 1920, 1080, 1920, 1080, 60);
  d.mirrors = 7;
  EXPECT_EQ(describe_display(d, std::nullopt).mirror_of, "cg-7");
  // Zero stands for "mirrors nothing" and must not become an id "cg-0".
  d.mirrors = 0;
  EXPECT_FALSE(describe_display(d, std::nullopt).mirror_of);
}

TEST(DisplayModes, SortedLargestFirstWithoutRepeats) {
  // Points and pixels are equal in the modes this makes; the one mode with twice as many pixels as
  // points is written out in the list instead.
  auto m = [](std::uint32_t w, std::uint32_t h, double hz, bool usable = true) {
    return RawMode{DisplayMode{hz, w, h, w, h}, usable};
  };
  // Eight modes go in and five come out: the unusable 2560x1440, the one with zero width and the
  // second 1920x1080 at 60 Hz are dropped. The unusable one would otherwise have been first, being
  // the largest.
  const std::vector<RawMode> raw = {
      m(1920, 1080, 60),        m(1280, 720, 60), m(1920, 1080, 120), m(1920, 1080, 60),
      m(2560, 1440, 60, false), m(0, 1080, 60),   m(1080, 1920, 60),  RawMode{DisplayMode{60, 960, 540, 1920, 1080}},
  };
  // 1920x1080 and 1080x1920 have the same number of pixels, so the rate decides between them first
  // and then the width in points: 1920, 1080, 960. 1280x720 comes last because it has the fewest
  // pixels, although its points are wider than 960.
  const std::vector<DisplayMode> expected = {
      {120, 1920, 1080, 1920, 1080},  // higher rate first
      {60, 1920, 1080, 1920, 1080},   // the repeat is listed once
      {60, 1080, 1920, 1080, 1920},   // same pixels and rate: wider points first
      {60, 960, 540, 1920, 1080},    {60, 1280, 720, 1280, 720},
  };
  EXPECT_EQ(usable_modes(raw), expected);
}

TEST(DisplayList, FiltersAndOrders) {
  FakeEnumerator platform;
  RawDisplay mirror = raw_display(4, 0, 0, 1920, 1080, 1920, 1080, 60);
  mirror.mirrors = 1;
  // The records are deliberately out of order. Displays 3 and 2 share x 1920, so their y values
  // 500 and 0 decide, which puts cg-2 before cg-3.
  platform.active = {
      raw_display(3, 1920, 500, 1280, 1024, 1280, 1024, 60),
      raw_display(2, 1920, 0, 1280, 500, 1280, 500, 60),
      mirror,
      raw_display(5, 0, 1080, 0, 768, 1024, 768, 60),
      raw_display(6, -1280, 0, 1280, 1024, 1280, 1024, 60),
      raw_display(1, 0, 0, 1920, 1080, 1920, 1080, 60),
  };
  // raw_display leaves the record's own main flag alone, so this number is what makes display 1
  // primary. It goes before cg-6 even though that one lies further left, at x -1280.
  platform.main_number = 1;
  auto list = list_displays(platform);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& d : *list) ids.push_back(d.id);
  // Primary first, the mirror and the zero-sized display dropped, equal x by y.
  EXPECT_EQ(ids, (std::vector<std::string>{"cg-1", "cg-6", "cg-2", "cg-3"}));
}

TEST(DisplayList, FallsBackToOnlineDisplays) {
  struct Case {
    const char* what;
    std::vector<RawDisplay> active, online;
    std::optional<DisplayError> error;
    std::vector<std::string> ids;
    std::optional<std::string> error_text;
  };
  // The first case fills both lists with different displays, so a result that merged them would
  // show. The error "no displays are attached" depends on what the platform reports, before
  // filtering: a lone zero-sized display is reported and then filtered out, which gives an empty
  // list and no error.
  const Case cases[] = {
      {"active listed",
       {raw_display(1, 0, 0, 10, 10, 10, 10, 60)},
       {raw_display(2, 0, 0, 10, 10, 10, 10, 60)},
       {},
       {"cg-1"},
       {}},
      {"online when no active", {}, {raw_display(2, 0, 0, 10, 10, 10, 10, 60)}, {}, {"cg-2"}, {}},
      {"none at all", {}, {}, {}, {}, "no displays are attached"},
      {"only zero-sized online displays: an empty list", {}, {raw_display(2, 0, 0, 0, 0, 0, 0, 0)}, {}, {}, {}},
      {"platform error",
       {},
       {},
       DisplayError::other("XRandR display list failed (X error 2)"),
       {},
       "XRandR display list failed (X error 2)"},
  };
  for (const Case& c : cases) {
    FakeEnumerator platform;
    platform.active = c.active;
    platform.online_displays = c.online;
    platform.error = c.error;
    auto list = list_displays(platform);
    // A case with an error text expects failure and ends here, because reading the list of a
    // failed result would be invalid.
    if (c.error_text) {
      ASSERT_FALSE(list) << c.what;
      EXPECT_EQ(list.error().message(), *c.error_text) << c.what;
      continue;
    }
    ASSERT_TRUE(list) << c.what;
    std::vector<std::string> ids;
    for (const auto& d : *list) ids.push_back(d.id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
}

TEST(DisplayList, CaptureRegionOfAChosenDisplay) {
  FakeEnumerator platform;
  RawDisplay mirror = raw_display(3, 0, 0, 1920, 1080, 1920, 1080, 60);
  mirror.mirrors = 1;
  platform.active = {raw_display(1, 0, 0, 1920, 1080, 1920, 1080, 60),
                     raw_display(2, -1280, 200, 1280, 1024, 1280, 1024, 60), mirror};
  // Display 2 lies to the left of the main one, so its region keeps the negative x of -1280;
  // regions are in desktop coordinates and are not moved to start at zero.
  platform.main_number = 1;
  struct Case {
    const char* id;
    std::optional<capture::CaptureRegion> region;
  };
  const Case cases[] = {
      {"cg-1", capture::CaptureRegion{0, 0, 1920, 1080}},
      {"cg-2", capture::CaptureRegion{-1280, 200, 1280, 1024}},
      {"cg-3", std::nullopt},  // a mirror is not a display of its own
      {"cg-9", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = capture_region_of(platform, c.id);
    if (c.region) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(*r, *c.region) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().message(), std::string("display ") + c.id + " is not attached");
    }
  }
}

TEST(DisplayJson, KeyOrderAndNonFiniteNumbers) {
  // JSON has no NaN, so this refresh rate has to come out as null. The half point in x shows that
  // bounds are written as fractions and not rounded, and 2560 pixels over 1280 points gives the
  // scale 2.0.
  RawDisplay raw = raw_display(2, -1280.5, 0, 1280, 1024, 2560, 2048, std::numeric_limits<double>::quiet_NaN());
  raw.modes = {RawMode{DisplayMode{75, 1280, 1024, 2560, 2048}}};
  DisplayInfo info = describe_display(raw, 2u);
  info.mirror_of = "cg-9";  // internal: not written
  // The comparison is on the written text and not on parsed values, so a change in key order, or 0
  // in place of 0.0, fails here.
  EXPECT_EQ(base::dump_json(display_info_json(info)),
            R"j({"id":"cg-2","name":"Display 2560x2048 (main)","bounds":{"x":-1280.5,"y":0.0,"w":1280.0,"h":1024.0},)j"
            R"j("pixelWidth":2560,"pixelHeight":2048,"scale":2.0,"refreshHz":null,"primary":true,"builtin":false,)j"
            R"j("isVirtual":false,"modes":[{"width":1280,"height":1024,"pixelWidth":2560,"pixelHeight":2048,)j"
            R"j("refreshHz":75.0}]})j");
}

TEST(DisplayNames, VirtualNameTruncates) {
  EXPECT_EQ(virtual_display_name({0, 0, 1600, 900}), "Virtual 1600x900");
  // Fractions are cut off, not rounded, so 1599.9 becomes 1599, and a negative height becomes 0
  // instead of wrapping to a huge unsigned number.
  EXPECT_EQ(virtual_display_name({0, 0, 1599.9, -3}), "Virtual 1599x0");
}

}  // namespace
}  // namespace tr::display
