/*
 * Checks the path from encoded video and audio to fragmented MP4, from splitting access units to
 * reading back stored recordings. Expected boxes are written out byte by byte or located with
 * find_box, and fragments are decoded with decode_moof. The FragmentTest cases queue samples
 * directly or feed whole frames to a writer, release it, and then open the recording from the same
 * store. The last test gives decode_moof malformed input.
 */
#include "tr/record/mp4.hpp"

#include <gtest/gtest.h>

#include <set>

#include "record_test_util.hpp"
#include "tr/record/moof.hpp"

namespace tr::record {
namespace {

using tr::base::Bytes;
using namespace tr::record::testing;

// Builds the expected MP4 sample form, in which a four-byte big-endian length precedes each unit.
// Only the lowest length byte is filled in, so units must stay below 256 bytes.
Bytes prefixed(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, static_cast<std::uint8_t>(u.size())});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// HEVC units: VPS, SPS (main profile, level 3.1), PPS, an IDR_W_RADL and a TRAIL_R slice.
const Bytes kVps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x95, 0x98, 0x09};
// The 00 00 03 sequences matter: the hvcC box needs the profile bytes with those 03 bytes removed,
// so this SPS exercises the unescaping.
const Bytes kHevcSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00,
                        0x03, 0x00, 0x00, 0x03, 0x00, 0x5d, 0xa0, 0x02, 0x80, 0x80, 0x2d};
const Bytes kHevcPps = {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};
// An HEVC unit type sits in bits 1 to 6 of the first byte: 0x26 >> 1 is 19, inside the
// random-access range 16 to 23, so this unit makes a keyframe. The slice below gives 0x02 >> 1 = 1
// and does not.
const Bytes kHevcIdr = {0x26, 0x01, 0xaf, 0x08, 0x42};
const Bytes kHevcTrail = {0x02, 0x01, 0xd0, 0x11};

