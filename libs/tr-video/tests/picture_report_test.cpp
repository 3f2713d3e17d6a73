/*
 * Checks the small report that travels inside the video stream as an SEI message: the share of the
 * picture that changed, the display's refresh rate, the chroma format and the coded size. Tests
 * write a report into an access unit with add_picture_report and read it back, or build the bytes
 * by hand to see which ones the reader turns down. The rest covers the escaping that keeps start
 * codes out of a unit, and real encoder output that must still decode with the report added.
 */
#include "tr/video/picture_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "decode_util.hpp"
#include "tr/video/annexb.hpp"
#include "tr/capture/synthetic_source.hpp"

namespace tr::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes with_start_code(const Bytes& nal) {
  Bytes out = {0, 0, 0, 1};
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PictureReport, ReadsBackWhatWasWrittenInEitherCodec) {
  // What is read may differ from what was written, since the wire holds fixed-point numbers of
  // limited range. The rate is sent in hundredths of a hertz in two bytes, so 1000 Hz is cut to
  // 65535 / 100 = 655.35.
  struct Case {
    const char* shows;
    PictureReport written;
    PictureReport read;
  };
  const Case cases[] = {
      {"a still picture of an unknown display",
       {0, std::nullopt, ChromaFormat::C420},
       {0, std::nullopt, ChromaFormat::C420}},
      {"a share and a fractional rate", {0.3333, 59.94, ChromaFormat::C444}, {0.3333, 59.94, ChromaFormat::C444}},
      {"everything changed on a fast display", {1.0, 144.0, ChromaFormat::C422}, {1.0, 144.0, ChromaFormat::C422}},
      {"shares and rates beyond the wire's ranges are clamped",
       {1.7, 1000.0, ChromaFormat::C420},
       {1.0, 655.35, ChromaFormat::C420}},
      {"a negative share reads as 0, a rate of 0 as unknown",
       {-0.2, 0.0, ChromaFormat::C420},
       {0, std::nullopt, ChromaFormat::C420}},
      {"a share that is not a number reads as 0",
       {std::numeric_limits<double>::quiet_NaN(), 60.0, ChromaFormat::C420},
       {0, 60.0, ChromaFormat::C420}},
      {"the size the picture is coded at",
       {0.5, 60.0, ChromaFormat::C420, 1280, 1024},
       {0.5, 60.0, ChromaFormat::C420, 1280, 1024}},
      {"the largest size the wire says",
       {0, 30.0, ChromaFormat::C420, 65535, 1},
       {0, 30.0, ChromaFormat::C420, 65535, 1}},
  };
  for (const VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(codec_name(codec)) + ": " + c.shows);
      // A single short unit stands in for the picture, as nothing here decodes it. The reader is
      // not told the codec and has to recognize either form of the report by itself.
      Bytes au = join({{0, 0, 0, 1, 0x65, 0x88, 0x84}});
      add_picture_report(au, codec, c.written);
      const auto read = read_picture_report(au);
      ASSERT_TRUE(read);
      EXPECT_NEAR(read->changed_share, c.read.changed_share, 1e-4);
      // Fatal, so that the rates are compared only when both sides have one.
      ASSERT_EQ(read->refresh_hz.has_value(), c.read.refresh_hz.has_value());
      if (read->refresh_hz) {
        EXPECT_NEAR(*read->refresh_hz, *c.read.refresh_hz, 0.005);
      }
      EXPECT_EQ(read->chroma, c.read.chroma);
      EXPECT_EQ(read->width, c.read.width);
      EXPECT_EQ(read->height, c.read.height);
    }
  }
  Bytes av1 = {0, 0, 0, 1, 0x12};
  add_picture_report(av1, VideoCodec::Av1, PictureReport{});
  EXPECT_EQ(av1, (Bytes{0, 0, 0, 1, 0x12})) << "AV1 has no such unit and is left alone";
}

