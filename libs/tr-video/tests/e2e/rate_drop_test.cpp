// The session encoder at full HD through a rate drop, decoded as a viewer
// would: slow (a few hundred 1080p frames), hence end to end.

#include <gtest/gtest.h>

#include <vector>

#include "decode_util.hpp"
#include "tr/capture/synthetic_source.hpp"
#include "tr/video/encoder.hpp"

namespace tr::video {
namespace {

using testing::TestDecoder;
using tr::capture::CapturedFrame;
using tr::capture::PixelBuffer;
using tr::capture::PixelFormat;

// Frame n of the test pattern at 60 frames per second.
CapturedFrame full_hd_pattern(std::uint64_t n) {
  auto buffer = std::make_shared<PixelBuffer>(PixelFormat::Nv12, 1920, 1080);
  tr::capture::draw_test_pattern(*buffer, n, tr::capture::synthetic_caption(n, 1000 + n * 16'667));
  const auto pts = static_cast<std::int64_t>(1000 + n * 16'667);
  return CapturedFrame{buffer, n, pts, static_cast<std::uint64_t>(pts), 1920, 1080, false};
}

EncodedFrame encode_ok(VideoEncoder& encoder, const CapturedFrame& frame, const EncodeOptions& options = {}) {
  auto out = encoder.encode_with(frame, options);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message());
  EXPECT_TRUE(out.ok() && out->has_value()) << "encoder dropped frame " << frame.seq;
  return out.ok() && out->has_value() ? std::move(**out) : EncodedFrame{};
}

// After a rate drop, a keyframe still carries a clean picture and the frames
// after it stay clean, while every 2 s stay within 10 % of the new target.
TEST(Encoder, KeyframeAfterARateDropLooksRight) {
  constexpr std::uint32_t kHigh = 15'000'000, kLow = 4'000'000;
  auto made = create_video_encoder(kHigh, false);
  ASSERT_TRUE(made.ok()) << made.error();
  VideoEncoder& encoder = **made;
  TestDecoder decoder(VideoCodec::H264);
  std::uint64_t n = 0;
  for (; n < 30; ++n) ASSERT_TRUE(decoder.decode(encode_ok(encoder, full_hd_pattern(n)).data));
  ASSERT_TRUE(encoder.set_bitrate(kLow).ok());
  std::vector<std::size_t> sizes;
  double keyframe_psnr = 0, after_sum = 0;
  for (std::uint64_t i = 0; i < 150; ++i, ++n) {
    const CapturedFrame frame = full_hd_pattern(n);
    const EncodedFrame out = encode_ok(encoder, frame, EncodeOptions{{}, i == 0, false});
    if (i == 0) {
      ASSERT_TRUE(out.keyframe);
    }
    sizes.push_back(out.data.size());
    if (i > 60) continue;
    auto picture = decoder.decode(out.data);
    ASSERT_TRUE(picture) << "frame " << i;
    const double psnr = testing::luma_psnr(*frame.pixel_buffer, *picture);
    if (i == 0) {
      keyframe_psnr = psnr;
    } else {
      after_sum += psnr;
    }
  }
  EXPECT_GE(keyframe_psnr, 30.0) << "keyframe of " << sizes[0] << " bytes";
  EXPECT_GE(after_sum / 60, 30.0) << "mean of the 60 frames after it";
  for (std::size_t first = 0; first + 120 <= sizes.size(); ++first) {
    std::size_t bytes = 0;
    for (std::size_t i = first; i < first + 120; ++i) bytes += sizes[i];
    EXPECT_LE(bytes * 8 / 2, std::size_t{kLow} * 11 / 10) << "2 s from frame " << first;
  }
}

}  // namespace
}  // namespace tr::video