TEST(SplitAccessUnit, Cases) {
  // An H.264 unit type is the low five bits of the first byte: 0x09 gives 9 (delimiter), 0x06
  // gives 6 (SEI), 0x65 gives 5 (IDR) and 0x41 gives 1 (non-IDR slice).
  const Bytes aud = {0x09, 0x10}, sei = {0x06, 0x05, 0x01, 0x80}, idr = {0x65, 0x88, 0x84}, p = {0x41, 0x9a, 0x02};
  const Bytes sps = h264_sps(), pps = h264_pps(), other_sps = h264_sps(3);
  struct Case {
    const char* name;
    RecordingCodec codec;
    Bytes input;
    Bytes sample;
    bool keyframe;
    std::optional<Bytes> vps, sps, pps;
  };
  // Parameter sets leave the sample and are returned separately, whereas delimiter and SEI units
  // stay in it. Input without a start code yields an empty sample and no error: the
  // length-prefixed row begins 00 00 00 2c, which holds no 00 00 01.
  const std::vector<Case> cases = {
      {"H.264 IDR with AUD, SPS, PPS, SEI", RecordingCodec::H264, annexb({aud, sps, pps, sei, idr}),
       prefixed({aud, sei, idr}), true, std::nullopt, sps, pps},
      {"three-byte start codes", RecordingCodec::H264, annexb({sps, pps, idr}, false), prefixed({idr}), true,
       std::nullopt, sps, pps},
      {"P slice", RecordingCodec::H264, annexb({p}), prefixed({p}), false, std::nullopt, std::nullopt, std::nullopt},
      {"first SPS wins", RecordingCodec::H264, annexb({sps, other_sps, pps, idr}), prefixed({idr}), true, std::nullopt,
       sps, pps},
      {"trailing zeros cut, empty units skipped", RecordingCodec::H264,
       [&] {
         Bytes b = annexb({p});
         // Appends zeros and a last start code with nothing after it. The zeros must not be
         // counted as part of the slice, and the empty unit must not add a zero length to the
         // sample.
         b.insert(b.end(), {0, 0, 0, 0, 0, 1});
         return b;
       }(),
       prefixed({p}), false, std::nullopt, std::nullopt, std::nullopt},
      {"length-prefixed input is not recognised",
       RecordingCodec::H264,
       prefixed({Bytes(300 % 256, 0x41)}),
       {},
       false,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"two bytes", RecordingCodec::H264, {0, 0}, {}, false, std::nullopt, std::nullopt, std::nullopt},
      {"HEVC IRAP with VPS, SPS, PPS", RecordingCodec::Hevc, annexb({kVps, kHevcSps, kHevcPps, kHevcIdr}),
       prefixed({kHevcIdr}), true, kVps, kHevcSps, kHevcPps},
      {"HEVC trailing picture", RecordingCodec::Hevc, annexb({kHevcTrail}), prefixed({kHevcTrail}), false, std::nullopt,
       std::nullopt, std::nullopt},
      // 0x65 is an IDR in H.264 but type 50 in HEVC.
      {"H.264 IDR byte read as HEVC", RecordingCodec::Hevc, annexb({idr}), prefixed({idr}), false, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    AccessUnit au = split_access_unit(c.codec, c.input);
    EXPECT_EQ(au.sample, c.sample) << c.name;
    EXPECT_EQ(au.keyframe, c.keyframe) << c.name;
    EXPECT_EQ(au.vps, c.vps) << c.name;
    EXPECT_EQ(au.sps, c.sps) << c.name;
    EXPECT_EQ(au.pps, c.pps) << c.name;
  }
}

// Finds the first box of `type` anywhere under `data` (a walk through
// containers whose children start right after their 8-byte header).
std::optional<Bytes> find_box(const Bytes& data, std::string_view type, std::size_t from = 0,
                              std::size_t to = SIZE_MAX) {
  // The default end of SIZE_MAX becomes the end of the buffer; the recursive calls pass the end of
  // the enclosing box.
  to = std::min(to, data.size());
  static const std::set<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl", "mvex", "dinf"};
  std::size_t pos = from;
  while (pos + 8 <= to) {
    std::uint32_t size = tr::base::load_be<std::uint32_t>(data.data() + pos);
    std::string t(reinterpret_cast<const char*>(data.data() + pos + 4), 4);
    // A size below 8 cannot cover the header, and a size of 0 would keep the loop at the same
    // position forever. The walk gives up here, so the special MP4 sizes 0 and 1 are not
    // supported.
    if (size < 8 || pos + size > to) return std::nullopt;
    // The copy includes the box header, so offsets into a returned box start at its size field and
    // the content begins at 8.
    if (t == type)
      return Bytes(data.begin() + static_cast<std::ptrdiff_t>(pos),
                   data.begin() + static_cast<std::ptrdiff_t>(pos + size));
    if (containers.count(t)) {
      // The search goes depth first and moves on to the next sibling when nothing is found inside.
      // With two tracks, the first track's box is the one returned.
      if (auto inner = find_box(data, type, pos + 8, pos + size)) return inner;
    } else if (t == "stsd") {
      // stsd: full box + entry count, then the sample entry; its children follow the entry's fixed fields.
      std::size_t entry = pos + 16;
      std::string et(reinterpret_cast<const char*>(data.data() + entry + 4), 4);
      if (et == type)
        return Bytes(
            data.begin() + static_cast<std::ptrdiff_t>(entry),
            data.begin() + static_cast<std::ptrdiff_t>(entry + tr::base::load_be<std::uint32_t>(data.data() + entry)));
      // Fixed part of a sample entry, including its 8-byte header and 8 common bytes: 20 more for
      // audio makes 36, 70 more for video makes 86. An entry other than Opus is taken as video.
      std::size_t fixed = et == "Opus" ? 36 : 86;
      if (auto inner = find_box(data, type, entry + fixed, pos + size)) return inner;
    }
    pos += size;
  }
  return std::nullopt;
}

// The variant changes only the SPS, which is enough to make two sets differ.
ParameterSets h264_sets(std::uint8_t variant = 0) {
  return {h264_sps(variant), h264_pps(), std::nullopt, RecordingCodec::H264};
}

TEST(InitSegment, FirstBytesAndConfigurationBoxes) {
  WriterConfig config{1920, 1080, RecordingCodec::H264, true, 312, 2, 1000};
  auto init = build_init_segment(config, h264_sets());
  ASSERT_TRUE(init.ok()) << init.error().message();
  const Bytes ftyp = {0, 0, 0,   28,  'f', 't', 'y', 'p', 'i', 's', 'o', '6', 0,   0,
                      0, 0, 'i', 's', 'o', '6', 'm', 'p', '4', '1', 'd', 'a', 's', 'h'};
  // Guards the slices below, which read up to byte 36.
  ASSERT_GT(init->size(), 36u);
  EXPECT_EQ(Bytes(init->begin(), init->begin() + 28), ftyp);
  EXPECT_EQ(std::string(init->begin() + 32, init->begin() + 36), "moov");
  // The moov box must run exactly to the end of the segment, after the 28 bytes of ftyp.
  EXPECT_EQ(tr::base::load_be<std::uint32_t>(init->data() + 28), init->size() - 28);
  // mvhd: version 1, timescale 1000, next track 3.
  auto mvhd = find_box(*init, "mvhd");
  ASSERT_TRUE(mvhd);
  EXPECT_EQ((*mvhd)[8], 1);
  // Version 1 has 64-bit times, so the timescale follows 8 header, 4 version and flags, and 2 x 8
  // time bytes: offset 28. The next track ID is the last field of the box; 3 means that IDs 1 and
  // 2 are taken.
  EXPECT_EQ(tr::base::load_be<std::uint32_t>(mvhd->data() + 28), 1000u);
  EXPECT_EQ(tr::base::load_be<std::uint32_t>(mvhd->data() + mvhd->size() - 4), 3u);

  const Bytes sps = h264_sps();
  // After the version come three profile and level bytes. 0xff means four-byte unit lengths (the
  // low two bits hold length minus one), and 0xe1 means one SPS, followed by its 16-bit length.
  Bytes avcc = {0, 0,    0,    0,    'a',  'v',  'c', 'C',
                1, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0,   static_cast<std::uint8_t>(sps.size())};
  avcc.insert(avcc.end(), sps.begin(), sps.end());
  avcc.insert(avcc.end(), {1, 0, static_cast<std::uint8_t>(h264_pps().size())});
  const Bytes pps = h264_pps();
  avcc.insert(avcc.end(), pps.begin(), pps.end());
  // The size is known only once both parameter sets are appended. It goes into the lowest byte
  // alone, so the box must stay below 256 bytes.
  avcc[3] = static_cast<std::uint8_t>(avcc.size());
  EXPECT_EQ(find_box(*init, "avcC"), avcc);

  // The pre-skip 0x0138 is the 312 from the config, the channel count is its 2, and 0xbb80 is
  // 48000 Hz.
  const Bytes dops = {0, 0, 0, 19, 'd', 'O', 'p', 's', 0, 2, 0x01, 0x38, 0x00, 0x00, 0xbb, 0x80, 0, 0, 0};
  EXPECT_EQ(find_box(*init, "dOps"), dops);
  auto hdlr = find_box(*init, "hdlr");
  ASSERT_TRUE(hdlr);
  // The name starts at 32, after 8 header, 4 version and flags, 4 predefined, 4 handler type and
  // 12 reserved bytes. Its closing zero is part of the box.
  EXPECT_EQ(std::string(hdlr->begin() + 32, hdlr->end()), std::string("Tovak Remote screen") + '\0');
  auto mvex = find_box(*init, "mvex");
  ASSERT_TRUE(mvex);
  // One 32-byte trex box per track after the 8-byte header, so the size also gives the track
  // count: 72 with audio and 40 without.
  EXPECT_EQ(mvex->size(), 8u + 2 * 32);

  config.include_audio = false;
  auto video_only = build_init_segment(config, h264_sets());
  ASSERT_TRUE(video_only.ok());
  EXPECT_FALSE(find_box(*video_only, "dOps"));
  EXPECT_EQ(find_box(*video_only, "mvex")->size(), 8u + 32);
}

TEST(InitSegment, HevcConfigurationAndFailures) {
  WriterConfig config{1280, 720, RecordingCodec::Hevc, false, 312, 2, 1000};
  auto init = build_init_segment(config, {kHevcSps, kHevcPps, kVps, RecordingCodec::Hevc});
  ASSERT_TRUE(init.ok()) << init.error().message();
  auto hvcc = find_box(*init, "hvcC");
  ASSERT_TRUE(hvcc);
  // Profile fields from the SPS after emulation-prevention removal.
  const Bytes head = {1,    0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x5d, 0xf0, 0x00, 0xfc, 0xfd, 0xf8, 0xf8, 0x00, 0x00, 0x0f, 0x03};
  // After the version byte come 12 profile and level bytes, taken from positions 3 to 14 of the
  // unescaped SPS and ending in the level 0x5d. The closing 0x03 announces three arrays, for VPS,
  // SPS and PPS.
  EXPECT_EQ(Bytes(hvcc->begin() + 8, hvcc->begin() + 8 + static_cast<std::ptrdiff_t>(head.size())), head);
  // 0x80 is the completeness bit and 0x20 is 32, the VPS unit type.
  EXPECT_EQ((*hvcc)[8 + head.size()], 0xA0);  // complete array of VPS units
  EXPECT_TRUE(find_box(*init, "hvc1"));

  struct Case {
    const char* name;
    RecordingCodec codec;
    ParameterSets sets;
    std::optional<std::string> error;
  };
  // The SPS rows sit on both sides of the shortest accepted length. HEVC needs bytes 3 to 14,
  // hence 15 after unescaping: 16 raw bytes lose one 03 and pass, 15 become 14 and fail. H.264
  // needs bytes 1 to 3, hence 4.
  const std::vector<Case> cases = {
      {"HEVC without VPS",
       RecordingCodec::Hevc,
       {kHevcSps, kHevcPps, std::nullopt, RecordingCodec::Hevc},
       "mp4: HEVC stream without VPS"},
      {"HEVC SPS of 15 bytes after unescaping",
       RecordingCodec::Hevc,
       {Bytes{0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5d}, kHevcPps,
        kVps, RecordingCodec::Hevc},
       std::nullopt},
      {"HEVC SPS of 14 bytes after unescaping",
       RecordingCodec::Hevc,
       {Bytes{0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x5d}, kHevcPps, kVps,
        RecordingCodec::Hevc},
       "mp4: HEVC SPS too short"},
      {"H.264 SPS of 3 bytes",
       RecordingCodec::H264,
       {Bytes{0x67, 0x64, 0x00}, h264_pps(), std::nullopt},
       "mp4: out of bounds"},
      {"H.264 SPS of 4 bytes",
       RecordingCodec::H264,
       {Bytes{0x67, 0x64, 0x00, 0x1f}, h264_pps(), std::nullopt},
       std::nullopt},
  };
  for (const Case& c : cases) {
    config.codec = c.codec;
    auto r = build_init_segment(config, c.sets);
    // Success maps to nullopt, so a single comparison covers both the rows that pass and the rows
    // that name an error.
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional<std::string>(r.error().message()), c.error) << c.name;
  }
}

