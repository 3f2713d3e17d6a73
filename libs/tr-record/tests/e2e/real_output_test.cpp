// Recordings made from the real encoders' output (H.264 and HEVC with Opus
// audio), exported to MP4 and checked by ffprobe and a full ffmpeg decode.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "record_test_util.hpp"
#include "tr/capture/synthetic_source.hpp"
#include "tr/video/encoder.hpp"

namespace tr::record {
namespace {

using tr::base::Bytes;
using namespace tr::record::testing;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;
// The 100 frames are what the ffprobe count is compared with, so a frame lost anywhere between
// encoder and export shows up as a wrong number.
constexpr int kFrames = 100;  // 1.67 s at 60 fps: cuts after one second and at a forced keyframe

// The two codec fields must agree: one picks the encoder, the other is what the writer is told it
// receives and what ffprobe is expected to name.
struct Case {
  const char* name;
  tr::video::VideoCodec video;
  RecordingCodec codec;
  bool audio;
};

class RealOutput : public ::testing::TestWithParam<Case> {};

TEST_P(RealOutput, ExportPassesFfprobeAndDecodesCleanly) {
  const Case& c = GetParam();
  // A missing tool fails the test instead of skipping it, so a machine without ffmpeg cannot pass
  // unnoticed.
  if (run("command -v ffprobe && command -v ffmpeg").status != 0)
    GTEST_FAIL() << "ffmpeg is not installed (scripts/setup installs it)";
  auto encoder = tr::video::create_video_encoder_with(
      tr::video::EncoderConfig{kWidth, kHeight, 60, 2'000'000, 120, c.video}, false);
  ASSERT_TRUE(encoder.ok()) << encoder.error().message();
  int err = 0;
  OpusEncoder* opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);

  TestStore ts;
  RecordingId id = test_id(11);
  auto w = start_writer(ts.store, id,
                        WriterConfig{static_cast<std::uint16_t>(kWidth), static_cast<std::uint16_t>(kHeight), c.codec,
                                     c.audio, 312, 2, 1000});
  ASSERT_TRUE(w);
  const std::uint64_t base_us = 5'000'000;
  // Audio starts together with the video and then follows it: frame 0 brings one packet, frame 1
  // at 16,667 us none, and frame 2 at 33,334 us the packet due at 20,000 us.
  std::uint64_t next_audio_us = base_us;
  std::vector<std::int16_t> pcm(960 * 2);
  // Runs on across packets so that the sine keeps its phase; starting from zero in each packet
  // would put a jump between them.
  std::uint64_t sample_index = 0;
  for (int n = 0; n < kFrames; ++n) {
    auto buffer = std::make_shared<tr::capture::PixelBuffer>(tr::capture::PixelFormat::Nv12, kWidth, kHeight);
    tr::capture::draw_test_pattern(*buffer, static_cast<std::uint64_t>(n), tr::capture::synthetic_caption(n, n));
    const std::uint64_t t = base_us + static_cast<std::uint64_t>(n) * 16'667;
    tr::capture::CapturedFrame frame{
        buffer, static_cast<std::uint64_t>(n), static_cast<std::int64_t>(t), t, kWidth, kHeight, false};
    // Frame 70 alone asks for a keyframe, well after the first second, which gives the writer its
    // second place to cut.
    auto out = (*encoder)->encode(frame, n == 70);
    ASSERT_TRUE(out.ok()) << out.error().message();
    // An accepted frame may yield no data. Its audio is then made up by the loop after the next
    // frame that has output, but the frame itself is missing from the count checked below.
    if (!out->has_value()) continue;
    auto fed = feed_video(*w, (*out)->data, t);
    ASSERT_TRUE(fed.ok()) << fed.error().message();
    // 20 ms Opus frames of a 440 Hz tone up to the video's time.
    while (next_audio_us <= t) {
      // 960 samples per channel at 48 kHz are 20 ms, the same step by which next_audio_us
      // advances. Left and right get the same value, interleaved.
      for (std::size_t i = 0; i < 960; ++i, ++sample_index) {
        auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(sample_index) / 48000));
        pcm[2 * i] = pcm[2 * i + 1] = v;
      }
      std::array<unsigned char, 1500> packet{};
      int len = opus_encode(opus, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
      ASSERT_GT(len, 0);
      feed_audio(*w, next_audio_us, 960, tr::base::ByteView(packet.data(), static_cast<std::size_t>(len)));
      next_audio_us += 20'000;
    }
  }
  opus_encoder_destroy(opus);
  ASSERT_TRUE(finish_writer(*w).ok());
  // One cut after a second and one at frame 70 leave at least three pieces.
  EXPECT_GE(w->fragments, 3u);
  w.reset();

  auto mp4 = recording_mp4_bytes(ts.store, recording_id_text(id));
  ASSERT_TRUE(mp4.ok()) << mp4.error().message();
  const auto file = ts.dir.path() / "export.mp4";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(mp4->data()), static_cast<std::streamsize>(mp4->size()));
  }

  // With -count_frames ffprobe decodes the streams to fill nb_read_frames, so this number comes
  // from real frames and not from the container's tables.
  RunResult probe =
      run("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,time_base,"
          "sample_rate,channels,nb_read_frames -count_frames -of json '" +
          file.string() + "'");
  ASSERT_EQ(probe.status, 0) << probe.output;
  auto json = tr::base::parse_json(probe.output);
  ASSERT_TRUE(json.ok()) << probe.output;
  const auto& streams = (*json)["streams"];
  ASSERT_EQ(streams.size(), c.audio ? 2u : 1u) << probe.output;
  const auto& v = streams[0];
  EXPECT_EQ(v["codec_type"], "video");
  EXPECT_EQ(v["codec_name"], c.codec == RecordingCodec::H264 ? "h264" : "hevc");
  EXPECT_EQ(v["width"], kWidth);
  EXPECT_EQ(v["height"], kHeight);
  EXPECT_EQ(v["time_base"], "1/90000");
  // ffprobe prints this count, and the sample rate below, as JSON strings, while width, height and
  // channels are numbers; the expected values follow that.
  EXPECT_EQ(v["nb_read_frames"], std::to_string(kFrames));
  if (c.audio) {
    const auto& a = streams[1];
    EXPECT_EQ(a["codec_type"], "audio");
    EXPECT_EQ(a["codec_name"], "opus");
    EXPECT_EQ(a["sample_rate"], "48000");
    EXPECT_EQ(a["channels"], 2);
  }

  // ffmpeg can end with status 0 after reporting damaged frames, so the output has to be empty as
  // well. With -nostdin it does not wait on the terminal.
  RunResult decode = run("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null -");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.output, "");
}

// The name from each case becomes the test's suffix, so it may hold only letters, digits and
// underscores, and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Codecs, RealOutput,
    ::testing::Values(Case{"H264WithOpus", tr::video::VideoCodec::H264, RecordingCodec::H264, true},
                      Case{"HevcWithOpus", tr::video::VideoCodec::Hevc, RecordingCodec::Hevc, true},
                      Case{"H264VideoOnly", tr::video::VideoCodec::H264, RecordingCodec::H264, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tr::record

// libx265 keeps per-encoder allocations it never frees; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
