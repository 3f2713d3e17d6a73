#pragma once
// Shared by the recording tests: a store in a temporary folder, synthetic
// Annex-B access units, and a small driver that feeds a RecordingWriter the
// way the live recorder does (parameter sets, keyframe start, cuts at every
// keyframe and after one second).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/record/container.hpp"
#include "tr/record/mp4.hpp"
#include "tr/record/store.hpp"
#include "tr/testsupport/run_tool.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::record::testing {

using tr::base::Bytes;

SecretKey test_key(std::uint8_t fill);
RecordingId test_id(std::uint8_t fill);

// A store in a fresh temporary folder.
struct TestStore {
  tr::testsupport::TempDir dir{"tr-record"};
  RecordingStore store{dir.path() / "recordings", test_key(7)};
  TestStore();
};

tr::base::Json test_info(RecordingCodec codec = RecordingCodec::H264, std::uint16_t width = 1280,
                         std::uint16_t height = 720);

std::unique_ptr<RecordingWriter> start_writer(const RecordingStore& store, const RecordingId& id,
                                              const WriterConfig& config);

// Video access unit as the live recorder handles it: split, new parameter
// sets, keyframe start, cut on keyframe or after the fragment duration.
tr::base::Result<void, RecordError> feed_video(RecordingWriter& w, tr::base::ByteView annexb, std::uint64_t time_us);
// Audio packet (times in µs on the same clock): queued once video has started.
void feed_audio(RecordingWriter& w, std::uint64_t time_us, std::uint32_t duration, tr::base::ByteView packet);
// Last fragment, End record, flush.
tr::base::Result<void, RecordError> finish_writer(RecordingWriter& w);

// A recording in the store, of id test_id(seed): a Connect marker, then
// `gops` groups of a keyframe and four deltas, 40 ms apart; finished, or left
// as a crash leaves it (its last fragment written, no End record). Its id text.
std::string write_test_recording(const TestStore& ts, std::uint8_t seed, int gops, bool finish = true,
                                 tr::base::Json info = {});

// Offsets of the records of a container (its header skipped).
inline std::vector<std::size_t> record_offsets(const std::string& file) {
  std::vector<std::size_t> at;
  for (std::size_t p = kHeaderSize; p + kRecordHeadSize <= file.size();) {
    at.push_back(p);
    p += kRecordHeadSize + tr::base::get_u32le(tr::base::as_bytes(file), p);
  }
  return at;
}

// Synthetic H.264: SPS (profile 0x64, level 0x1f), PPS, slices.
Bytes h264_sps(std::uint8_t variant = 0);
Bytes h264_pps();
// Annex-B access units: keyframe with AUD, SPS, PPS, SEI and an IDR slice; or one P slice.
Bytes h264_keyframe(std::uint8_t sps_variant = 0, std::size_t slice_bytes = 64);
Bytes h264_delta(std::size_t slice_bytes = 32);
Bytes annexb(const std::vector<Bytes>& units, bool long_codes = true);

// A shell command's exit status and its output (standard error included).
using RunResult = testsupport::ShellRun;
inline RunResult run(const std::string& command) { return testsupport::run_shell(command); }

}  // namespace tr::record::testing