// The writer and content() use the same recording ID, so a test can read back what it wrote. The
// tests release the writer before calling content(), because the release is what flushes samples
// still pending.
class FragmentTest : public ::testing::Test {
 protected:
  std::unique_ptr<RecordingWriter> writer(bool audio = false) {
    return start_writer(ts.store, test_id(1), WriterConfig{640, 360, RecordingCodec::H264, audio, 312, 2, 1000});
  }
  // On failure this records a non-fatal error and returns an empty recording, so the caller's
  // check on the number of segments is what stops the test.
  RecordingContent content() {
    auto c = open_recording(ts.store, recording_id_text(test_id(1)));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : RecordingContent{};
  }
  static Moof moof_of(const Bytes& fragment) {
    auto m = decode_moof(fragment);
    EXPECT_TRUE(m.ok()) << m.error();
    return m.ok() ? *m : Moof{};
  }
  // Looks at the first trun only. A sample that carries no duration of its own shows up as 0.
  static std::vector<std::uint32_t> durations(const Traf& t) {
    std::vector<std::uint32_t> d;
    for (const auto& s : t.truns.at(0).samples) d.push_back(s.duration.value_or(0));
    return d;
  }
  TestStore ts;
};

// Times in microseconds become 90 kHz ticks, rounded to the nearest: 33333 gives 2999.97, hence
// 3000. In the second row 0 and 5 both round to tick 0, so the second sample moves to 1. The
// sample at 33338 lands on 3000, leaving durations of 1 and 2999. A lone sample has no neighbour
// to measure against and gets 16 ms, which is 1440 ticks.
TEST_F(FragmentTest, VideoTimingRules) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> times;
    std::uint64_t first_dts;
    std::vector<std::uint32_t> durations;
  };
  const std::vector<Case> cases = {
      {"33,333 µs apart; last from the estimate", {0, 33333, 66666, 99999}, 0, {3000, 3000, 3000, 3000}},
      {"same tick: next dts + 1, duration 1", {0, 5, 33338}, 0, {1, 2999, 2999}},
      {"single sample: 16 ms estimate", {1000}, 90, {1440}},
  };
  for (const Case& c : cases) {
    // The rows reuse one recording ID, so the previous recording has to be gone before a new
    // writer starts.
    std::filesystem::remove_all(ts.store.folder);
    std::filesystem::create_directories(ts.store.folder);
    auto w = writer();
    ASSERT_TRUE(apply_parameter_sets(*w, h264_sets()).ok());
    // Samples go straight into the queue, not through feed_video, so the test alone decides when a
    // fragment is cut.
    for (std::size_t i = 0; i < c.times.size(); ++i)
      w->pending_video.push_back({Bytes(10, static_cast<std::uint8_t>(i)), c.times[i], 0, i == 0});
    ASSERT_TRUE(write_fragment(*w, false, 0).ok()) << c.name;
    EXPECT_TRUE(w->pending_video.empty());
    EXPECT_EQ(w->video_samples, c.times.size());
    w.reset();
    auto got = content();
    ASSERT_EQ(got.segments.size(), 1u) << c.name;
    ASSERT_EQ(got.segments[0].fragments.size(), 1u) << c.name;
    Moof m = moof_of(got.segments[0].fragments[0]);
    ASSERT_EQ(m.trafs.size(), 1u);
    EXPECT_EQ(m.trafs[0].base_media_decode_time, c.first_dts) << c.name;
    EXPECT_EQ(durations(m.trafs[0]), c.durations) << c.name;
  }
}

