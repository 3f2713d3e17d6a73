// A live recording as a session makes it: the real H.264 encoder's access
// units and Opus packets (with a gap the recorder fills with silence) handed
// to the live recorder, stopped, listed and exported by the library, and the
// export checked by ffprobe and a full ffmpeg decode.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <array>
#include <cmath>

#include "record_test_util.hpp"
#include "tr/capture/synthetic_source.hpp"
#include "tr/record/library.hpp"
#include "tr/record/recorder.hpp"
#include "tr/video/encoder.hpp"

namespace tr::record {
namespace {

using tr::base::Json;
using namespace tr::record::testing;
namespace fs = std::filesystem;

// The recorder, the encoder, the drawn frames and the ffprobe check all use this one size.
constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;
constexpr int kFrames = 90;  // 1.5 s at 60 fps

TEST(LiveRecording, ASessionRecordedWithSoundExportsToAnMp4ThatFfmpegReadsWhole) {
  // Missing tools fail the test instead of skipping it, so a machine without ffmpeg can't pass
  // unnoticed.
  if (run("command -v ffprobe && command -v ffmpeg").status != 0)
    GTEST_FAIL() << "ffmpeg is not installed (scripts/setup installs it)";
  TestStore ts;
  auto store = std::make_shared<const RecordingStore>(ts.store);
  auto policy = std::make_shared<PolicyFile>(ts.store.folder / kPolicyFile);
  std::uint64_t clock_us = 5'000'000;
  RecorderEnv env;
  env.store = store;
  env.policy = policy;
  // Captured by reference: the recorder's time moves only when the test sets `clock_us`, however
  // long the encoding takes.
  env.uptime_us = [&] { return clock_us; };
  LiveRecorder recorder(env);

  auto started = run_recorder_command(&recorder, "record_start",
                                      {Json{{"sessionId", "live-1"},
                                            {"deviceId", "42"},
                                            {"deviceName", "Desk"},
                                            {"codec", "h264"},
                                            {"width", kWidth},
                                            {"height", kHeight}}});
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string id = (*started)["recordingId"].get<std::string>();

  auto encoder = tr::video::create_video_encoder_with(
      tr::video::EncoderConfig{kWidth, kHeight, 60, 2'000'000, 120, tr::video::VideoCodec::H264}, false);
  ASSERT_TRUE(encoder.ok()) << encoder.error().message();
  int err = 0;
  OpusEncoder* opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  // 960 samples for each of two channels, interleaved: 20 ms at 48 kHz.
  std::vector<std::int16_t> pcm(960 * 2);
  // Runs on from packet to packet, so the tone has no jump where one packet ends and the next
  // begins.
  std::uint64_t sample_index = 0;
  std::uint64_t next_audio_us = clock_us;
  int packet_number = 0;
  for (int n = 0; n < kFrames; ++n) {
    auto buffer = std::make_shared<tr::capture::PixelBuffer>(tr::capture::PixelFormat::Nv12, kWidth, kHeight);
    tr::capture::draw_test_pattern(*buffer, static_cast<std::uint64_t>(n), tr::capture::synthetic_caption(n, n));
    // 16,667 µs is one frame at 60 fps; the last frame, n = 89, falls 1,483,363 µs after the
    // first.
    const std::uint64_t t = 5'000'000 + static_cast<std::uint64_t>(n) * 16'667;
    tr::capture::CapturedFrame frame{
        buffer, static_cast<std::uint64_t>(n), static_cast<std::int64_t>(t), t, kWidth, kHeight, false};
    auto out = (*encoder)->encode(frame, false);
    ASSERT_TRUE(out.ok()) << out.error().message();
    // A frame without output also skips the sound and the clock below; the inner loop catches up
    // on the sound at the next frame that has output.
    if (!out->has_value()) continue;
    recorder.record_video_frame("live-1", (*out)->data, t);
    // Sends the packets due by this frame's time: frame 0 brings the one at 0 ms, frame 1 at 16.7
    // ms none, and frame 2 at 33.3 ms the one at 20 ms.
    while (next_audio_us <= t) {
      for (std::size_t i = 0; i < 960; ++i, ++sample_index) {
        auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(sample_index) / 48000));
        pcm[2 * i] = pcm[2 * i + 1] = v;
      }
      std::array<unsigned char, 1500> packet{};
      int len = opus_encode(opus, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
      // Opus reports errors as negative lengths.
      ASSERT_GT(len, 0);
      // Packets 20 to 24 are lost on the way: 100 ms the recorder fills.
      if (packet_number < 20 || packet_number >= 25)
        recorder.record_audio_packet("live-1", next_audio_us, 960,
                                     tr::base::ByteView(packet.data(), static_cast<std::size_t>(len)));
      // Number and time also advance for lost packets, so packet 25 arrives stamped 500 ms after
      // the start while packet 19 ended at 400 ms. The recorder sees that gap and fills it.
      ++packet_number;
      next_audio_us += 20'000;
    }
    clock_us = t;
  }
  opus_encoder_destroy(opus);
  const RecordingStatus running = recorder.recording_status("live-1");
  ASSERT_TRUE(running.stats);
  // The 100 ms gap is five packets of 20 ms.
  EXPECT_EQ(running.stats->audio_filled, 5u);
  // The encoder's first output must already be a keyframe, or the recorder would have had to drop
  // frames while waiting for one.
  EXPECT_EQ(running.stats->skipped_before_keyframe, 0u);

  auto stopped = run_recorder_command(&recorder, "record_stop", {Json("live-1"), Json(true)});
  ASSERT_TRUE(stopped.ok()) << stopped.error();

  LibraryEnv library;
  library.store = store;
  library.policy = policy;
  // Sends exports into the test's own directory, whichever user folder is asked for.
  library.user_folder = [&](UserFolder) -> base::Result<fs::path, std::string> { return ts.dir.path() / "Videos"; };
  auto listed = run_library_command(library, "record_list", {});
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);
  EXPECT_EQ((*listed)[0]["finished"], true);
  // The frames span about 1.48 s; the lower bound leaves room for how the end of the last frame is
  // counted.
  EXPECT_GE((*listed)[0]["durationMs"].get<std::uint64_t>(), 1400u);

  auto exported = run_library_command(library, "record_export", {Json(id), Json()});
  ASSERT_TRUE(exported.ok()) << exported.error();
  const std::string file = exported->get<std::string>();
  // `-count_frames` makes ffprobe decode the streams and count the frames it gets, instead of
  // relying on what the file declares.
  RunResult probe =
      run("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,"
          "nb_read_frames -count_frames -of json '" +
          file + "'");
  ASSERT_EQ(probe.status, 0) << probe.output;
  auto json = tr::base::parse_json(probe.output);
  ASSERT_TRUE(json.ok()) << probe.output;
  const auto& streams = (*json)["streams"];
  // One video and one audio stream; the checks below expect the video first.
  ASSERT_EQ(streams.size(), 2u) << probe.output;
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["width"], kWidth);
  // ffprobe gives this count as a string. It matches only if the encoder gave output for each of
  // the 90 frames and none was lost on the way to the MP4.
  EXPECT_EQ(streams[0]["nb_read_frames"], std::to_string(kFrames));
  EXPECT_EQ(streams[1]["codec_name"], "opus");
  EXPECT_EQ(streams[1]["sample_rate"], "48000");

  // ffmpeg can meet decoding errors and still exit with 0. With `-v error` it prints nothing but
  // errors, so the empty output is the stricter of the two checks.
  RunResult decode = run("ffmpeg -nostdin -v error -i '" + file + "' -f null -");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.output, "");
}

}  // namespace
}  // namespace tr::record