TEST(PictureReport, GoesFirstOrBehindTheDelimiterAndLeavesTheRestAsItWas) {
  // The slice contains an escape byte, 0 0 3 1, which has to come through untouched: adding the
  // report must not unescape or escape the other units again.
  const Bytes sps = {0x67, 0x42, 0x00, 0x1f}, pps = {0x68, 0xce}, idr = {0x65, 0x88, 0x00, 0x00, 0x03, 0x01};
  const Bytes aud_h264 = {0x09, 0xf0}, aud_hevc = {0x46, 0x01, 0x50};
  struct Case {
    const char* shows;
    VideoCodec codec;
    std::vector<Bytes> units;
    std::size_t report_at;
  };
  const Case cases[] = {
      {"a keyframe: in front of its parameter sets", VideoCodec::H264, {sps, pps, idr}, 0},
      {"an H.264 delimiter stays first", VideoCodec::H264, {aud_h264, sps, pps, idr}, 1},
      {"an HEVC delimiter stays first", VideoCodec::Hevc, {aud_hevc, {0x02, 0x01, 0xd0}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    Bytes au;
    for (const Bytes& u : c.units) au = join({au, with_start_code(u)});
    const PictureReport report{0.5, 60.0, ChromaFormat::C420};
    add_picture_report(au, c.codec, report);
    std::vector<Bytes> expected = c.units;
    // Builds the expected order from the separate units: index 0 puts the report in front of
    // everything, index 1 right behind the delimiter.
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(c.report_at), picture_report_nal(c.codec, report));
    std::vector<Bytes> got;
    for (const auto unit : split_annexb(au)) got.emplace_back(unit.begin(), unit.end());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(read_picture_report(au));
  }
}

TEST(PictureReport, OnlyAWellFormedReportOfOursInTheFirstTwoUnitsCounts) {
  const PictureReport report{0.25, 60.0, ChromaFormat::C420};
  const Bytes ours = picture_report_nal(VideoCodec::H264, report);
  // x264's own user-data message: another UUID.
  const Bytes other_sei = {0x06, 0x05, 0x13, 0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7, 0x96,
                           0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef, 0x78, 0x32, 0x36, 0x80};
  // Our message behind another in one SEI unit.
  Bytes both = {0x06};
  // Leaves out the header, already in place, and the closing 0x80, which may stand only at the end
  // of the unit. Our message then follows from its type byte on, with its own closing byte.
  both.insert(both.end(), other_sei.begin() + 1, other_sei.end() - 1);
  both.insert(both.end(), ours.begin() + 1, ours.end());
  // The body with version 2, a share above one, a chroma of 3, and cut short.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes b = ours;
    b[at] = value;
    return b;
  };
  // The body starts at index 19: version at 19, share at 20 and 21, rate at 22 and 23, chroma at
  // 24. Setting index 20 to 0xff makes the share 0xffc4 = 65'476, far above the 10'000 that stands
  // for the whole.
  const std::size_t body = 1 + 2 + 16;  // header, type and size, UUID
  Bytes short_size = ours;
  short_size[2] = 60;  // a size running past the unit
  const Bytes idr = {0x65, 0x88, 0x84};
  struct Case {
    const char* shows;
    Bytes au;
    bool found;
  };
  const Case cases[] = {
      {"first unit", with_start_code(ours), true},
      {"second unit", join({with_start_code(other_sei), with_start_code(ours)}), true},
      {"behind another message in one unit", with_start_code(both), true},
      {"third unit is not looked at", join({with_start_code(idr), with_start_code(idr), with_start_code(ours)}), false},
      {"no report at all", join({with_start_code(other_sei), with_start_code(idr)}), false},
      {"another version", with_start_code(changed(body, 2)), false},
      {"a share above the whole", with_start_code(changed(body + 1, 0xff)), false},
      {"an unknown chroma", with_start_code(changed(body + 5, 3)), false},
      {"a size past the end", with_start_code(short_size), false},
      {"nothing", {}, false},
      {"a bare start code", {0, 0, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_picture_report(c.au).has_value(), c.found) << c.shows;

  // An older host's report ends at the chroma: it reads, and says no size.
  Bytes older = {0x06, 0x05, 16 + 6};
  older.insert(older.end(), ours.begin() + 3, ours.begin() + 3 + 16);  // the UUID
  older.insert(older.end(), {1, 0x09, 0xc4, 0x17, 0x70, 0, 0x80});     // 0.25, 60 Hz, 4:2:0
  const auto read = read_picture_report(with_start_code(older));
  ASSERT_TRUE(read);
  // Holds exactly because the original report was made without a size too, and both numbers
  // survive the fixed-point form unchanged.
  EXPECT_EQ(*read, report);
  EXPECT_EQ(picture_size_of(*read), std::nullopt);
}

TEST(PictureReport, SaysTheSizeTheEncoderCodesAt) {
  struct Case {
    const char* shows;
    std::uint32_t width, height;
    std::optional<PictureSize> said;
  };
  const Case cases[] = {
      {"a 1280 x 1024 screen", 1280, 1024, PictureSize{1280, 1024}},
      {"a 1600 x 1000 screen", 1600, 1000, PictureSize{1600, 1000}},
      {"beyond the wire's range", 70'000, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    PictureReport report{0.5, 60.0, ChromaFormat::C420};
    EncoderConfig coded;
    coded.width = c.width;
    coded.height = c.height;
    report_picture_size(report, coded);
    Bytes au = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    add_picture_report(au, VideoCodec::H264, report);
    const auto read = read_picture_report(au);
    ASSERT_TRUE(read) << c.shows;
    EXPECT_EQ(picture_size_of(*read), c.said) << c.shows;
  }
}

TEST(EmulationPrevention, EscapesWhatAStartCodeCouldBeAndUndoesIt) {
  struct Case {
    const char* shows;
    Bytes rbsp;
    Bytes ebsp;
  };
  // After two zeros, a byte of 3 or less gets a 3 put in front of it. A literal 3 needs this too,
  // or the reader would remove it as an escape. The count of zeros starts again after each
  // inserted 3, which is why five zeros get two of them.
  const Case cases[] = {
      {"two zeros then a small byte", {0, 0, 1}, {0, 0, 3, 1}},
      {"three zeros", {0, 0, 0}, {0, 0, 3, 0}},
      {"a 3 itself", {0, 0, 3}, {0, 0, 3, 3}},
      {"two zeros then a large byte", {0, 0, 4}, {0, 0, 4}},
      {"a long run of zeros", {0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
      {"one zero", {0, 1}, {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_emulation_prevention(c.rbsp), c.ebsp) << c.shows;
    EXPECT_EQ(remove_emulation_prevention(c.ebsp), c.rbsp) << c.shows;
  }
}

// A decoder passes over the report: the encoders' pictures with it in front
// decode as before, a late joiner's keyframe included.
TEST(PictureReport, EncodedPicturesWithTheReportStillDecode) {
  constexpr std::uint32_t kW = 320, kH = 180;
  for (const VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    SCOPED_TRACE(codec_name(codec));
    auto made = create_video_encoder_with(EncoderConfig{kW, kH, 60, 2'000'000, 120, codec}, false);
    ASSERT_TRUE(made.ok()) << made.error().message();
    testing::TestDecoder decoder(codec);
    for (std::uint64_t n = 0; n < 6; ++n) {
      auto buffer = std::make_shared<capture::PixelBuffer>(capture::PixelFormat::Nv12, kW, kH);
      capture::draw_test_pattern(*buffer, n, capture::synthetic_caption(n, 1000 + n));
      const capture::CapturedFrame frame{
          buffer, n, static_cast<std::int64_t>(1000 + n * 16'666), 2000 + n * 16'666, kW, kH, false};
      // Picture 3 is forced to be a keyframe in the middle of the stream, giving the late decoder
      // below a place to start.
      auto encoded = (*made)->encode_with(frame, EncodeOptions{{}, n == 3, false});
      ASSERT_TRUE(encoded.ok() && encoded->has_value());
      Bytes au = (*encoded)->data;
      // Added to every picture, not only the keyframes, and after encoding, so the encoder's own
      // references are not affected.
      add_picture_report(au, codec, PictureReport{0.5, 60.0, ChromaFormat::C420});
      auto picture = decoder.decode(au);
      ASSERT_TRUE(picture) << "picture " << n;
      EXPECT_GT(testing::luma_psnr(*buffer, *picture), 30.0) << "picture " << n;
      if (n == 3) {
        // A new decoder without any earlier pictures, so the report must not hide the parameter
        // sets that come after it.
        testing::TestDecoder late(codec);
        EXPECT_TRUE(late.decode(au)) << "a keyframe with the report in front opens a stream";
      }
    }
  }
}

}  // namespace
}  // namespace tr::video