TEST_F(FragmentTest, BoxFlagsOffsetsAndSequence) {
  auto w = writer(true);
  ASSERT_TRUE(apply_parameter_sets(*w, h264_sets()).ok());
  // Fragment 1: one video keyframe alone.
  w->pending_video.push_back({Bytes(10, 1), 0, 0, true});
  // Passing the next frame's time gives the lone sample a measured duration of 3000 ticks; the
  // estimate would have been 1440.
  ASSERT_TRUE(write_fragment(*w, true, 33333).ok());
  // Fragment 2: two video samples (key, delta) and two audio packets.
  w->pending_video.push_back({Bytes(20, 2), 33333, 0, true});
  w->pending_video.push_back({Bytes(30, 3), 66666, 0, false});
  // Audio times are already in the track's own ticks, unlike the microseconds used for video: 1600
  // comes back unchanged as the decode time, and 1600 + 960 = 2560 starts the second packet.
  w->pending_audio.push_back({Bytes(7, 4), 1600, 960, true});
  w->pending_audio.push_back({Bytes(9, 5), 2560, 960, true});
  ASSERT_TRUE(write_fragment(*w, false, 0).ok());
  // Nothing pending: nothing written.
  ASSERT_TRUE(write_fragment(*w, false, 0).ok());
  // Still 2 after three calls, so the empty call used up no sequence number.
  EXPECT_EQ(w->fragments, 2u);
  EXPECT_EQ(w->audio_samples, 2u);
  w.reset();

  auto got = content();
  ASSERT_EQ(got.segments.size(), 1u);
  ASSERT_EQ(got.segments[0].fragments.size(), 2u);
  Moof one = moof_of(got.segments[0].fragments[0]);
  EXPECT_EQ(one.sequence, 1u);
  ASSERT_EQ(one.trafs.size(), 1u);
  EXPECT_EQ(one.trafs[0].track_id, 1u);
  // This flag makes data offsets count from the start of the moof, which the offset checks further
  // down rely on.
  EXPECT_EQ(one.trafs[0].tfhd_flags, 0x020000u);
  const Trun& t1 = one.trafs[0].truns.at(0);
  EXPECT_EQ(t1.version, 1);
  // 0x1 data offset, 0x4 flags for the first sample, 0x100 durations and 0x200 sizes. Fragment 2
  // has 0x400 in place of 0x4, so there the flags are stored for each sample.
  EXPECT_EQ(t1.flags, 0x000305u);
  EXPECT_EQ(t1.first_sample_flags, 0x02000000u);
  EXPECT_EQ(t1.samples.at(0).duration, 3000u);

  const Bytes& f2 = got.segments[0].fragments[1];
  Moof two = moof_of(f2);
  EXPECT_EQ(two.sequence, 2u);
  ASSERT_EQ(two.trafs.size(), 2u);
  const Trun& v = two.trafs[0].truns.at(0);
  const Trun& a = two.trafs[1].truns.at(0);
  EXPECT_EQ(v.flags, 0x000701u);
  EXPECT_EQ(v.samples.at(0).flags, 0x02000000u);
  // 0x01000000 says the sample depends on others and 0x00010000 marks it as no sync sample. A
  // keyframe has 0x02000000, meaning that it depends on none.
  EXPECT_EQ(v.samples.at(1).flags, 0x01010000u);
  // Follows on exactly from fragment 1, which started at 0 and lasted 3000 ticks.
  EXPECT_EQ(two.trafs[0].base_media_decode_time, 3000u);
  EXPECT_EQ(two.trafs[1].track_id, 2u);
  EXPECT_EQ(two.trafs[1].base_media_decode_time, 1600u);
  EXPECT_EQ(durations(two.trafs[1]), (std::vector<std::uint32_t>{960, 960}));
  EXPECT_EQ(a.samples.at(1).flags, 0x02000000u);
  // Offsets from the moof's start into the mdat: video right after its header, audio after the video.
  std::uint32_t moof_size = tr::base::load_be<std::uint32_t>(f2.data());
  EXPECT_EQ(v.data_offset, static_cast<std::int32_t>(moof_size + 8));
  // Skips the 8-byte mdat header and the 20 + 30 bytes of video.
  EXPECT_EQ(a.data_offset, static_cast<std::int32_t>(moof_size + 8 + 50));
  EXPECT_EQ(std::string(f2.begin() + moof_size + 4, f2.begin() + moof_size + 8), "mdat");
  EXPECT_EQ(tr::base::load_be<std::uint32_t>(f2.data() + moof_size), 8u + 50 + 16);
  // 4 is the fill byte of the first audio packet, so the offset is proved against the data itself.
  EXPECT_EQ(f2[static_cast<std::size_t>(*a.data_offset)], 4);
  EXPECT_EQ(f2.size(), moof_size + 8u + 50 + 16);
}

