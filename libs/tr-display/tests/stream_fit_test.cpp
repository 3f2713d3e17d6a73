// Fitting a requested stream to a display and the encoder, and reading the
// request the front end sends.

#include "tr/display/stream_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_displays.hpp"

namespace tr::display {
namespace {

// Builds a display at the origin from its size in points, its size in pixels and its rate. Points
// and pixels are given separately because the ratio between them matters to the fit: 2560 points
// against 5120 pixels gives a native scale of 2.0.
DisplayInfo display(double w, double h, std::uint32_t pw, std::uint32_t ph, double hz) {
  return describe_display(testing::raw_display(1, 0, 0, w, h, pw, ph, hz), 1u);
}

// Each case runs one request against one display and checks the whole result. Height follows from
// the fitted width and the display's aspect, and both sides come out even, rounded down but never
// below 2.
TEST(FitStream, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    DisplayInfo display;
    StreamRequest request;
    // Order is limiting factor, rate, scale, width, height. Scale is the final stream width over
    // the display's width in points, so 1000 pixels on a 1920-point display is 1000.0 / 1920. An
    // empty limiting factor means that no size limit cut the request.
    StreamFit expected;
  };
  const DisplayInfo retina5k = display(2560, 1440, 5120, 2880, 60);
  // A fixed 7680x4320 request is larger than this display's 3840x2160 pixels, so it is cut to
  // those pixels and reported as "display".
  const DisplayInfo uhd = display(1920, 1080, 3840, 2160, 60);
  // 7680x4320 at 120 Hz is about 3.98 billion pixels a second. The fit keeps the rate and shrinks
  // the picture to 5608x3154, about 2.12 billion. The height is 5608 * 2160 / 3840 = 3154.5, taken
  // down to 3154.
  const DisplayInfo uhd8k = display(3840, 2160, 7680, 4320, 120);
  // A requested rate of 0 takes the display's own 120 Hz, while 144 is lowered to 120 without
  // setting a limiting factor. The window case asks for 1200 * 2 = 2400 pixels across, and 2400 *
  // 982 / 1512 = 1558.7 becomes 1558.
  const DisplayInfo laptop = display(1512, 982, 3024, 1964, 120);
  // A 1000x1000 request keeps its width here and takes the 16:9 shape: 1000 * 1080 / 1920 = 562.5,
  // so 562. The window cases with a zero, negative or infinite ratio all fall back to 800x450
  // times 1.
  const DisplayInfo hd = display(1920, 1080, 1920, 1080, 60);
  // With no rate of its own, the display yields 1 Hz even though 60 was requested, so the result
  // never carries a zero rate here.
  const DisplayInfo no_rate = display(1920, 1080, 1920, 1080, 0);
  // Here shrinking stops at half size and the rate gives way as well: 4096 * 4096 * 126 is about
  // 2.11 billion pixels a second, while 127 Hz would need about 2.13 billion.
  const DisplayInfo square = display(8192, 8192, 8192, 8192, 240);
  // The 1 Hz request keeps the pixel rate low, so only the encoder's size limit can cut 16384 down
  // to 8192.
  const DisplayInfo huge = display(16384, 16384, 16384, 16384, 60);
  const Case cases[] = {
      {"native at its own size", retina5k, {NativeResolution{}, 60}, {std::nullopt, 60, 2.0, 5120, 2880}},
      {"fixed larger than the display", uhd, {FixedResolution{7680, 4320}, 60}, {"display", 60, 2.0, 3840, 2160}},
      {"8K at 120 Hz is over the pixel rate",
       uhd8k,
       {NativeResolution{}, 120},
       {"pixel-rate", 120, 5608.0 / 3840, 5608, 3154}},
      {"points at the display's rate", laptop, {PointsResolution{}, 0}, {std::nullopt, 120, 1.0, 1512, 982}},
      {"window at ratio 2, rate capped by the display",
       laptop,
       {MatchWindowResolution{1200, 800, 2}, 144},
       {std::nullopt, 120, 2400.0 / 1512, 2400, 1558}},
      {"fixed square follows the display's aspect",
       hd,
       {FixedResolution{1000, 1000}, 30},
       {std::nullopt, 30, 1000.0 / 1920, 1000, 562}},
      {"a display without a rate streams at 1 Hz",
       no_rate,
       {NativeResolution{}, 60},
       {std::nullopt, 1, 1.0, 1920, 1080}},
      {"ratio 0 counts as 1", hd, {MatchWindowResolution{800, 450, 0}, 60}, {std::nullopt, 60, 800.0 / 1920, 800, 450}},
      {"negative ratio counts as 1",
       hd,
       {MatchWindowResolution{800, 450, -2}, 60},
       {std::nullopt, 60, 800.0 / 1920, 800, 450}},
      {"infinite ratio counts as 1",
       hd,
       {MatchWindowResolution{800, 450, inf}, 60},
       {std::nullopt, 60, 800.0 / 1920, 800, 450}},
      {"1x1 is treated as 2x2", hd, {FixedResolution{1, 1}, 60}, {std::nullopt, 60, 2.0 / 1920, 2, 2}},
      {"8192 square at 240 Hz: halved, rate from what is left",
       square,
       {NativeResolution{}, 240},
       {"pixel-rate", 126, 0.5, 4096, 4096}},
      {"over the encoder's size", huge, {NativeResolution{}, 1}, {"encoder", 1, 0.5, 8192, 8192}},
      {"odd size is made even",
       display(1001, 601, 1001, 601, 60),
       {NativeResolution{}, 60},
       {std::nullopt, 60, 1000.0 / 1001, 1000, 600}},
  };
  for (const Case& c : cases) {
    // Default limits are used, so the "encoder" and "pixel-rate" expectations depend on the
    // defaults in EncoderLimits and must change with them.
    const StreamFit fit = fit_stream(c.display, c.request, EncoderLimits{});
    EXPECT_EQ(fit.width, c.expected.width) << c.what;
    EXPECT_EQ(fit.height, c.expected.height) << c.what;
    EXPECT_DOUBLE_EQ(fit.refresh_hz, c.expected.refresh_hz) << c.what;
    // Expected scales are written as quotients because most have no exact decimal form. The
    // comparison allows a few units in the last place.
    EXPECT_DOUBLE_EQ(fit.scale, c.expected.scale) << c.what;
    EXPECT_EQ(fit.limited_by, c.expected.limited_by) << c.what;
  }
}

TEST(FitStream, Json) {
  // The initializer order differs from the order of the JSON keys. Whole numbers in floating-point
  // fields still print with a fraction, as 60.0 and 2.0, and an empty limiting factor prints as
  // null.
  EXPECT_EQ(base::dump_json(stream_fit_json({std::nullopt, 60, 2, 5120, 2880})),
            R"({"width":5120,"height":2880,"refreshHz":60.0,"scale":2.0,"limitedBy":null})");
  // JSON has no NaN, so a rate that is not a number is written as null.
  EXPECT_EQ(base::dump_json(stream_fit_json({"pixel-rate", std::nan(""), 1.5, 2, 2})),
            R"({"width":2,"height":2,"refreshHz":null,"scale":1.5,"limitedBy":"pixel-rate"})");
}

// Reading checks shape and types, not sense: a rate of -1.5 and a height of 0 pass, and an unknown
// key is ignored. A two-element array is accepted as resolution then rate. Sizes must fit 32
// unsigned bits, so 4294967295 is read and 4294967296 is refused.
TEST(StreamRequestReading, Cases) {
  struct Case {
    const char* json;
    // Empty for inputs that must be refused; only then is the error text compared.
    std::optional<StreamRequest> expected;
    const char* error;
  };
  const Case cases[] = {
      {R"({"resolution":{"kind":"native"},"refreshHz":60})", StreamRequest{NativeResolution{}, 60}, ""},
      {R"({"resolution":{"kind":"points"},"refreshHz":-1.5,"extra":true})", StreamRequest{PointsResolution{}, -1.5},
       ""},
      {R"({"resolution":{"kind":"fixed","width":4294967295,"height":0},"refreshHz":0})",
       StreamRequest{FixedResolution{4294967295u, 0}, 0}, ""},
      {R"({"resolution":{"kind":"matchWindow","width":1200,"height":800,"devicePixelRatio":2},"refreshHz":144.5})",
       StreamRequest{MatchWindowResolution{1200, 800, 2}, 144.5}, ""},
      {R"([{"kind":"native"},30])", StreamRequest{NativeResolution{}, 30}, ""},
      {R"({"resolution":{"kind":"native"}})", std::nullopt, "missing field `refreshHz`"},
      {R"({"refreshHz":1})", std::nullopt, "missing field `resolution`"},
      {R"({"resolution":{"kind":"huge"},"refreshHz":1})", std::nullopt,
       "unknown variant `huge`, expected one of `native`, `points`, `matchWindow`, `fixed`"},
      {R"({"resolution":{},"refreshHz":1})", std::nullopt, "missing field `kind`"},
      {R"({"resolution":{"kind":"fixed","width":-1,"height":2},"refreshHz":1})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"resolution":{"kind":"fixed","width":4294967296,"height":2},"refreshHz":1})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"resolution":{"kind":"fixed","width":2},"refreshHz":1})", std::nullopt, "missing field `height`"},
      {R"({"resolution":{"kind":"matchWindow","width":2,"height":2},"refreshHz":1})", std::nullopt,
       "missing field `devicePixelRatio`"},
      {R"({"resolution":{"kind":"native"},"refreshHz":"60"})", std::nullopt,
       "invalid type: string \"60\", expected f64"},
      {R"([{"kind":"native"}])", std::nullopt, "invalid length 1, expected struct StreamRequest with 2 elements"},
      {R"("native")", std::nullopt, "invalid type: string \"native\", expected struct StreamRequest"},
  };
  for (const Case& c : cases) {
    auto json = base::parse_json(c.json);
    // Every input is valid JSON, even the refused ones, so a refusal below comes from the request
    // reader and not from the parser.
    ASSERT_TRUE(json) << c.json;
    auto r = parse_stream_request(*json);
    if (c.expected) {
      // Stops the test here on failure, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      // The whole message is compared, so a change of wording in the reader has to be made here
      // too.
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace tr::display
