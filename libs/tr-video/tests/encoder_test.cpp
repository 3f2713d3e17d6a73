/*
 * Runs the video encoder end to end: draws pattern or noise pictures, encodes them, decodes the
 * bytes with a test decoder and compares the luma with the source by PSNR. The parameterized tests
 * run once for H.264 and once for HEVC, the rest name their codec themselves. Most tests build an
 * encoder with make_encoder, stop if it is null, then push pictures through encode_ok. Encoder and
 * decoder both carry state from picture to picture, so a stream's output has to reach its decoder
 * in encoding order, and sequence numbers and times rise unless a test breaks that on purpose.
 */
#include "tr/video/encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "decode_util.hpp"
#include "tr/capture/synthetic_source.hpp"

namespace tr::video {
namespace {

using testing::TestDecoder;
using tr::capture::CapturedFrame;
using tr::capture::PixelBuffer;
using tr::capture::PixelFormat;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;

// Frame n of the test pattern, as the synthetic source draws it.
CapturedFrame pattern_frame(std::uint64_t n, std::uint32_t w = kWidth, std::uint32_t h = kHeight) {
  // Times follow from n at about 60 pictures a second: frame 3 has a presentation time of 1000 + 3
  // * 16'666 = 50'998 us and a second timestamp 1000 us later. The same n and size give the same
  // picture again, which lets a test redraw a source for comparison instead of keeping it.
  auto buffer = std::make_shared<PixelBuffer>(PixelFormat::Nv12, w, h);
  tr::capture::draw_test_pattern(*buffer, n, tr::capture::synthetic_caption(n, 1000 + n));
  return CapturedFrame{buffer, n, static_cast<std::int64_t>(1000 + n * 16'666), 2000 + n * 16'666, w, h, false};
}

// The keyframe interval of 120 is 2 s at 60 fps. Tests that encode fewer than 120 pictures can
// therefore put any keyframe after the first down to a request, a rate change or a new shape.
EncoderConfig config_for(VideoCodec codec, std::uint32_t bitrate = 4'000'000) {
  return EncoderConfig{kWidth, kHeight, 60, bitrate, 120, codec};
}

// A failure is recorded without ending the test, because gtest's ASSERT macros need a function
// returning void. The caller gets null and has to check it before use.
std::unique_ptr<VideoEncoder> make_encoder(const EncoderConfig& config, bool ltr = false) {
  auto made = create_video_encoder_with(config, ltr);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
  return made.ok() ? std::move(made.value()) : nullptr;
}

// For pictures that must come out: an error and a picture left out by the encoder both fail the
// test, and the caller then goes on with an empty frame. A test in which leaving pictures out is
// allowed has to call encode_with itself.
EncodedFrame encode_ok(VideoEncoder& encoder, const CapturedFrame& frame, const EncodeOptions& options = {}) {
  auto out = encoder.encode_with(frame, options);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message());
  EXPECT_TRUE(out.ok() && out->has_value()) << "encoder dropped frame " << frame.seq;
  return out.ok() && out->has_value() ? std::move(**out) : EncodedFrame{};
}

bool every_unit_has_long_start_code(const std::vector<std::uint8_t>& data) {
  // Only the number of units matters here, not their types, so the H.264 reading serves for HEVC
  // output as well.
  std::size_t units = testing::nal_types(VideoCodec::H264, data).size();
  std::size_t long_codes = 0;
  for (std::size_t i = 0; i + 4 <= data.size(); ++i) {
    // Emulation prevention keeps this pattern out of a unit's payload, so a match is a real start
    // code. A unit with only a three-byte code is counted in units but not here, which makes the
    // totals differ.
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) ++long_codes;
  }
  // The test for units comes first so that empty data returns false before data[0] is read.
  return units > 0 && long_codes == units && data[0] == 0 && data[3] == 1;
}

struct CodecCase {
  const char* name;
  VideoCodec codec;
  std::vector<int> keyframe_prefix;  // parameter-set NAL types at the front of a keyframe
  std::vector<int> idr_slices;       // NAL types of slices a decoder can start from
};

// The fixture holds nothing: each test builds its own encoder, so no rate control or reference
// state passes from one test to the next.
class EncoderPerCodec : public ::testing::TestWithParam<CodecCase> {};

// One decoder sees all 20 pictures in order, since those after the first are not keyframes and
// build on what was decoded before. A fault in one picture would thus also show in the ones after
// it.
TEST_P(EncoderPerCodec, OutputDecodesToTheSourcePicture) {
  const CodecCase& c = GetParam();
  auto encoder = make_encoder(config_for(c.codec));
  ASSERT_TRUE(encoder);
  TestDecoder decoder(c.codec);
  for (std::uint64_t n = 0; n < 20; ++n) {
    const CapturedFrame frame = pattern_frame(n);
    const EncodedFrame out = encode_ok(*encoder, frame);
    EXPECT_EQ(out.seq, n);
    EXPECT_EQ(out.pts_us, frame.pts_us);
    EXPECT_EQ(out.codec, c.codec);
    EXPECT_LE(out.submit_us, out.done_us);
    EXPECT_EQ(out.keyframe, n == 0) << "frame " << n;
    EXPECT_TRUE(every_unit_has_long_start_code(out.data)) << "frame " << n;
    // One frame in, one picture out: no reordering delay.
    auto picture = decoder.decode(out.data);
    ASSERT_TRUE(picture) << "frame " << n;
    EXPECT_EQ(picture->width, static_cast<int>(kWidth));
    EXPECT_EQ(picture->height, static_cast<int>(kHeight));
    EXPECT_GT(testing::luma_psnr(*frame.pixel_buffer, *picture), 30.0) << "frame " << n;
  }
}

TEST_P(EncoderPerCodec, KeyframesCarryTheirParameterSets) {
  const CodecCase& c = GetParam();
  auto encoder = make_encoder(config_for(c.codec));
  ASSERT_TRUE(encoder);
  const std::vector<std::uint8_t> first = encode_ok(*encoder, pattern_frame(0)).data;
  const std::vector<int> types = testing::nal_types(c.codec, first);
  // Fatal, because std::equal below reads as many types as the prefix has and would run past a
  // shorter list.
  ASSERT_GE(types.size(), c.keyframe_prefix.size());
  EXPECT_TRUE(std::equal(c.keyframe_prefix.begin(), c.keyframe_prefix.end(), types.begin()));

  // Puts a dependent picture between the two keyframes, so the forced one is not simply the start
  // of the stream. Its output is dropped and no decoder ever sees it.
  encode_ok(*encoder, pattern_frame(1));
  const EncodedFrame forced = encode_ok(*encoder, pattern_frame(2), EncodeOptions{{}, true, false});
  ASSERT_TRUE(forced.keyframe);
  // A viewer that joins here can decode from this frame alone.
  TestDecoder late_joiner(c.codec);
  auto picture = late_joiner.decode(forced.data);
  ASSERT_TRUE(picture);
  EXPECT_GT(testing::luma_psnr(*pattern_frame(2).pixel_buffer, *picture), 30.0);
}

TEST_P(EncoderPerCodec, ForcingMakesKeyframes) {
  const CodecCase& c = GetParam();
  auto encoder = make_encoder(config_for(c.codec));
  ASSERT_TRUE(encoder);
  const std::uint64_t acked[] = {7, 9};
  // The steps share one encoder and their order counts. The plain frame after a forced one shows
  // that a request holds for a single picture, and the tokens come last so that a keyframe there
  // could not be mistaken for the first frame's.
  struct Step {
    const char* shows;
    EncodeOptions options;
    bool keyframe;
  } const steps[] = {
      {"first frame", {}, true},
      {"plain frame", {}, false},
      {"force keyframe", {{}, true, false}, true},
      {"plain frame after a forced one", {}, false},
      {"refresh without long-term references", {{}, false, true}, true},
      {"both flags", {{}, true, true}, true},
      {"acknowledged tokens alone change nothing", {acked, false, false}, false},
  };
  std::uint64_t n = 0;
  for (const auto& s : steps) {
    const EncodedFrame out = encode_ok(*encoder, pattern_frame(n++), s.options);
    EXPECT_EQ(out.keyframe, s.keyframe) << s.shows;
    EXPECT_FALSE(out.ltr_token.has_value()) << s.shows;
  }
  // Goes through encode with its plain keyframe flag, which encode_ok does not cover, so the
  // result is unwrapped here in the same way.
  const EncodedFrame via_encode = [&] {
    auto out = encoder->encode(pattern_frame(n++), true);
    return out.ok() && out->has_value() ? std::move(**out) : EncodedFrame{};
  }();
  EXPECT_TRUE(via_encode.keyframe);
}

TEST_P(EncoderPerCodec, ForcedKeyframeIsAnIdr) {
  const CodecCase& c = GetParam();
  auto encoder = make_encoder(config_for(c.codec));
  ASSERT_TRUE(encoder);
  for (std::uint64_t n = 0; n < 5; ++n) encode_ok(*encoder, pattern_frame(n));
  const EncodedFrame forced = encode_ok(*encoder, pattern_frame(5), EncodeOptions{{}, true, false});
  ASSERT_TRUE(forced.keyframe);
  // A clean random access point that is not an IDR (an HEVC CRA) leaves the
  // decoder free to drop pictures after a loss; only an IDR resets it.
  int slices = 0;
  for (int type : testing::nal_types(c.codec, forced.data)) {
    // HEVC numbers its slice types below 32, H.264 uses 1 to 5; parameter sets and SEI fall
    // outside and are skipped. An HEVC CRA, type 21, counts as a slice but is not among the
    // accepted 19 and 20, so it fails, as does a plain H.264 slice of type 1.
    const bool slice = c.codec == VideoCodec::Hevc ? type < 32 : (type >= 1 && type <= 5);
    if (!slice) continue;
    ++slices;
    EXPECT_NE(std::find(c.idr_slices.begin(), c.idr_slices.end(), type), c.idr_slices.end()) << "NAL type " << type;
  }
  // Without this the test would pass on output in which no slice was found at all.
  EXPECT_GT(slices, 0);
}

// A picture of noise: at constant quality it would take any number of bits.
CapturedFrame noise_frame(std::uint64_t n, std::int64_t pts_us, std::uint32_t& state) {
  // The caller owns the generator state and passes it on from picture to picture, so each picture
  // differs from the one before and prediction gains little, while a fixed seed repeats the same
  // sequence on every run.
  auto buffer = std::make_shared<PixelBuffer>(PixelFormat::Nv12, kWidth, kHeight);
  for (std::size_t i = 0; i < buffer->byte_size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte, as the low bits of such a generator repeat after short periods. The
    // result lies in 16 to 235, the video range of luma: a top byte of 255 gives 16 + 255 % 220 =
    // 51. The index runs over the whole buffer, so chroma is noise too.
    buffer->plane(0)[i] = static_cast<std::uint8_t>(16 + (state >> 24) % 220);
  }
  return CapturedFrame{buffer, n, pts_us, static_cast<std::uint64_t>(pts_us), kWidth, kHeight, false};
}

// The target is a ceiling: noise stays within it over every 2 s.
TEST_P(EncoderPerCodec, NoiseStaysWithinTheTarget) {
  const CodecCase& c = GetParam();
  constexpr std::uint32_t kTarget = 2'000'000;
  auto encoder = make_encoder(config_for(c.codec, kTarget));
  ASSERT_TRUE(encoder);
  std::uint32_t state = 1;
  std::vector<std::size_t> sizes;
  for (std::uint64_t n = 0; n < 150; ++n) {
    sizes.push_back(encode_ok(*encoder, noise_frame(n, static_cast<std::int64_t>(n * 16'667), state)).data.size());
  }
  // Slides a window of 120 pictures, 2 s at 60 fps, over the 150 sizes, giving 31 windows. The
  // first includes the opening keyframe, and the later ones reach picture 120, where the keyframe
  // interval falls due again.
  for (std::size_t first = 0; first + 120 <= sizes.size(); ++first) {
    std::size_t bytes = 0;
    for (std::size_t i = first; i < first + 120; ++i) bytes += sizes[i];
    // Bits over 2 s, halved to a rate, with a tenth allowed on top: 2'200'000 bit/s here, or
    // 550'000 bytes in a window.
    EXPECT_LE(bytes * 8 / 2, kTarget * 11 / 10) << "2 s from frame " << first;
  }
}

// When only every k-th picture is encoded (low rates), rate control follows
// the pictures' real times: the encoded ones get the bits of the skipped
// ones, so the target is reached, and not exceeded.
TEST(Encoder, SkippedPicturesLeaveTheirBitsToTheEncodedOnes) {
  constexpr std::uint32_t kTarget = 1'000'000;
  // With k = 4 the pictures come 66'666 us apart though the configuration still says 60 fps. Rate
  // control that counted pictures instead of time would spend about a quarter of the target and
  // miss the lower bound of 0.7.
  for (const std::uint64_t k : {1u, 4u}) {
    auto encoder = make_encoder(config_for(VideoCodec::H264, kTarget));
    ASSERT_TRUE(encoder);
    std::uint32_t state = 1;
    const std::uint64_t frames = 120 / k;  // 2 s
    std::size_t bytes = 0;
    // One second to settle, then the 2 s that are measured: 180 pictures for k = 1, of which the
    // last 120 count, and 45 for k = 4, of which the last 30 count.
    for (std::uint64_t n = 0; n < frames + 60 / k; ++n) {
      const auto pts = static_cast<std::int64_t>(n * k * 1'000'000 / 60);
      const std::size_t size = encode_ok(*encoder, noise_frame(n, pts, state)).data.size();
      if (n >= 60 / k) bytes += size;  // after the first second
    }
    const double rate = static_cast<double>(bytes) * 8 / 2;
    EXPECT_GT(rate, kTarget * 0.7) << "every " << k << ". picture";
    EXPECT_LT(rate, kTarget * 1.1) << "every " << k << ". picture";
  }
}

TEST_P(EncoderPerCodec, LowerBitRateShrinksFrames) {
  const CodecCase& c = GetParam();
  auto encoder = make_encoder(config_for(c.codec, 6'000'000));
  ASSERT_TRUE(encoder);
  std::uint64_t n = 0;
  // Captures n by reference, so each call goes on with the pattern where the last one stopped and
  // the presentation times keep rising.
  auto mean_size = [&](int frames) {
    std::size_t total = 0;
    for (int i = 0; i < frames; ++i) total += encode_ok(*encoder, pattern_frame(n++)).data.size();
    return total / static_cast<std::size_t>(frames);
  };
  // The result is ignored: this run holds the first keyframe and the settling of rate control,
  // which would distort the mean.
  mean_size(30);
  const std::size_t high = mean_size(30);
  ASSERT_TRUE(encoder->set_bitrate(300'000).ok());
  EXPECT_EQ(encoder->info().config.bitrate, 300'000u);
  // Also ignored, as the encoder adapts here, and for HEVC the rate change itself brings a
  // keyframe. With this the test uses pictures 0 to 119 and stops just before the next keyframe is
  // due.
  mean_size(30);
  const std::size_t low = mean_size(30);
  // The rate falls by a factor of 20, but only a factor of 4 is asked of the sizes.
  EXPECT_LT(low * 4, high) << "high " << high << " low " << low;
}

// In H.264, 7 and 8 are SPS and PPS and 5 is an IDR slice; in HEVC, 32 to 34 are VPS, SPS and PPS,
// and 19 and 20 the two IDR slice types. The names become part of the test names, where gtest
// accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, EncoderPerCodec,
                         ::testing::Values(CodecCase{"H264", VideoCodec::H264, {7, 8}, {5}},
                                           CodecCase{"Hevc", VideoCodec::Hevc, {32, 33, 34}, {19, 20}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A still screen with one small moving region (a video window) costs a small
// share of the target, at a quality that does not fall with the region's
// size; also when the source tells which part changed (the rest is skipped
// without analysis), where the still part must stay as it was.
TEST(Encoder, MostlyStillPictureCostsASmallShareOfTheTarget) {
  constexpr std::uint32_t kTarget = 8'000'000;
  // The box covers 14'400 of 230'400 luma pixels, one sixteenth of the picture. Position and size
  // are even because NV12 chroma is halved in both directions.
  constexpr std::uint32_t kBoxW = 160, kBoxH = 90, kBoxX = 320, kBoxY = 180;
  for (const bool told : {false, true}) {
    SCOPED_TRACE(told ? "damage told" : "damage not told");
    auto encoder = make_encoder(config_for(VideoCodec::H264, kTarget));
    ASSERT_TRUE(encoder);
    TestDecoder decoder(VideoCodec::H264);
    const CapturedFrame still = pattern_frame(0);
    std::size_t bytes = 0;
    double worst_box_psnr = 99, worst_picture_psnr = 99;
    constexpr std::uint64_t kFrames = 60;
    for (std::uint64_t n = 0; n < kFrames; ++n) {
      // Each picture starts again from the still one, so everything outside the box is the same in
      // all of them.
      auto buffer = std::make_shared<PixelBuffer>(*still.pixel_buffer);
      const CapturedFrame moving = pattern_frame(n, kBoxW, kBoxH);
      // Plane 1 holds Cb and Cr interleaved at half the resolution: it has half the rows, 45
      // starting at row 90, but the same byte width and byte offset as luma.
      for (int p = 0; p < 2; ++p) {
        const std::uint32_t rows = p == 0 ? kBoxH : kBoxH / 2;
        const std::uint32_t top = p == 0 ? kBoxY : kBoxY / 2;
        for (std::uint32_t r = 0; r < rows; ++r) {
          std::copy_n(moving.pixel_buffer->plane(p) + r * moving.pixel_buffer->bytes_per_row(p), kBoxW,
                      buffer->plane(p) + (top + r) * buffer->bytes_per_row(p) + kBoxX);
        }
      }
      const auto pts = static_cast<std::int64_t>(n * 16'667);
      CapturedFrame frame{buffer, n, pts, static_cast<std::uint64_t>(pts), kWidth, kHeight, false};
      // The first picture has no predecessor to be compared with, so no damage is told for it.
      if (told && n > 0) frame.damage = std::vector<tr::capture::CaptureRegion>{{kBoxX, kBoxY, kBoxW, kBoxH}};
      const EncodedFrame out = encode_ok(*encoder, frame);
      // The opening keyframe has to code the whole picture and is not part of the running cost,
      // hence the division by kFrames - 1 below.
      if (n > 0) bytes += out.data.size();
      auto picture = decoder.decode(out.data);
      ASSERT_TRUE(picture);
      double sum = 0;
      for (std::uint32_t y = kBoxY; y < kBoxY + kBoxH; ++y) {
        for (std::uint32_t x = kBoxX; x < kBoxX + kBoxW; ++x) {
          const double d = double(buffer->plane(0)[y * buffer->bytes_per_row(0) + x]) - picture->luma[y * kWidth + x];
          sum += d * d;
        }
      }
      const double mse = sum / (kBoxW * kBoxH);
      // An exact match would divide by zero, so it counts as 99 dB, the value the minimum starts
      // from.
      worst_box_psnr = std::min(worst_box_psnr, mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
      // The picture as a whole can hide a poor box: with the rest perfect, an error in one
      // sixteenth of the area reads about 12 dB better over the full picture. Hence the separate
      // measure for the box.
      worst_picture_psnr = std::min(worst_picture_psnr, testing::luma_psnr(*buffer, *picture));
    }
    const double rate = static_cast<double>(bytes) * 8 * 60 / (kFrames - 1);
    EXPECT_LT(rate, kTarget * 0.1) << "bit/s";
    // 35 dB stands for a mean squared error of about 20.6, or some 4.5 levels per pixel.
    EXPECT_GT(worst_box_psnr, 35.0);
    EXPECT_GT(worst_picture_psnr, 35.0);
  }
}

// The source's word on what changed holds only against its previous
// picture: whenever the picture before was not the one encoded last, or
// the picture is scaled, or a keyframe is asked for, all of it is encoded.
TEST(Encoder, DamageIsTrustedOnlyForTheNextPicture) {
  struct Case {
    const char* shows;
    std::uint64_t seq;  // the first picture is 0
    bool keyframe;
    bool damage_told;
    bool scaled;
    bool shows_new;
  } const cases[] = {
      {"the next picture, said unchanged: the unchanged part is kept", 1, false, true, false, false},
      {"a picture in between was not encoded", 2, false, true, false, true},
      {"a keyframe is asked for", 1, true, true, false, true},
      {"the source does not say", 1, false, false, false, true},
      {"the picture is scaled", 1, false, true, true, true},
  };
  for (const Case& c : cases) {
    auto encoder = make_encoder(config_for(VideoCodec::H264));
    ASSERT_TRUE(encoder);
    TestDecoder decoder(VideoCodec::H264);
    const CapturedFrame first = pattern_frame(0);
    ASSERT_TRUE(decoder.decode(encode_ok(*encoder, first).data)) << c.shows;

    // The pattern with every luma level turned over: a different picture
    // everywhere, as detailed as the first (so that libx264 takes the word
    // of the source where it may).
    const auto turned = [](std::uint32_t w, std::uint32_t h) {
      auto buffer = std::make_shared<PixelBuffer>(PixelFormat::Nv12, w, h);
      tr::capture::draw_test_pattern(*buffer, 0, tr::capture::synthetic_caption(0, 1000));
      // Turns the luma plane only, for example 40 into 215, and leaves chroma as drawn.
      std::transform(buffer->plane(0), buffer->plane(0) + buffer->bytes_per_row(0) * h, buffer->plane(0),
                     [](std::uint8_t v) { return static_cast<std::uint8_t>(255 - v); });
      return buffer;
    };
    const std::uint32_t w = c.scaled ? kWidth * 2 : kWidth, h = c.scaled ? kHeight * 2 : kHeight;
    CapturedFrame next{turned(w, h), c.seq, 20'000, 20'000, w, h, false};
    // An empty list says that nothing changed, which is not the same as leaving damage unset,
    // where the source says nothing about it.
    if (c.damage_told) next.damage = std::vector<tr::capture::CaptureRegion>{};
    auto picture = decoder.decode(encode_ok(*encoder, next, EncodeOptions{{}, c.keyframe, false}).data);
    ASSERT_TRUE(picture) << c.shows;

    // Measured against the first picture: above 30 dB the old content was kept, below 20 dB it was
    // replaced.
    const double psnr_old = testing::luma_psnr(*first.pixel_buffer, *picture);
    if (!c.shows_new) {
      EXPECT_GT(psnr_old, 30.0) << c.shows;
      continue;
    }
    EXPECT_LT(psnr_old, 20.0) << c.shows;
    // The scaled source is 1280 x 720 while the decoded picture is 640 x 360, so the two cannot be
    // compared pixel by pixel.
    if (!c.scaled) {
      EXPECT_GT(testing::luma_psnr(*next.pixel_buffer, *picture), 30.0) << c.shows;
    }
  }
}

// When a picture comes out far over the rate (a first keyframe of noise,
// which no measurement foretold), the pictures after it are left out until
// the rate has room again, rather than the rate overrun; coding then
// resumes from the last picture coded, not from the source's word on what
// changed since pictures the viewer never got, and reaches the new content.
TEST(Encoder, PicturesAreLeftOutRatherThanTheRateOverrun) {
  constexpr std::uint32_t kTarget = 30'000;
  auto encoder = make_encoder(config_for(VideoCodec::H264, kTarget));
  ASSERT_TRUE(encoder);
  TestDecoder decoder(VideoCodec::H264);
  std::uint32_t state = 1;
  const CapturedFrame noise = noise_frame(0, 0, state);
  const EncodedFrame keyframe = encode_ok(*encoder, noise);
  ASSERT_TRUE(decoder.decode(keyframe.data));
  // A precondition of the test: the keyframe must exceed 3'600 bits, 0.12 s of the target, or
  // there would be no excess to make up for.
  ASSERT_GT(keyframe.data.size() * 8, kTarget * 0.12) << "the keyframe fits the rate";

  const CapturedFrame pattern = pattern_frame(1);
  std::size_t left_out = 0, bytes = 0;
  std::optional<testing::DecodedPicture> shown;
  for (std::uint64_t seq = 1; seq <= 120; ++seq) {  // 2 s
    const auto pts = static_cast<std::int64_t>(seq * 16'667);
    CapturedFrame next{pattern.pixel_buffer, seq, pts, static_cast<std::uint64_t>(pts), kWidth, kHeight, false};
    // Told: all of it changed in the first picture after the keyframe,
    // nothing since.
    next.damage = seq == 1 ? std::vector<tr::capture::CaptureRegion>{{0, 0, kWidth, kHeight}}
                           : std::vector<tr::capture::CaptureRegion>{};
    // Called directly, since a missing picture is an allowed outcome here and encode_ok would
    // report it as a failure.
    auto out = encoder->encode_with(next, {});
    ASSERT_TRUE(out.ok()) << out.error().message();
    if (!out->has_value()) {
      ++left_out;
      continue;
    }
    bytes += (**out).data.size();
    // The decoder gets just the pictures that came out, so each of them has to build on pictures
    // that were really delivered.
    shown = decoder.decode((**out).data);
    ASSERT_TRUE(shown) << "picture " << seq;
  }
  EXPECT_GT(left_out, 0u);
  // The 120 pictures span 2 s, so this allows 33'000 bit/s or 8'250 bytes. The oversized keyframe
  // is not in the sum.
  EXPECT_LE(bytes * 8 / 2, kTarget * 1.1);
  ASSERT_TRUE(shown) << left_out << " pictures left out";
  // The last decoded picture must be at least 6 dB closer to the pattern than to the noise, which
  // is about a quarter of the squared error. At this low rate a fixed quality is not asked for.
  EXPECT_GT(testing::luma_psnr(*pattern.pixel_buffer, *shown), testing::luma_psnr(*noise.pixel_buffer, *shown) + 6);
}

TEST(Encoder, HevcRateChangeRestartsWithAKeyframe) {
  auto encoder = make_encoder(config_for(VideoCodec::Hevc));
  ASSERT_TRUE(encoder);
  encode_ok(*encoder, pattern_frame(0));
  encode_ok(*encoder, pattern_frame(1));
  ASSERT_TRUE(encoder->set_bitrate(1'000'000).ok());
  const EncodedFrame out = encode_ok(*encoder, pattern_frame(2));
  EXPECT_TRUE(out.keyframe);
  // This decoder never saw the first two pictures, so the restarted stream has to stand on its
  // own.
  TestDecoder decoder(VideoCodec::Hevc);
  EXPECT_TRUE(decoder.decode(out.data));
}

// 3'000'000'000 fits an unsigned 32-bit value but exceeds the signed maximum of 2'147'483'647; a
// plain cast would turn it into -1'294'967'296. The configuration must still report the rate that
// was asked for, and encoding must go on.
TEST(Encoder, BitRateAboveSignedRangeIsClampedButReported) {
  auto encoder = make_encoder(config_for(VideoCodec::H264));
  ASSERT_TRUE(encoder);
  encode_ok(*encoder, pattern_frame(0));
  ASSERT_TRUE(encoder->set_bitrate(3'000'000'000u).ok());
  EXPECT_EQ(encoder->info().config.bitrate, 3'000'000'000u);
  encode_ok(*encoder, pattern_frame(1));
}

TEST(Encoder, SamePresentationTimeTwiceStillEncodes) {
  auto encoder = make_encoder(config_for(VideoCodec::H264));
  ASSERT_TRUE(encoder);
  CapturedFrame a = pattern_frame(0);
  CapturedFrame b = pattern_frame(1);
  // Both pictures claim the same instant. The output has to repeat that time unchanged, so only
  // the sequence number still tells the two apart.
  b.pts_us = a.pts_us;
  EXPECT_EQ(encode_ok(*encoder, a).pts_us, a.pts_us);
  const EncodedFrame out = encode_ok(*encoder, b);
  EXPECT_EQ(out.pts_us, a.pts_us);
  EXPECT_EQ(out.seq, 1u);
}

TEST(Encoder, OtherFormatsAndSizesAreConverted) {
  // Every byte 128: NV12 luma 128; BGRA grey 128, whose video-range luma is 126.
  struct Case {
    const char* shows;
    PixelFormat format;
    std::uint32_t w, h;
    int luma;
    // Cases that leave these out expect the configured 640 x 360. The others follow one scale for
    // both sides and never enlarge: 1280 x 360 is halved to 640 x 180, and 960 x 600 is limited by
    // its height, 360 / 600 = 0.6, which gives 576 x 360.
    std::uint32_t coded_w = kWidth, coded_h = kHeight;
  } const cases[] = {
      {"larger NV12 is scaled down", PixelFormat::Nv12, 1280, 720, 128},
      {"BGRA of the right size", PixelFormat::Bgra, kWidth, kHeight, 126},
      {"larger BGRA is scaled down", PixelFormat::Bgra, 1280, 720, 126},
      {"a smaller picture is coded at its own size", PixelFormat::Nv12, 320, 180, 128, 320, 180},
      {"a smaller picture of another shape is coded at its own size", PixelFormat::Nv12, 334, 200, 128, 334, 200},
      {"a 32:9 picture is not stretched", PixelFormat::Nv12, 1280, 360, 128, 640, 180},
      {"a 16:10 BGRA picture is not stretched", PixelFormat::Bgra, 960, 600, 126, 576, 360},
  };
  for (const VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(codec_name(codec));
      auto encoder = make_encoder(config_for(codec));
      ASSERT_TRUE(encoder);
      auto buffer = std::make_shared<PixelBuffer>(c.format, c.w, c.h);
      // Sets every byte of the buffer, so NV12 chroma is neutral as well. For BGRA the expected
      // luma comes from 16 + 128 * 219 / 255, about 126.
      std::fill_n(buffer->plane(0), buffer->byte_size(), std::uint8_t{128});
      const CapturedFrame frame{buffer, 0, 0, 0, c.w, c.h, c.format == PixelFormat::Bgra};
      const EncodedFrame out = encode_ok(*encoder, frame);
      TestDecoder decoder(codec);
      auto picture = decoder.decode(out.data);
      ASSERT_TRUE(picture) << c.shows;
      EXPECT_EQ(picture->width, static_cast<int>(c.coded_w)) << c.shows;
      EXPECT_EQ(picture->height, static_cast<int>(c.coded_h)) << c.shows;
      EXPECT_EQ(encoder->info().config.width, c.coded_w) << c.shows;
      // Looks at the pixel in the middle, indexed by the coded width: at 640 x 180 that is 90 *
      // 640 + 320. Two levels are allowed for rounding and coding loss.
      EXPECT_NEAR(picture->luma[c.coded_h / 2 * c.coded_w + c.coded_w / 2], c.luma, 2) << c.shows;
    }
  }
}

// A source whose picture changes shape (another display chosen): the
// encoder follows it with a keyframe at the new size, and back.
void expect_shape_changes_start_keyframes(VideoCodec codec) {
  auto encoder = make_encoder(config_for(codec));
  ASSERT_TRUE(encoder);
  // The same decoder is kept across the changes of size, so the stream itself has to announce each
  // new one.
  TestDecoder decoder(codec);
  struct Step {
    std::uint32_t w, h;
    bool keyframe;
    std::uint32_t coded_w, coded_h;
  } const steps[] = {
      {kWidth, kHeight, true, kWidth, kHeight},
      {kWidth, kHeight, false, kWidth, kHeight},
      {1280, 360, true, 640, 180},
      {1280, 360, false, 640, 180},
      {kWidth, kHeight, true, kWidth, kHeight},
  };
  std::uint64_t n = 0;
  for (const Step& step : steps) {
    const EncodedFrame out = encode_ok(*encoder, pattern_frame(n++, step.w, step.h));
    EXPECT_EQ(out.keyframe, step.keyframe) << step.w << "x" << step.h << " picture " << n;
    auto picture = decoder.decode(out.data);
    ASSERT_TRUE(picture) << "picture " << n;
    EXPECT_EQ(picture->width, static_cast<int>(step.coded_w)) << "picture " << n;
    EXPECT_EQ(picture->height, static_cast<int>(step.coded_h)) << "picture " << n;
  }
}

TEST(Encoder, APictureOfANewShapeStartsAKeyframeAtItsSize) {
  for (const VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    SCOPED_TRACE(codec_name(codec));
    expect_shape_changes_start_keyframes(codec);
  }
}

TEST(Encoder, FrameWithoutPixelsIsAnError) {
  auto encoder = make_encoder(config_for(VideoCodec::H264));
  ASSERT_TRUE(encoder);
  CapturedFrame empty;
  auto out = encoder->encode(empty, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), EncoderError::Kind::PlatformCall);
  // The error must not spoil the encoder: the next proper picture still encodes.
  encode_ok(*encoder, pattern_frame(0));
}

TEST(Encoder, LongTermReferencesAreReportedUnavailable) {
  struct Case {
    bool asked;
    bool warned;
  } const cases[] = {{true, true}, {false, false}};
  // Asking for long-term references does not make creation fail. The encoder works without them
  // and says so in a warning, which must be absent when nobody asked.
  for (const auto& c : cases) {
    auto encoder = make_encoder(config_for(VideoCodec::H264), c.asked);
    ASSERT_TRUE(encoder);
    EXPECT_FALSE(encoder->ltr_enabled());
    const auto& warnings = encoder->info().warnings;
    const bool warned = std::find(warnings.begin(), warnings.end(), "EnableLTR (-38)") != warnings.end();
    EXPECT_EQ(warned, c.warned) << "asked " << c.asked;
  }
}

TEST(Encoder, SessionEncoderIsFullHdH264) {
  auto made = create_video_encoder(8'000'000, false);
  ASSERT_TRUE(made.ok()) << made.error();
  VideoEncoder& encoder = **made;
  const EncoderInfo& info = encoder.info();
  EXPECT_EQ(info.name, "libx264");
  EXPECT_TRUE(info.low_latency);
  // Compared with an optional holding false, so an encoder that leaves the answer unset fails as
  // well.
  EXPECT_EQ(info.hardware_accelerated, std::optional<bool>(false));
  EXPECT_EQ(info.config.width, 1920u);
  EXPECT_EQ(info.config.height, 1080u);
  EXPECT_EQ(info.config.fps, 60u);
  EXPECT_EQ(info.config.bitrate, 8'000'000u);
  EXPECT_EQ(info.config.keyframe_interval, 120u);
  EXPECT_EQ(info.config.codec, VideoCodec::H264);
  EXPECT_TRUE(info.warnings.empty()) << info.warnings.front();

  // The source delivers exactly the coded size, so the picture goes through unscaled and can be
  // compared with the source directly.
  tr::capture::SyntheticSource source(tr::capture::CaptureConfig{1920, 1080, 60, true});
  ASSERT_TRUE(source.start());
  auto frame = source.next_frame(std::chrono::microseconds(0));
  ASSERT_TRUE(frame.ok() && frame->has_value());
  const EncodedFrame out = encode_ok(encoder, **frame);
  TestDecoder decoder(VideoCodec::H264);
  auto picture = decoder.decode(out.data);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1920);
  // 1080 is not a multiple of 16: H.264 codes 68 rows of macroblocks, 1088 lines, and crops. The
  // decoder must report the cropped height.
  EXPECT_EQ(picture->height, 1080);
  EXPECT_GT(testing::luma_psnr(*(*frame)->pixel_buffer, *picture), 30.0);
}

TEST(Encoder, KeyframeIntervalIsKept) {
  EncoderConfig config = config_for(VideoCodec::H264);
  // 25 pictures reach the interval twice, at 10 and 20, and end before a third keyframe at 30.
  config.keyframe_interval = 10;
  auto encoder = make_encoder(config);
  ASSERT_TRUE(encoder);
  std::vector<std::uint64_t> keyframes;
  for (std::uint64_t n = 0; n < 25; ++n) {
    if (encode_ok(*encoder, pattern_frame(n)).keyframe) keyframes.push_back(n);
  }
  EXPECT_EQ(keyframes, (std::vector<std::uint64_t>{0, 10, 20}));
}

TEST(EncoderErrorText, EachKindHasItsText) {
  struct Case {
    EncoderError error;
    const char* expected;
  } const cases[] = {
      {EncoderError::codec_unavailable("Av1"), "codec not available on this platform: Av1"},
      {EncoderError::platform_call("avcodec_open2", -22), "avcodec_open2 failed with OSStatus -22"},
      {EncoderError::no_output(500), "encoder produced no output within 500 ms"},
      {EncoderError::malformed("x"), "malformed bitstream: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.expected);
}

TEST(Encoder, Av1IsUnavailable) {
  // Creation itself has to fail, with no quiet change to another codec.
  auto made = create_video_encoder_with(EncoderConfig{kWidth, kHeight, 60, 1'000'000, 120, VideoCodec::Av1}, false);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "codec not available on this platform: Av1");
}

TEST(Encoder, CodecNames) {
  EXPECT_STREQ(codec_name(VideoCodec::H264), "H264");
  EXPECT_STREQ(codec_name(VideoCodec::Hevc), "Hevc");
  EXPECT_STREQ(codec_name(VideoCodec::Av1), "Av1");
  // Pins the number behind the enumerator, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(VideoCodec::Hevc), 2);
}

}  // namespace
}  // namespace tr::video