TEST_F(FragmentTest, ParameterSetChangesStartNewInitSegments) {
  auto w = writer();
  std::uint64_t t = 0;
  // Two keyframes with the same SPS and PPS, then a resolution change.
  for (int gop = 0; gop < 3; ++gop) {
    // A keyframe closes the fragment before it. The third one brings a different SPS, so it must
    // also open a new segment; the repeated sets of the second must not.
    ASSERT_TRUE(feed_video(*w, h264_keyframe(gop == 2 ? 1 : 0), t).ok());
    t += 33333;
    for (int i = 0; i < 4; ++i, t += 33333) ASSERT_TRUE(feed_video(*w, h264_delta(), t).ok());
  }
  ASSERT_TRUE(finish_writer(*w).ok());
  w.reset();
  auto got = content();
  ASSERT_EQ(got.segments.size(), 2u);
  EXPECT_EQ(got.segments[0].fragments.size(), 2u);
  EXPECT_EQ(got.segments[1].fragments.size(), 1u);
  EXPECT_TRUE(got.finished);
  // Sequence numbers and decode times carry on across the new init segment.
  Moof last = moof_of(got.segments[1].fragments[0]);
  EXPECT_EQ(last.sequence, 3u);
  // Two groups of five frames come before this fragment, at 3000 ticks a frame.
  EXPECT_EQ(last.trafs[0].base_media_decode_time, 10u * 3000);
  // 15 frames of 3000 ticks are 45000 ticks, or 500 ms at 90 kHz, counted over both segments.
  EXPECT_EQ(recording_duration_ms(got.segments), 500u);
}

