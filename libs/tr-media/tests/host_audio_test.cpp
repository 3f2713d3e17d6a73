/*
 * Tests both ends of the audio path: how the host reacts to loss reports, and how the viewer
 * receives, decodes, plays and records. The pure functions run through tables of cases. The thread
 * tests feed sealed frames into the link's audio queue in real time, with host and viewer in one
 * process on one clock, then read shared statistics, a recording tap or a fake speaker. The link's
 * keys and queue must be set before the viewer starts, since the thread gets its input through the
 * link.
 */
#include "tr/media/host_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tr/audio/fake_device.hpp"
#include "tr/audio/packet.hpp"
#include "tr/audio/seal.hpp"
#include "tr/link/link_testing.hpp"
#include "tr/media/viewer_audio_thread.hpp"
#include "tr/session/session_hook.hpp"
#include "tr/audio/tone.hpp"
#include "tr/base/clock.hpp"

#include <atomic>
#include <thread>

namespace tr::media {
namespace {

// A setting pairs the redundancy depth with a loss percentage. The percentage is held between 5
// and 30, so 1 % becomes 5 and 50 % becomes 30, while the depth goes from 1 to 3 past 2 %. A loss
// that is not finite yields no setting, whereas a finite one outside 0 to 1 is clamped first.
TEST(HostAudio, RedundancyFollowsTheReportedLoss) {
  struct Case {
    const char* name;
    float loss;
    std::optional<RedundancySetting> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"no loss", 0.0f, RedundancySetting{1, 5}},
      {"1 %: depth 1, setting raised to 5", 0.01f, RedundancySetting{1, 5}},
      {"0.02 as a float lies just below the 2 % threshold", 0.02f, RedundancySetting{1, 5}},
      {"2.1 %: above the threshold", 0.021f, RedundancySetting{3, 5}},
      {"10 %", 0.1f, RedundancySetting{3, 13}},
      {"50 %: setting capped at 30", 0.5f, RedundancySetting{3, 30}},
      {"1.7 clamps to 1", 1.7f, RedundancySetting{3, 30}},
      {"negative clamps to 0", -0.3f, RedundancySetting{1, 5}},
      {"not finite", nan, std::nullopt},
      {"infinite", std::numeric_limits<float>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(redundancy_for_loss(RedundancyControl{}, c.loss), c.expected) << c.name;

  // A loss of 0.5 is past the threshold, so depth_at_loss decides here. It is itself held between
  // 1 and 4: 0 comes back as 1 and 9 as 4.
  RedundancyControl zero_depth;
  zero_depth.depth_at_loss = 0;
  EXPECT_EQ(redundancy_for_loss(zero_depth, 0.5f)->depth, 1u);
  RedundancyControl deep;
  deep.depth_at_loss = 9;
  EXPECT_EQ(redundancy_for_loss(deep, 0.5f)->depth, 4u);
}

TEST(HostAudio, OnlyAValidReportOpens) {
  const auto keys = audio::audio_lane_keys(link::loopback_test_keys());
  audio::AudioLaneSeal viewer(keys.report, audio::kAudioLaneEpoch, audio::LANE_REPORT);
  auto sealed = [&](const audio::AudioPacket& packet) {
    return *audio::audio_seal(viewer, *audio::audio_packet_encode(packet));
  };
  const base::Bytes good = sealed(audio::build_report_packet(0, 1'000'000, {0.25f, 1.5f}));
  audio::AudioPacket not_report = audio::build_report_packet(1, 1'000'000, {0.25f, 1.5f});
  // With its flag cleared this packet is still sealed under the report key, so it must be turned
  // down for its content.
  not_report.flags = 0;
  base::Bytes other_lane = good;
  other_lane[1] = audio::LANE_AUDIO;
  base::Bytes tampered = good;
  tampered.back() ^= 1;
  const base::Bytes no_flag = sealed(not_report);
  const base::Bytes not_finite =
      sealed(audio::build_report_packet(2, 1'000'000, {std::numeric_limits<float>::infinity(), 1.0f}));

  struct Case {
    const char* name;
    base::Bytes datagram;
    std::optional<float> expected;
  };
  const Case cases[] = {
      {"valid", good, 0.25f},
      {"replayed", good, std::nullopt},
      {"two bytes", {0xA6, 5}, std::nullopt},
      {"not audio", {0xA5, 5, 0, 0}, std::nullopt},
      {"another lane", other_lane, std::nullopt},
      {"tampered", tampered, std::nullopt},
      {"no report flag", no_flag, std::nullopt},
      {"loss not finite", not_finite, std::nullopt},
  };
  // One opener serves all the rows because it remembers what it has opened. The first two rows
  // carry identical bytes: the first yields 0.25 and the second nothing, so the valid row must
  // stay ahead of the replayed one.
  audio::AudioLaneOpen host(keys.report, audio::kAudioLaneEpoch, audio::LANE_REPORT);
  for (const Case& c : cases) EXPECT_EQ(open_audio_report(host, c.datagram), c.expected) << c.name;
}

TEST(HostAudio, StatusAndSendRefusal) {
  RedundancyControl control;
  control.depth = 3;
  control.loss_pct = 13;
  control.reports = 4;
  // 50 frames of 200 bytes make 80,000 bits, and 50 frames of 20 ms last one second, hence 80.0
  // kbps.
  EXPECT_EQ(
      base::dump_json(host_audio_status(50, 50 * 200, control, 2, true)),
      R"({"frames":50,"kbps":80.0,"red_dist":3,"loss_pct_reported":13,"reports":4,"send_err":2,"source":"system"})");
  EXPECT_EQ(base::dump_json(host_audio_status(0, 0, RedundancyControl{}, 0, false)),
            R"({"frames":0,"kbps":0.0,"red_dist":1,"loss_pct_reported":5,"reports":0,"send_err":0,"source":"tone"})");

  link::MediaLink link;
  for (const base::Bytes& d : {base::Bytes{}, base::Bytes{0xA5, 1, 2}}) {
    auto sent = send_audio_datagram(link, d);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "not an tr-audio datagram");
  }
}

TEST(HostAudio, WithoutSystemAudioTheThreadEndsAndSendsNothing) {
  auto shared = make_session_shared(1);
  auto link = std::make_shared<link::MediaLink>();
  link->keys = link::loopback_test_keys();
  HostAudioParams p;
  p.session_id = "s";
  p.shared = shared;
  p.link = link;
  // Plays a machine with no capture device. The loop has to treat this error as its end; a loop
  // that went on would hang the test, which raises no stop flag.
  p.start_system = [] {
    return base::Result<std::unique_ptr<audio::AudioSource>, audio::AudioError>(
        base::Err{audio::AudioError::device("no monitor")});
  };
  host_audio_loop(std::move(p));  // returns at once: no stop flag needed
  EXPECT_EQ(link->stats->datagrams_sent.load(), 0u);
}

TEST(ViewerAudio, DatagramAcceptance) {
  struct Case {
    const char* name;
    base::Bytes datagram;
    bool accepted;
  };
  // Acceptance looks at the header alone: at least three bytes, 0xA6 first, then lane 1 or 3. A
  // bare three-byte datagram passes, so true says nothing about whether the seal will open.
  const Case cases[] = {
      {"two bytes", {0xA6, 1}, false}, {"packet magic, not sealed", {0xA5, 1, 0}, false},
      {"lane 2", {0xA6, 2, 0}, false}, {"lane 5 (a report)", {0xA6, 5, 0}, false},
      {"lane 1", {0xA6, 1, 0}, true},  {"lane 3", {0xA6, 3, 0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(accept_audio_datagram(c.datagram), c.accepted) << c.name;
}

TEST(ViewerAudio, LatencyPercentiles) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> samples;
    std::optional<double> p50;
    std::optional<double> p95;
  };
  std::vector<std::uint64_t> twenty_one;
  for (std::uint64_t i = 21; i >= 1; --i) twenty_one.push_back(i * 1000);
  // Samples are in microseconds, results in milliseconds. Of the 21 sorted values, 1000 to 21000,
  // the 11th is 11000 and the 20th is 20000, giving 11.0 and 20.0.
  const Case cases[] = {
      {"none", {}, std::nullopt, std::nullopt},
      {"one", {42'500}, 42.5, 42.5},
      {"21 unsorted: 11th and 20th smallest", twenty_one, 11.0, 20.0},
  };
  for (const Case& c : cases) {
    const auto [p50, p95] = latency_percentiles(c.samples);
    EXPECT_EQ(p50, c.p50) << c.name;
    EXPECT_EQ(p95, c.p95) << c.name;
  }
}

TEST(ViewerAudio, WideningPicksTheNearestValue) {
  struct Case {
    const char* name;
    std::uint32_t t;
    std::uint64_t near;
    std::uint64_t expected;
  };
  // The 32-bit time gives the low half of the result, and the high half is chosen so that the
  // result lies closest to `near`. For 0xFFFF'FF00 near 0x2'0000'0100, staying in epoch 2 would
  // land almost 2^32 away, while epoch 1 is only 0x200 away. Near zero there is no earlier epoch
  // to step back to, so the high half stays 0.
  const Case cases[] = {
      {"same epoch", 5000, 0x1'0000'1000, 0x1'0000'1388},
      {"just before a wrap", 0xFFFF'FF00, 0x2'0000'0100, 0x1'FFFF'FF00},
      {"just after a wrap", 0x100, 0x1'FFFF'FF00, 0x2'0000'0100},
      {"near zero never goes below", 0xFFFF'FF00, 0x100, 0xFFFF'FF00},
  };
  for (const Case& c : cases) EXPECT_EQ(widen_time32(c.t, c.near), c.expected) << c.name;
}

TEST(ViewerAudio, ALinkWithoutKeysGetsNoThread) {
  auto started = start_viewer_audio(ViewerAudioStart{.link = std::make_shared<link::MediaLink>()});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the link has no audio keys");
}

}  // namespace
}  // namespace tr::media

namespace tr::media {
namespace {

class CountingTap final : public RecordingTap {
 public:
  std::optional<bool> recording_active() override { return true; }
  // Runs on the viewer's thread while the test reads the count, hence the atomic. A packet that is
  // empty, has no time or does not hold 960 samples (20 ms at 48 kHz) goes uncounted and shows up
  // as a low total.
  void record_audio_packet(std::uint64_t time_us, std::uint32_t samples, base::ByteView bytes) override {
    if (samples == 960 && !bytes.empty() && time_us > 0) records.fetch_add(1);
  }
  std::atomic<int> records{0};
};

TEST(ViewerAudio, ThreadDecodesRecordsRefusesAndMeasuresToneLatency) {
  auto link = std::make_shared<link::MediaLink>();
  link->keys = link::loopback_test_keys();
  auto [to_viewer, audio_in] = link::make_channel<base::Bytes>(link::kAudioQueueCapacity);
  link->audio = std::move(audio_in);
  link->stats->clock_offset_us = 0;
  link->stats->clock_offset_valid = true;
  auto tap = std::make_shared<CountingTap>();
  auto worker = start_viewer_audio(ViewerAudioStart{.link = link, .tap = tap});
  ASSERT_TRUE(worker) << worker.error();

  // The host side: tone frames stamped with their capture time, one every 20 ms.
  auto encoder = audio::audio_encoder_new(audio::AudioEncoderConfig{}, link->keys.host_to_controller);
  ASSERT_TRUE(encoder);
  // One datagram is too short, one has the wrong magic and one the wrong lane. They must count as
  // refused, and neither as received nor as bad datagrams.
  for (const base::Bytes& bad : {base::Bytes{0xA6, 1}, base::Bytes{0xA5, 1, 0}, base::Bytes{0xA6, 2, 0}})
    to_viewer.try_push(bad);
  audio::ToneState tone;
  audio::AudioFrame frame;
  // Serves as both the capture stamp and the send deadline. Adding 20,000 to it each time, rather
  // than sleeping a fixed 20 ms, keeps encoding time from piling up as drift.
  std::uint64_t next = base::monotonic_us();
  for (int i = 0; i < 75; ++i) {
    audio::fill_test_tone(frame, tone, audio::kFrameSize, next);
    auto d = audio::audio_encode_frame(*encoder, frame);
    ASSERT_TRUE(d);
    to_viewer.try_push(std::move(*d));
    next += 20000;
    std::this_thread::sleep_for(std::chrono::microseconds(base::saturating_sub(next, base::monotonic_us())));
  }
  // Longer than the jitter buffer's 200 ms limit, so the last frames can be played out before the
  // statistics are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ViewerAudioStats s = worker->stats->get();
  worker->stop();
  EXPECT_EQ(s.refused, 3u);
  EXPECT_EQ(s.received, 75u);
  EXPECT_EQ(s.bad_datagrams, 0u);
  EXPECT_GE(s.total_frames, 70u);
  EXPECT_GE(s.latency_samples, 2u) << "a click every 500 ms";
  ASSERT_TRUE(s.latency_p50_ms);
  EXPECT_GT(*s.latency_p50_ms, 0.0);
  EXPECT_LT(*s.latency_p50_ms, 250.0) << "the jitter buffer's delay, at most its 200 ms limit plus a tick";
  EXPECT_GE(tap->records.load(), 60);
  EXPECT_EQ(s.played_frames, 0u) << "no speaker";
}

// The starter the program registers hands the session a running thread:
// its stop flag stays down until the session raises it, and the speaker
// plays the host's sound at the session's gain.
TEST(ViewerAudio, TheStartersThreadRunsUntilItsSessionStopsIt) {
  auto link = std::make_shared<link::MediaLink>();
  link->keys = link::loopback_test_keys();
  auto [to_viewer, audio_in] = link::make_channel<base::Bytes>(link::kAudioQueueCapacity);
  link->audio = std::move(audio_in);
  auto speaker = std::make_shared<audio::FakeAudioDeviceLayer>();
  speaker->output = std::make_shared<audio::FakeAudioDevice>(audio::FakeAudioDevice::Script{});
  auto gain = std::make_shared<audio::PlaybackGain>(0.5f);
  std::string asked_for;
  ThreadViewerAudioStarter starter(speaker, [&](const std::string& id) {
    asked_for = id;
    return gain;
  });
  auto started = starter.start_viewer_audio("s-1", link, std::make_shared<LockedSink>());
  ASSERT_TRUE(started) << started.error();
  AudioSlot slot;
  slot.with([&](std::optional<AudioWorker>& w) { w = std::move(*started); });
  EXPECT_EQ(asked_for, "s-1");
  // Copies the pointer to the flag out of the slot, because stopping the worker empties the slot
  // and the flag is still checked afterwards.
  const auto worker_stop = slot.with([](std::optional<AudioWorker>& w) { return w->stop; });
  // The worker holds its statistics without their type. This cast is unchecked, so it must name
  // the type the starter stored.
  const auto stats = slot.with(
      [](std::optional<AudioWorker>& w) { return std::static_pointer_cast<Locked<ViewerAudioStats>>(w->stats); });
  ASSERT_TRUE(worker_stop);
  EXPECT_FALSE(worker_stop->load()) << "the flag is down after start";

  // A sine of peak 0.4 sent for half a second: the speaker plays about 0.2.
  auto encoder = audio::audio_encoder_new(audio::AudioEncoderConfig{}, link->keys.host_to_controller);
  ASSERT_TRUE(encoder);
  audio::AudioFrame frame;
  frame.samples.assign(2 * audio::kFrameSize, 0.0f);
  std::uint64_t next = base::monotonic_us();
  float loudest = 0.0f;
  std::size_t n = 0;  // a 440 Hz sine of peak 0.4, continuous across frames
  for (int i = 0; i < 25; ++i) {
    // Samples are interleaved stereo, so k moves by two and both channels get the same value. n
    // counts sample pairs and is not reset per frame, which keeps the phase unbroken.
    for (std::size_t k = 0; k < frame.samples.size(); k += 2, ++n)
      frame.samples[k] = frame.samples[k + 1] =
          0.4f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(n) / 48000.0));
    frame.pts_us = next;
    auto d = audio::audio_encode_frame(*encoder, frame);
    ASSERT_TRUE(d);
    to_viewer.try_push(std::move(*d));
    next += 20000;
    std::this_thread::sleep_for(std::chrono::microseconds(base::saturating_sub(next, base::monotonic_us())));
    // The test acts as the speaker's clock and pulls output once per frame sent, keeping the
    // highest peak seen.
    for (float x : speaker->output->pull_output(audio::kFrameSize)) loudest = std::max(loudest, std::abs(x));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(worker_stop->load());
  const ViewerAudioStats s = stats->get();
  EXPECT_GE(s.total_frames, 20u) << "the thread ticked on";
  EXPECT_GT(s.played_frames, 10u);
  // The band lies around 0.4 × 0.5 = 0.2 with room for coding and buffering. Sound played without
  // the gain would peak near 0.4 and fail.
  EXPECT_GT(loudest, 0.12f);
  EXPECT_LT(loudest, 0.28f) << "the sound plays at half its level";

  stop_audio_worker(slot);
  EXPECT_TRUE(worker_stop->load());
  EXPECT_FALSE(slot.with([](std::optional<AudioWorker>& w) { return w.has_value(); }));
}

}  // namespace
}  // namespace tr::media

namespace tr::media {
namespace {

class RecordingHook final : public session::SessionHook {
 public:
  void host_session_started(const session::SessionInfo&) override {}
  bool is_recording(std::string_view id) override { return id == "recorded"; }
  void record_video(std::string_view, const session::RecordedVideoFrame&) override {}
  void record_audio(std::string_view id, std::uint64_t time_us, std::uint32_t samples, base::ByteView) override {
    last = std::string(id) + " " + std::to_string(time_us) + " " + std::to_string(samples);
  }
  void session_ended(std::string_view) override {}
  std::string last;
};

TEST(ViewerAudio, SessionTapAndItsSwap) {
  auto hook = std::make_shared<RecordingHook>();
  // The hook is shared by the whole program, so it is removed again below before the test ends.
  session::set_session_hook(hook);
  LockedSink sink;
  EXPECT_EQ(sink.recording_active(), std::nullopt) << "no tap yet";
  sink.record_audio_packet(1, 960, base::Bytes{1});
  EXPECT_EQ(hook->last, "");
  EXPECT_EQ(sink.swap(session_recording_tap("other")), nullptr);
  EXPECT_EQ(sink.recording_active(), std::optional<bool>(false));
  auto previous = sink.swap(session_recording_tap("recorded"));
  EXPECT_NE(previous, nullptr);
  EXPECT_EQ(sink.recording_active(), std::optional<bool>(true));
  sink.record_audio_packet(1234, 960, base::Bytes{1, 2});
  EXPECT_EQ(hook->last, "recorded 1234 960");
  // The tap is still in the sink and was made while a hook was set, so it must look the hook up at
  // each call. No value means there is no tap; false means there is a tap whose session is not
  // being recorded.
  session::set_session_hook(nullptr);
  EXPECT_EQ(sink.recording_active(), std::optional<bool>(false)) << "no hook: not recorded";
}

}  // namespace
}  // namespace tr::media
