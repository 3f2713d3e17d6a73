/*
 * Runs LiveRecorder on real files in a temporary store, while the fixture supplies its clock, wall
 * time, change signal and report sink. A typical test starts a session, feeds frames and audio
 * that carry their own times in microseconds, moves clock_us where marker times matter, and stops.
 * It then compares the status in memory with the container and the metadata on disk. The recorder
 * is built from env at first use, so a test that changes env does it before that, and one that
 * needs another policy saves it before the session starts.
 */
#include "tr/record/recorder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <filesystem>
#include <string>
#include <vector>

#include "record_test_util.hpp"
#include "tr/base/file.hpp"
#include "tr/record/container.hpp"
#include "tr/record/recorder_hook.hpp"
#include "tr/testsupport/small_disk.hpp"

namespace tr::record {
namespace {

using tr::base::Bytes;
using tr::base::Json;
using namespace tr::record::testing;
namespace fs = std::filesystem;

// The duration of a packet is given apart from its bytes: 960 ticks, which are 20 ms at 48 kHz.
const Bytes kOpus{0xFC, 0x01, 0x02, 0x03};

// One record of a container as the tests compare it: its kind and, for
// markers, the label.
struct Seen {
  RecordKind kind;
  std::string label;
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints a differing Seen with this operator: the kind as a number, then a colon and
// the label if there is one. It has to be in the namespace of Seen to be found.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << static_cast<int>(s.kind) << (s.label.empty() ? "" : ":" + s.label);
}

// Holds one store, one policy file and at most one recorder of its own. The callbacks in env
// capture this, so a recorder made from it must not outlive the fixture.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    // The copy has the same folder and key as ts.store, so what the recorder writes can be read
    // back through ts.store.
    env.store = std::make_shared<const RecordingStore>(ts.store);
    env.policy = policy;
    env.emit_changed = [this] { ++changed; };
    // Marker times are taken from this clock and frame times from the calls, so tests use one time
    // line for both.
    env.uptime_us = [this] { return clock_us; };
    // A fixed wall time lets a test compare started_at exactly.
    env.now_ms = [] { return std::uint64_t{1'765'000'000'000}; };
    env.report = [this](std::string_view line) { lines.emplace_back(line); };
  }

  // Builds the recorder from env as it is at the first call, so a test that replaces env.store
  // does so before. After rec.reset() the next call would build a new one.
  LiveRecorder& recorder() {
    if (!rec) rec = std::make_unique<LiveRecorder>(env);
    return *rec;
  }

  StartRequest request(std::string session = "s-1", bool mandatory = false) {
    return StartRequest{session, "123456789", "Desk", RecordingCodec::H264, 1280, 720, mandatory};
  }

  // A failed start marks the test as failed and gives an empty id, but the test goes on, so later
  // checks can fail as a result.
  std::string start(const StartRequest& r) {
    auto status = recorder().start_recording(r);
    EXPECT_TRUE(status.ok()) << (status ? "" : status.error());
    return status && status->recording_id ? *status->recording_id : std::string();
  }

  void video(const Bytes& au, std::uint64_t t_us, std::string_view session = "s-1") {
    recorder().record_video_frame(session, au, t_us);
  }

  // Opens the container with the master key and collects its records in file order. A read error
  // marks the test as failed, and the records read up to there are returned.
  std::vector<Seen> records(const std::string& id) {
    std::vector<Seen> out;
    auto text = base::read_file(ts.store.folder / (id + ".trrec"));
    if (!text) {
      ADD_FAILURE() << "no container";
      return out;
    }
    const Bytes bytes(text->begin(), text->end());
    auto reader = read_container(ts.store.master_key, bytes);
    if (!reader) {
      ADD_FAILURE() << reader.error().message();
      return out;
    }
    for (;;) {
      auto r = reader->next();
      if (!r) {
        ADD_FAILURE() << r.error().message();
        break;
      }
      // An empty optional is the regular end of the file, unlike the error above.
      if (!r->has_value()) break;
      Seen s{(*r)->kind, {}};
      if (s.kind == RecordKind::Marker) {
        auto m = parse_marker(std::string((*r)->payload.begin(), (*r)->payload.end()));
        // A marker that does not parse keeps an empty label and so differs from the expected list.
        if (m) s.label = m->label;
      }
      out.push_back(s);
    }
    return out;
  }