TEST_F(FragmentTest, UnfinishedWriterFlushesPendingSamplesWhenReleased) {
  auto w = writer();
  ASSERT_TRUE(feed_video(*w, h264_delta(), 0).ok());  // before any keyframe: skipped
  EXPECT_EQ(w->skipped_before_keyframe, 1u);
  ASSERT_TRUE(feed_video(*w, h264_keyframe(), 10).ok());
  ASSERT_TRUE(feed_video(*w, h264_delta(), 33343).ok());
  // No second keyframe has arrived to close the fragment, so both samples are still only in
  // memory.
  EXPECT_EQ(w->fragments, 0u);
  w.reset();
  auto got = content();
  ASSERT_EQ(got.segments.size(), 1u);
  ASSERT_EQ(got.segments[0].fragments.size(), 1u);
  // Releasing the writer saves the pending samples but does not mark the recording finished, as
  // finish_writer does.
  EXPECT_FALSE(got.finished);
  EXPECT_EQ(moof_of(got.segments[0].fragments[0]).trafs[0].truns[0].samples.size(), 2u);
}

TEST(MoofReader, RefusesMalformedBoxes) {
  // The sizes add up (8 + 8 = 16), but the mfhd is a bare header with no room for its flags and
  // sequence number, so this input must be refused.
  const Bytes good = {0, 0, 0, 16, 'm', 'o', 'o', 'f', 0, 0, 0, 8, 'm', 'f', 'h', 'd'};
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
  };
  // Puts a complete mfhd with sequence 9 into a moof and appends the tail. The moof size is passed
  // by hand so that it can be wrong: 24 is exact for an empty tail, while 40 claims 16 bytes that
  // are not there.
  auto with = [&](std::initializer_list<std::uint8_t> tail, std::uint8_t size) {
    Bytes b = {0, 0, 0, size, 'm', 'o', 'o', 'f', 0, 0, 0, 16, 'm', 'f', 'h', 'd', 0, 0, 0, 0, 0, 0, 0, 9};
    b.insert(b.end(), tail);
    return b;
  };
  // In the last row the boxes nest correctly (24 + 40 = 64), but the trun ends right after its
  // count. The count therefore has to be checked against the bytes left before any samples are
  // read or stored.
  const std::vector<Case> cases = {
      {"mfhd too short", good, false},
      {"moof with mfhd", with({}, 24), true},
      {"moof size past the end", with({}, 40), false},
      {"not a moof", Bytes{0, 0, 0, 8, 'm', 'd', 'a', 't'}, false},
      {"seven bytes", Bytes(7, 0), false},
      {"traf without tfhd", with({0, 0, 0, 8, 't', 'r', 'a', 'f'}, 32), false},
      {"trun claiming 2^32-1 samples",
       with({0, 0, 0, 40, 't', 'r', 'a', 'f', 0,   0,   0,   16,  't', 'f', 'h', 'd', 0,    2,    0,    0,
             0, 0, 0, 1,  0,   0,   0,   16,  't', 'r', 'u', 'n', 1,   0,   1,   0,   0xff, 0xff, 0xff, 0xff},
            64),
       false},
  };
  for (const Case& c : cases) {
    auto r = decode_moof(c.input);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
  }
}

}  // namespace
}  // namespace tr::record
