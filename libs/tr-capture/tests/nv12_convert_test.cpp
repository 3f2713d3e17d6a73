/*
 * Checks the conversion of four-byte BGRA pixels to NV12, a full-size luma plane followed by a
 * half-size plane of interleaved Cb and Cr. Known colours and a hand-worked chroma mean fix the
 * expected values for both settings of the simd flag. Random images then hold the vector path to
 * the portable loop byte for byte, across widths that leave tails. The last test goes through the
 * converter object, which also scales and can refuse its arguments.
 */
#include "tr/capture/nv12_convert.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace tr::capture {
namespace {

struct Bgra {
  std::uint8_t b, g, r;
};

struct ColourCase {
  const char* name;
  Bgra colour;
  std::uint8_t y, cb, cr;
};

// BT.601 video-range values of the primaries and the extremes, rounded from
// the exact matrix (red's luma is 81.48, green's 144.55).
const ColourCase kColours[] = {
    {"black", {0, 0, 0}, 16, 128, 128},  {"white", {255, 255, 255}, 235, 128, 128},
    {"red", {0, 0, 255}, 81, 90, 240},   {"green", {0, 255, 0}, 145, 54, 34},
    {"blue", {255, 0, 0}, 41, 240, 110}, {"mid grey", {128, 128, 128}, 126, 128, 128},
};

// Builds a tightly packed image, so its stride is w * 4. Widening w to size_t first keeps the
// product from wrapping in 32 bits.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, Bgra c, std::uint8_t alpha) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.b;
    px[i + 1] = c.g;
    px[i + 2] = c.r;
    px[i + 3] = alpha;
  }
  return px;
}

TEST(Nv12Convert, SolidColoursGiveTheirVideoRangeValuesOnEveryPath) {
  for (const ColourCase& c : kColours) {
    for (const bool simd : {false, true}) {
      // 70 x 5: two vector blocks, a scalar tail and an odd last row.
      constexpr std::uint32_t w = 70, h = 5;
      // The fourth byte is ignored, whatever the server left there.
      const auto px = solid(w, h, c.colour, 0x5A);
      PixelBuffer out(PixelFormat::Nv12, w, h);
      bgra_to_nv12_rows(px.data(), w * 4, w, h, 0, h, out, simd);
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          // Rows are addressed through bytes_per_row because a plane's rows may be longer than the
          // 70 visible bytes.
          ASSERT_EQ(out.plane(0)[y * out.bytes_per_row(0) + x], c.y) << c.name << " simd " << simd << " at " << x;
        }
      }
      // With five rows the last one has no partner below it. Taking the count from plane_rows(1)
      // includes the chroma row made from that single row.
      for (std::uint32_t y = 0; y < out.plane_rows(1); ++y) {
        for (std::uint32_t x = 0; x < w / 2; ++x) {
          const std::uint8_t* uv = out.plane(1) + y * out.bytes_per_row(1) + 2 * x;
          ASSERT_EQ(uv[0], c.cb) << c.name << " simd " << simd;
          ASSERT_EQ(uv[1], c.cr) << c.name << " simd " << simd;
        }
      }
    }
  }
}

TEST(Nv12Convert, ChromaIsTheMeanOfEachTwoByTwoBlock) {
  // A red and a blue column in one block: the chroma of their mean, purple.
  constexpr std::uint32_t w = 64, h = 2;
  std::vector<std::uint8_t> px(w * h * 4, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (y * w + x) * 4;
      if (x % 2 == 0)
        p[2] = 255;  // red
      else
        p[0] = 255;  // blue
    }
  }
  for (const bool simd : {false, true}) {
    PixelBuffer out(PixelFormat::Nv12, w, h);
    bgra_to_nv12_rows(px.data(), w * 4, w, h, 0, h, out, simd);
    EXPECT_EQ(out.plane(0)[0], 81) << simd;
    // Luma stays per pixel even though the two columns share chroma: column 0 is pure red (81),
    // column 1 pure blue (41).
    EXPECT_EQ(out.plane(0)[1], 41) << simd;
    // Half red, half blue: Cb 128 + 37.1, Cr 128 + 46.9.
    EXPECT_EQ(out.plane(1)[0], 128 + 37) << simd;
    EXPECT_EQ(out.plane(1)[1], 128 + 47) << simd;
  }
}

struct SizeCase {
  const char* name;
  std::uint32_t w, h;
  std::size_t stride_padding;
};

TEST(Nv12Convert, VectorPathGivesTheSameBytesAsThePortableLoop) {
  if (!nv12_simd_available()) GTEST_SKIP() << "no AVX2 on this processor";
  const SizeCase cases[] = {
      {"narrower than one block", 7, 3, 0}, {"one block", 32, 2, 0},        {"block and odd tail", 65, 9, 12},
      {"full HD", 1920, 1080, 0},           {"odd everything", 1001, 7, 4},
  };
  // A fixed seed gives the same pixels on every run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  for (const SizeCase& c : cases) {
    // Padding makes the stride differ from the pixel width, which catches code that steps by w *
    // 4: the 65-pixel case has 260 bytes of pixels and a stride of 272.
    const std::size_t stride = std::size_t{c.w} * 4 + c.stride_padding;
    std::vector<std::uint8_t> px(stride * c.h);
    for (auto& b : px) b = static_cast<std::uint8_t>(random());
    PixelBuffer portable(PixelFormat::Nv12, c.w, c.h);
    PixelBuffer vector(PixelFormat::Nv12, c.w, c.h);
    bgra_to_nv12_rows(px.data(), stride, c.w, c.h, 0, c.h, portable, false);
    bgra_to_nv12_rows(px.data(), stride, c.w, c.h, 0, c.h, vector, true);
    for (int p = 0; p < 2; ++p) {
      // Compares just the bytes that carry pixels, since row padding has no defined content. An
      // odd width rounds up to a whole Cb/Cr pair: 65 luma bytes, but 66 chroma bytes.
      const std::size_t row_bytes = p == 0 ? c.w : (c.w + 1) / 2 * 2;
      for (std::uint32_t y = 0; y < portable.plane_rows(p); ++y) {
        ASSERT_EQ(std::memcmp(portable.plane(p) + y * portable.bytes_per_row(p),
                              vector.plane(p) + y * vector.bytes_per_row(p), row_bytes),
                  0)
            << c.name << " plane " << p << " row " << y;
      }
    }
  }
}

TEST(Nv12Convert, ConverterScalesOtherSizesAndRefusesWrongBuffers) {
  const auto px = solid(64, 32, {255, 255, 255}, 255);
  Nv12Converter converter;
  PixelBuffer half(PixelFormat::Nv12, 32, 16);
  ASSERT_TRUE(converter.convert(px.data(), 64 * 4, 64, 32, half));
  // A white image must stay white when halved. The tolerance of 1 leaves room for rounding in the
  // scaler.
  EXPECT_NEAR(half.plane(0)[5 * half.bytes_per_row(0) + 5], 235, 1);
  PixelBuffer bgra(PixelFormat::Bgra, 64, 32);
  // This target has the source's exact size, so its format is the one reason to refuse it. The
  // next call has a usable target and a source width of zero.
  EXPECT_FALSE(converter.convert(px.data(), 64 * 4, 64, 32, bgra));
  EXPECT_FALSE(converter.convert(px.data(), 64 * 4, 0, 32, half));
}

}  // namespace
}  // namespace tr::capture