  TestStore ts;
  // Initialised from ts, so it has to be declared after it. The policy file lies in the folder of
  // the recordings.
  std::shared_ptr<PolicyFile> policy = std::make_shared<PolicyFile>(ts.store.folder / kPolicyFile);
  RecorderEnv env;
  std::unique_ptr<LiveRecorder> rec;
  // Number of change signals so far; a start and a regular stop together give 2.
  int changed = 0;
  // The uptime in µs that the recorder sees. It moves only when a test sets it.
  std::uint64_t clock_us = 5'000'000;
  std::vector<std::string> lines;
};

TEST_F(RecorderTest, AStoppedComplianceRecordingHoldsItsRecordsInOrderAndItsMetadataMatchesTheFile) {
  const std::string id = start(request("s-1", true));
  ASSERT_EQ(id.size(), 32u);
  // 0 ms keyframe, then P-frames every 100 ms up to 1.2 s: the cut after one
  // second gives two fragments, the second written at the stop.
  video(h264_keyframe(), 10'000'000);
  // The frames from 0 to 900 ms fill the first fragment. The one at 1000 ms reaches the limit and
  // opens the second, which then holds 1000, 1100 and 1200 ms.
  for (int i = 1; i <= 12; ++i) video(h264_delta(), 10'000'000 + i * 100'000);
  for (int i = 0; i < 10; ++i) recorder().record_audio_packet("s-1", 10'000'000 + i * 20'000, 960, kOpus);

  // The second argument says whether the session has ended. Without that a mandatory recording
  // refuses to stop and goes on.
  auto refused = recorder().stop_recording("s-1", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kMandatoryStopRefused);
  EXPECT_TRUE(recorder().recording_active("s-1"));

  clock_us = 11'300'000;
  auto stopped = recorder().stop_recording("s-1", true);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, RecordingStatus{});

  // The session-ended marker comes before the last fragment because the samples of that fragment
  // wait in memory until the stop writes them, after the marker.
  const std::vector<Seen> expected = {
      {RecordKind::Info, ""},
      {RecordKind::Marker, "Desk"},
      {RecordKind::Marker, std::string(kMandatoryMarkerLabel)},
      {RecordKind::Init, ""},
      {RecordKind::Fragment, ""},
      {RecordKind::Marker, std::string(kSessionEndedLabel)},
      {RecordKind::Fragment, ""},
      {RecordKind::End, ""},
  };
  EXPECT_EQ(records(id), expected);

  auto meta = read_recording_meta(ts.store, id);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  auto content = open_recording(ts.store, id);
  ASSERT_TRUE(content.ok());
  EXPECT_TRUE(meta->finished);
  EXPECT_TRUE(meta->mandatory);
  // Duration, markers and size are stored in the metadata apart from the container, so each is
  // compared with what the container itself gives. The last frame starts at 1200 ms, hence the
  // lower bound.
  EXPECT_EQ(meta->duration_ms, recording_duration_ms(content->segments));
  EXPECT_GE(meta->duration_ms, 1200u);
  EXPECT_EQ(meta->markers, content->markers);
  ASSERT_EQ(meta->markers.size(), 3u);
  EXPECT_EQ(meta->markers[2].kind, MarkerKind::Disconnect);
  EXPECT_EQ(meta->markers[2].at_ms, 1300u);  // the clock 1.3 s after t0
  EXPECT_EQ(meta->bytes, fs::file_size(ts.store.folder / (id + ".trrec")));
  EXPECT_EQ(meta->started_at, 1'765'000'000'000u);
  EXPECT_EQ(changed, 2);  // the start and the finish
}

TEST_F(RecorderTest, StatusRecordsKeepTheirKeyOrder) {
  // A session without a recording is no error here: it gives the idle status, with null for what
  // does not apply.
  EXPECT_EQ(base::dump_json(recording_status_to_json(recorder().recording_status("none"))),
            R"({"recording":false,"recordingId":null,"mandatory":false,"stats":null,"stopped":null})");
  const std::string id = start(request());
  video(h264_delta(), 1'000);  // before any keyframe
  video(h264_keyframe(), 2'000);
  const std::string text = base::dump_json(recording_status_to_json(recorder().recording_status("s-1")));
  const std::size_t header = fs::file_size(ts.store.folder / (id + ".trrec"));
  // The delta counts as skipped. The keyframe is accepted but waits in memory, so no sample or
  // fragment is counted and bytes is the size of the file so far. It is also the zero of the time
  // line, so durationMs is 0.
  EXPECT_EQ(text, R"({"recording":true,"recordingId":")" + id +
                      R"(","mandatory":false,"stats":{"videoSamples":0,"audioSamples":0,"fragments":0,"bytes":)" +
                      std::to_string(header) +
                      R"(,"durationMs":0,"skippedBeforeKeyframe":1,"audioFilled":0,"audioDropped":0},"stopped":null})");
}

TEST_F(RecorderTest, StartingTwiceKeepsOneRecordingAndOneFile) {
  const std::string first = start(request());
  const std::string second = start(request());
  // While the session is being recorded, a second start succeeds and answers with the recording
  // that is already there.
  EXPECT_EQ(first, second);
  std::size_t containers = 0;
  // The folder can hold other files too, so only the container extension counts; a true comparison
  // adds 1.
  for (const auto& e : fs::directory_iterator(ts.store.folder)) containers += e.path().extension() == ".trrec";
  EXPECT_EQ(containers, 1u);
  EXPECT_EQ(changed, 2);  // told both times

  // Stopping and starting again makes a new recording.
  ASSERT_TRUE(recorder().stop_recording("s-1", false).ok());
  EXPECT_NE(start(request()), first);
}

TEST_F(RecorderTest, VideoBeforeTheFirstKeyframeIsCountedAndOutOfOrderFramesAreIgnored) {
  start(request());
  // A P-frame, parameter sets alone, a P-frame again: none can start a stream.
  video(h264_delta(), 1'000);
  video(annexb({h264_sps(), h264_pps()}), 2'000);
  video(h264_delta(), 3'000);
  // This keyframe sets t0 to 40 ms. From here on a frame has to be later than the last accepted
  // one: 80 passes once, the second 80 and the 60 do not, and 120 passes.
  video(h264_keyframe(), 40'000);
  video(h264_delta(), 80'000);
  video(h264_delta(), 80'000);  // not later: ignored, not counted
  video(h264_delta(), 60'000);  // earlier: ignored
  video(h264_delta(), 120'000);
  auto s = recorder().recording_status("s-1");
  ASSERT_TRUE(s.stats);
  EXPECT_EQ(s.stats->skipped_before_keyframe, 3u);
  EXPECT_EQ(s.stats->duration_ms, 80u);  // 120 ms − t0 at 40 ms
  // The id is taken from the status before the stop, because the status after it no longer has
  // one.
  const std::string id = *s.recording_id;
  ASSERT_TRUE(recorder().stop_recording("s-1", false).ok());
  auto content = open_recording(ts.store, id);
  ASSERT_TRUE(content.ok());
  ASSERT_EQ(content->segments.size(), 1u);
  // The accepted frames lie 0, 40 and 80 ms after t0, with no second keyframe and far below one
  // second, so nothing is cut before the stop.
  EXPECT_EQ(content->segments[0].fragments.size(), 1u);  // the keyframe and two P-frames
}

// A run of packets and the counters it should leave: filled counts the silence packets put into
// gaps, dropped the packets thrown away.
struct AudioCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> packets;  // time after t0 in µs, duration
  std::uint64_t filled;
  std::uint64_t dropped;
};

TEST_F(RecorderTest, AudioIsTimedOn48kHzTicksWithSilenceFilledAndLongGapsDropped) {
  // A packet is expected at the tick where the last one ended. At 5 ms the early one is at 240
  // instead of 960 and is dropped; the next, at 960, fits. At 24 ms the late one is at 1152, and
  // (192 + 240) / 960 = 0, so no silence is added. Filling the gap of 601 s would take about
  // 30,000 silence packets; the packet is dropped instead.
  const AudioCase cases[] = {
      {"steady 20 ms packets", {{0, 960}, {20'000, 960}, {40'000, 960}}, 0, 0},
      // 100 ms missing: (4800 + 240) / 960 = 5 silence packets.
      {"a 100 ms gap", {{0, 960}, {120'000, 960}}, 5, 0},
      {"a packet that comes too early", {{0, 960}, {5'000, 960}, {20'000, 960}}, 0, 1},
      {"a gap above 600 s", {{0, 960}, {601'000'000, 960}}, 0, 1},
      {"a packet a little late is not filled", {{0, 960}, {24'000, 960}}, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case records a session of its own, so its counters start at zero.
    const std::string session = "a-" + std::to_string(n++);
    start(request(session));
    // Before the first keyframe audio is neither recorded nor counted.
    recorder().record_audio_packet(session, 500, 960, kOpus);
    // This keyframe puts t0 at 1,000 µs, which is why the loop below adds 1,000 to each packet
    // time of the table.
    video(h264_keyframe(), 1'000, session);
    for (const auto& [t, d] : c.packets) recorder().record_audio_packet(session, 1'000 + t, d, kOpus);
    auto before = recorder().recording_status(session);
    ASSERT_TRUE(before.stats) << c.name;
    EXPECT_EQ(before.stats->audio_filled, c.filled) << c.name;
    EXPECT_EQ(before.stats->audio_dropped, c.dropped) << c.name;
    const std::string id = *before.recording_id;
    ASSERT_TRUE(recorder().stop_recording(session, false).ok()) << c.name;
    // The audio went out with the last fragment.
    auto content = open_recording(ts.store, id);
    ASSERT_TRUE(content.ok()) << c.name;
    ASSERT_EQ(content->segments.size(), 1u) << c.name;
    EXPECT_EQ(content->segments[0].fragments.size(), 1u) << c.name;
  }
}

TEST_F(RecorderTest, AudioSampleCountsAppearOnceWritten) {
  start(request());
  video(h264_keyframe(), 1'000);
  recorder().record_audio_packet("s-1", 1'000, 960, kOpus);
  recorder().record_audio_packet("s-1", 121'000, 960, kOpus);
  video(h264_keyframe(), 200'000);  // the keyframe cuts the fragment
  auto s = recorder().recording_status("s-1");
  ASSERT_TRUE(s.stats);
  // The counters cover what has been written. The second keyframe still waits in memory, so video
  // is 1. Audio is the two packets plus (4800 + 240) / 960 = 5 of silence, 7 in all.
  EXPECT_EQ(s.stats->video_samples, 1u);
  EXPECT_EQ(s.stats->audio_samples, 7u);
  EXPECT_EQ(s.stats->audio_filled, 5u);
  EXPECT_EQ(s.stats->fragments, 1u);
}

TEST_F(RecorderTest, AudioIsLeftOutWhenThePolicySaysSo) {
  RecordingPolicy p;
  p.include_audio = false;
  ASSERT_TRUE(policy->save_policy(p).ok());
  start(request());
  video(h264_keyframe(), 1'000);
  recorder().record_audio_packet("s-1", 1'000, 960, kOpus);
  video(h264_keyframe(), 200'000);
  auto s = recorder().recording_status("s-1");
  ASSERT_TRUE(s.stats);
  EXPECT_EQ(s.stats->audio_samples, 0u);
  // Packets left out by the policy are no losses, so they do not count as dropped.
  EXPECT_EQ(s.stats->audio_dropped, 0u);
}

TEST_F(RecorderTest, MarkersAreTimedFromTheFirstKeyframeAndLabelsAreCut) {
  // Without a recording the call still succeeds; its result just holds no marker.
  EXPECT_FALSE(recorder().add_recording_marker("s-1", MarkerKind::Note, "x", std::nullopt)->has_value());
  const std::string id = start(request());
  clock_us = 9'000'000;
  // There is no t0 yet, so the marker is placed at 0 whatever the clock says.
  auto early = recorder().add_recording_marker("s-1", MarkerKind::Note, "before t0", std::nullopt);
  ASSERT_TRUE(early.ok() && early->has_value());
  EXPECT_EQ((*early)->at_ms, 0u);
  video(h264_keyframe(), 10'000'000);
  // This is 12,345,678 - 10,000,000 = 2,345,678 µs after t0, which is cut down to 2345 ms.
  clock_us = 12'345'678;
  std::string label;
  // The 250 characters take 500 bytes. The limit of 200 counts characters, so the cut falls at
  // byte 400 and splits none of them.
  for (int i = 0; i < 250; ++i) label += "é";
  auto m = recorder().add_recording_marker("s-1", MarkerKind::Clipboard, label, Json{{"k", 1}});
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->at_ms, 2345u);
  EXPECT_EQ((*m)->label, label.substr(0, 400));  // 200 two-byte characters
  EXPECT_EQ((*m)->detail, Json({{"k", 1}}));
  // The library's screenshot marker goes the same way.
  EXPECT_TRUE(recorder().add_marker("s-1", MarkerKind::Screenshot, "Screenshot", std::nullopt));
  EXPECT_FALSE(recorder().add_marker("nobody", MarkerKind::Screenshot, "Screenshot", std::nullopt));
  ASSERT_TRUE(recorder().stop_recording("s-1", false).ok());
  auto meta = read_recording_meta(ts.store, id);
  ASSERT_TRUE(meta.ok());
  // The start writes a marker for the connection before the three added here, so index 2 is the
  // clipboard marker.
  ASSERT_EQ(meta->markers.size(), 4u);
  EXPECT_EQ(meta->markers[2].label, (*m)->label);
  EXPECT_EQ(meta->markers[3].kind, MarkerKind::Screenshot);
}

TEST_F(RecorderTest, ASessionWithoutAKeyframeEndsWithMarkersAndAnEndRecordOnly) {
  const std::string id = start(request());
  video(h264_delta(), 1'000);
  ASSERT_TRUE(recorder().stop_recording("s-1", true).ok());
  // Init and Fragment records need a first keyframe, so the file has neither. It still gets its
  // End record and counts as finished, with a duration of 0.
  const std::vector<Seen> expected = {{RecordKind::Info, ""},
                                      {RecordKind::Marker, "Desk"},
                                      {RecordKind::Marker, std::string(kSessionEndedLabel)},
                                      {RecordKind::End, ""}};
  EXPECT_EQ(records(id), expected);
  auto meta = read_recording_meta(ts.store, id);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->duration_ms, 0u);
  EXPECT_TRUE(meta->finished);
  EXPECT_EQ(meta->markers.size(), 2u);
}

TEST_F(RecorderTest, AWriteFailureStopsTheRecordingUnfinishedAndTheSessionGoesOn) {
  StartRequest r = request();
  r.codec = RecordingCodec::Hevc;
  const std::string id = start(r);
  // VPS, an SPS too short to read its profile, PPS, IDR slice.
  const Bytes bad = annexb({{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01, 0x01}, {0x44, 0x01, 0xc1}, {0x26, 0x01, 0xaf}});
  // The SPS is refused before any picture is stored, and this is handled like a failed write: the
  // recording stops, the reason is reported in one line, and the metadata stays unfinished.
  video(bad, 1'000);
  EXPECT_FALSE(recorder().recording_active("s-1"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tovak-remote: recording write failed, stopping: mp4: HEVC SPS too short");
  auto meta = read_recording_meta(ts.store, id);
  ASSERT_TRUE(meta.ok());
  EXPECT_FALSE(meta->finished);
  // A failure signals a change just as a regular stop does, so the start and the failure make 2.
  EXPECT_EQ(changed, 2);
  // Later frames of the session are simply not recorded.
  video(bad, 2'000);
  EXPECT_EQ(lines.size(), 1u);
  // The session's status says that it stopped, and why, until it records
  // again or its recording is stopped.
  const auto status = [&] { return run_recorder_command(&recorder(), "record_status", {Json("s-1")}).value(); };
  EXPECT_EQ(status()["recording"], false);
  EXPECT_EQ(status()["stopped"], "mp4: HEVC SPS too short");
  EXPECT_EQ(status()["mandatory"], false);
  // The reason is kept for the session it happened in; another session has none.
  EXPECT_TRUE(recorder().recording_status("s-2").stopped == std::nullopt);
  // The new request uses H.264 again and can be recorded. Its start clears the old reason, and its
  // regular stop leaves none behind.
  start(request());
  EXPECT_EQ(status()["recording"], true);
  EXPECT_EQ(status()["stopped"], nullptr);
  ASSERT_TRUE(recorder().stop_recording("s-1", true).ok());
  EXPECT_EQ(status()["stopped"], nullptr);
}

// A write failure's reason stays with its recording: in its metadata, and in
// the library's list, there also where the metadata could not be written
// (the disk that stopped the recording may have no room for it either).
TEST_F(RecorderTest, ARecordingAWriteFailureStoppedIsListedWithWhy) {
  LibraryEnv library;
  library.store = env.store;
  // The empty owner makes this a pointer that does not own the recorder: dropping it deletes
  // nothing. The recorder belongs to rec and has to live as long as library is used.
  library.live = std::shared_ptr<LiveRecordings>(std::shared_ptr<void>(), &recorder());
  struct Case {
    const char* what;
    RecordingCodec codec;
    Bytes keyframe;
    bool files_held_small;  // every file of the process held to a few bytes, as a full disk holds them
    const char* why;
    // Whether the reason could still be saved on disk. Where it is false, the list has only the
    // live recorder to learn it from.
    bool in_metadata;
  };
  const Case cases[] = {
      // VPS, an SPS too short to read its profile, PPS, IDR slice.
      {"an SPS it cannot read", RecordingCodec::Hevc,
       annexb({{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01, 0x01}, {0x44, 0x01, 0xc1}, {0x26, 0x01, 0xaf}}), false,
       "mp4: HEVC SPS too short", true},
      {"no room for the recording or its metadata", RecordingCodec::H264, h264_keyframe(), true, "i/o: File too large",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartRequest r = request(c.what);
    r.codec = c.codec;
    // The start comes before the limit, so the container and its first records exist and the
    // failure hits a later write.
    const std::string id = start(r);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // A write past the size limit raises SIGXFSZ, which by default ends the process. When it is
    // ignored, the write fails with EFBIG instead, the source of the expected File too large.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    if (c.files_held_small) {
      struct rlimit small = old;
      // Only the soft limit is lowered. As the hard limit stays, the old value can be set again
      // without special rights.
      small.rlim_cur = 64;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    // The first keyframe already stops the HEVC case. In the other case the second keyframe cuts a
    // fragment at the latest, so a write under the limit is sure to be tried.
    video(c.keyframe, 1'000, c.what);
    video(c.keyframe, 1'200'000, c.what);
    // The limit applies to the whole process, so it is lifted before the checks below can leave
    // the test. The signal handler comes back after it, because a write in between would otherwise
    // end the process.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(recorder().recording_active(c.what));
    auto stored = read_recording_meta(ts.store, id);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->stopped, c.in_metadata ? std::optional<std::string>(c.why) : std::nullopt);
    auto list = run_library_command(library, "record_list", {});
    ASSERT_TRUE(list.ok()) << list.error();
    const Json* listed = nullptr;
    // The recordings of earlier cases are in the list too, so this one is found by its id. The
    // pointer leads into list, which has to stay alive while it is used.
    for (const Json& j : *list)
      if (j["id"] == id) listed = &j;
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ((*listed)["finished"], false);
    // With a default given, a missing key reads as null and fails the comparison instead of
    // causing an access error.
    EXPECT_EQ(listed->value("stopped", Json()), c.why) << listed->dump();
  }
}

// The recordings folder on a small disk that fills up: the recording stops,
// keeps what it wrote (it still opens), and its session's status says why.
TEST_F(RecorderTest, AFullDiskStopsTheRecordingKeepingWhatItWrote) {
  const fs::path small = ts.dir.path() / "small-disk";
  const testsupport::SmallDisk disk(small, "256k");
  // Not every machine lets a test make such a disk. Without one there is nothing to check, so the
  // test is skipped and not failed.
  if (!disk.made()) GTEST_SKIP() << "no small disk to fill (" << disk.why_not() << ")";
  const RecordingStore store{small, ts.store.master_key};
  // This has to come before the start, which builds the recorder from env.
  env.store = std::make_shared<const RecordingStore>(store);
  const std::string id = start(request());
  std::uint64_t t = 1'000;
  // Each frame is a keyframe and so cuts the one before it into a fragment of more than 4096
  // bytes. At most 64 of them fit into 256 KiB, so the bound of 400 only ends the loop if the disk
  // does not fill.
  for (int i = 0; i < 400 && recorder().recording_active("s-1"); ++i, t += 40'000) video(h264_keyframe(0, 4096), t);
  ASSERT_FALSE(recorder().recording_active("s-1")) << "the disk never filled";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tovak-remote: recording write failed, stopping: i/o: No space left on device");
  const auto status = run_recorder_command(&recorder(), "record_status", {Json("s-1")}).value();
  EXPECT_EQ(status["recording"], false);
  EXPECT_EQ(status["stopped"], "i/o: No space left on device");
  auto kept = open_recording(store, id);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  // The parameter sets stay the same throughout, which gives one segment. The bound of 10 is well
  // below the 64, as the file system and the other records need room too.
  ASSERT_EQ(kept->segments.size(), 1u);
  EXPECT_GT(kept->segments[0].fragments.size(), 10u);
}

TEST_F(RecorderTest, WithoutStorageNothingStarts) {
  env.store = nullptr;
  auto started = recorder().start_recording(request());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kStorageUnavailable);
  // Without a recorder a complete request is refused for lack of storage, while the stop below
  // succeeds with the idle status, since there is nothing to stop.
  auto answer = run_recorder_command(
      nullptr, "record_start",
      {Json{
          {"sessionId", "s"}, {"deviceId", "1"}, {"deviceName", "D"}, {"codec", "h264"}, {"width", 1}, {"height", 1}}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kStorageUnavailable);
  auto stopped = run_recorder_command(nullptr, "record_stop", {Json("s"), Json(false)});
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(base::dump_json(*stopped),
            R"({"recording":false,"recordingId":null,"mandatory":false,"stats":null,"stopped":null})");
}

TEST_F(RecorderTest, HostSessionsOfAMandatoryPolicyAreRecordedUntilTheirEnd) {
  // The hook takes a shared recorder, so this test makes its own and leaves rec unused. Both names
  // reach the same recordings: the hook starts and ends them, r shows their status.
  auto r = std::make_shared<LiveRecorder>(env);
  RecorderHook hook(r);
  session::SessionInfo info;
  info.session_id = "h-1";
  info.peer.id = "555";
  info.peer.name = "Laptop";
  // A display whose size its first picture has not said yet.
  info.displays.push_back({"remote-0", "This screen", 0, 0, 0, true});

  hook.host_session_started(info);  // hostMandatory off: nothing
  EXPECT_FALSE(hook.is_recording("h-1"));

  RecordingPolicy p;
  p.host_mandatory = true;
  ASSERT_TRUE(policy->save_policy(p).ok());
  // The recorder is the same as before the save, so the policy is looked up when a session starts
  // and not when the recorder is built.
  hook.host_session_started(info);
  ASSERT_TRUE(hook.is_recording("h-1"));
  // Taken while the recording runs, because its id is needed after the session has ended.
  const auto status = r->recording_status("h-1");
  EXPECT_TRUE(status.mandatory);
  // Even here a stop without the end of the session is refused; it takes session_ended to finish
  // the recording.
  ASSERT_FALSE(r->stop_recording("h-1", false).ok());
  hook.session_ended("h-1");
  EXPECT_FALSE(hook.is_recording("h-1"));

  auto meta = read_recording_meta(ts.store, *status.recording_id);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->device_name, "Laptop (incoming)");
  EXPECT_EQ(meta->device_id, "555");
  EXPECT_EQ(meta->width, 1920);  // no display size known
  EXPECT_EQ(meta->height, 1080);
  EXPECT_TRUE(meta->mandatory);
  EXPECT_TRUE(meta->finished);
  ASSERT_EQ(meta->markers.size(), 3u);
  EXPECT_EQ(meta->markers[1].kind, MarkerKind::Mandatory);
  EXPECT_EQ(meta->markers[2].label, kSessionEndedLabel);

  // A display larger than a 16-bit size is capped.
  info.session_id = "h-2";
  info.displays = {session::SessionDisplay{"d", "D", 70000, 900}};
  hook.host_session_started(info);
  // The metadata can be read while the recording still runs. The width is capped from 70000 to
  // 65535, and the height of 900 fits and stays.
  auto second = read_recording_meta(ts.store, *r->recording_status("h-2").recording_id);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->width, 65535);
  EXPECT_EQ(second->height, 900);
}

TEST_F(RecorderTest, AHostStartThatFailsIsReportedAndTheSessionGoesOn) {
  RecordingPolicy p;
  p.host_mandatory = true;
  // The policy is saved while the folder still exists, because its file lies in there.
  ASSERT_TRUE(policy->save_policy(p).ok());
  // The recordings folder is gone and a plain file sits at its name.
  fs::remove_all(ts.store.folder);
  { std::ofstream(ts.store.folder) << "x"; }
  // The test gets no result from this call, so the failure shows in the report line. A path below
  // a plain file cannot be opened and gives ENOTDIR, whose text ends that line.
  recorder().on_session_start(HostSessionStart{"h", "1", "Peer", std::nullopt});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tovak-remote: host-side recording failed to start: i/o: Not a directory");
  EXPECT_FALSE(recorder().recording_active("h"));
}

// A command call that has to fail. The error is compared in full, so the argument name, the
// command name and the wording are all fixed by it.
struct ArgCase {
  const char* name;
  const char* command;
  std::vector<Json> args;
  std::string error;
};

TEST_F(RecorderTest, CommandArgumentsAreCheckedBeforeAnyWork) {
  const Json good = {{"sessionId", "s"}, {"deviceId", "1"}, {"deviceName", "D"},
                     {"codec", "h264"},  {"width", 1},      {"height", 1}};
  // Gives a copy of the good request with one key changed. A discarded value asks for the key to
  // be removed, since null is itself a value that a request could hold.
  auto with = [&](const char* key, Json v) {
    Json j = good;
    if (v.is_discarded()) {
      j.erase(key);
    } else {
      j[key] = std::move(v);
    }
    return j;
  };
  const ArgCase cases[] = {
      {"a missing field",
       "record_start",
       {with("codec", Json(Json::value_t::discarded))},
       "invalid args `req` for command `record_start`: missing field `codec`"},
      {"an unknown codec",
       "record_start",
       {with("codec", "vp9")},
       "invalid args `req` for command `record_start`: unknown variant `vp9`, expected `h264` or `hevc`"},
      {"a width above 65535",
       "record_start",
       {with("width", 70000)},
       "invalid args `req` for command `record_start`: invalid value: integer `70000`, expected u16"},
      {"a negative height",
       "record_start",
       {with("height", -1)},
       "invalid args `req` for command `record_start`: invalid value: integer `-1`, expected u16"},
      {"mandatory not a boolean",
       "record_start",
       {with("mandatory", "yes")},
       "invalid args `req` for command `record_start`: invalid type: string \"yes\", expected a boolean"},
      {"a request that is no record",
       "record_start",
       {Json("s")},
       "invalid args `req` for command `record_start`: invalid type: string \"s\", expected struct StartRequest"},
      {"stop without sessionEnded",
       "record_stop",
       {Json("s")},
       "invalid args `sessionEnded` for command `record_stop`: invalid type: null, expected a boolean"},
      {"an unknown marker kind",
       "record_mark",
       {Json("s"), Json("party"), Json("x"), Json()},
       "invalid args `kind` for command `record_mark`: unknown variant `party`, expected one of `connect`, "
       "`disconnect`, `reconnect`, `fileTransfer`, `clipboard`, `aiAction`, `screenshot`, `note`, `mandatory`"},
      {"a label that is no text",
       "record_mark",
       {Json("s"), Json("note"), Json(3), Json()},
       "invalid args `label` for command `record_mark`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    // The recorder could really record, so a request let through by mistake would leave a
    // container and show in the count below.
    auto answer = run_recorder_command(&recorder(), c.command, c.args);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  // Nothing was started by any of them.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(ts.store.folder)) files += e.path().extension() == ".trrec";
  EXPECT_EQ(files, 0u);

  // The same record as an array in field order, and the commands' answers.
  auto started =
      run_recorder_command(&recorder(), "record_start", {Json::array({"s", "1", "D", "hevc", 640, 480, true})});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["mandatory"], true);
  auto mark = run_recorder_command(&recorder(), "record_mark", {Json("s"), Json("note"), Json("hi"), Json()});
  ASSERT_TRUE(mark.ok());
  // No keyframe has come yet, so the time is 0. The null given as detail leaves the key out.
  EXPECT_EQ(base::dump_json(*mark), R"({"atMs":0,"kind":"note","label":"hi"})");
  // The marker of a screenshot copied to the clipboard.
  auto copied =
      run_recorder_command(&recorder(), "record_mark", {Json("s"), Json("screenshot"), Json("clipboard"), Json()});
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(base::dump_json(*copied), R"({"atMs":0,"kind":"screenshot","label":"clipboard"})");
  auto none = run_recorder_command(&recorder(), "record_mark", {Json("other"), Json("note"), Json("hi"), Json()});
  ASSERT_TRUE(none.ok());
  // A marker for a session that is not recorded is answered with null and not with an error.
  EXPECT_TRUE(none->is_null());
  // The array form above set mandatory to true in its last place, so the command refuses this stop
  // as stop_recording does and accepts the next one, which says that the session has ended.
  auto refused = run_recorder_command(&recorder(), "record_stop", {Json("s"), Json(false)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kMandatoryStopRefused);
  auto stopped = run_recorder_command(&recorder(), "record_stop", {Json("s"), Json(true)});
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ((*stopped)["recording"], false);
}

TEST_F(RecorderTest, RecordingsStillRunningWhenTheRecorderGoesAreFinished) {
  const std::string id = start(request());
  video(h264_keyframe(), 1'000);
  video(h264_delta(), 20'000);
  // Destroying the recorder finishes what still runs: by the time this returns, the samples in
  // memory, the End record and the metadata have been written.
  rec.reset();
  EXPECT_EQ(records(id).back().kind, RecordKind::End);
  auto meta = read_recording_meta(ts.store, id);
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(meta->finished);
  EXPECT_EQ(meta->duration_ms, recording_duration_ms(open_recording(ts.store, id)->segments));
  EXPECT_EQ(changed, 1);  // the start only
}

TEST_F(RecorderTest, TheQuotaPassAfterAStopLeavesRunningRecordingsAlone) {
  RecordingPolicy p;
  p.quota_bytes = 1;  // everything is over the quota
  ASSERT_TRUE(policy->save_policy(p).ok());
  const std::string running = start(request("running"));
  const std::string done = start(request("done"));
  ASSERT_TRUE(recorder().stop_recording("done", false).ok());
  // Both recordings exceed the quota of 1 byte. The stopped one is not mandatory, so no retention
  // period protects it and the pass removes it; the running one stays although it is too large as
  // well.
  EXPECT_TRUE(fs::exists(ts.store.folder / (running + ".trrec")));
  EXPECT_FALSE(fs::exists(ts.store.folder / (done + ".trrec")));
  auto figures = recorder().live_figures();
  // A stopped recording no longer has live figures, so only the running one is listed.
  ASSERT_EQ(figures.size(), 1u);
  EXPECT_EQ(figures[0].recording_id, running);
}

}  // namespace
}  // namespace tr::record
