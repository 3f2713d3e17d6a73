#pragma once
// The fragmented-MP4 writer of a recording: encoded video (H.264 or HEVC,
// Annex B) and Opus packets become an init segment (ftyp + moov) and
// fragments (moof + mdat), each appended as one sealed record of the
// container. An init segment followed by its fragments is a playable
// fragmented MP4 with a 90 kHz video track (ID 1) and an optional 48 kHz
// Opus track (ID 2).
//
// Boxes are written by hand so every field is ours to choose and stays the
// same across library versions.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/record/container.hpp"
#include "tr/record/error.hpp"

namespace tr::record {

enum class RecordingCodec : std::uint8_t { H264, Hevc };

inline constexpr std::uint32_t kMovieTimescale = 1000;
inline constexpr std::uint32_t kVideoTimescale = 90000;
inline constexpr std::uint32_t kAudioTimescale = 48000;
inline constexpr std::uint32_t kVideoTrackId = 1;
inline constexpr std::uint32_t kAudioTrackId = 2;
inline constexpr std::uint32_t kSyncSampleFlags = 0x02000000;
inline constexpr std::uint32_t kNonSyncSampleFlags = 0x01010000;

// One whole NAL unit each, header and emulation-prevention bytes included.
struct ParameterSets {
  tr::base::Bytes sps;
  tr::base::Bytes pps;
  std::optional<tr::base::Bytes> vps;
  RecordingCodec codec = RecordingCodec::H264;
  bool operator==(const ParameterSets&) const = default;
};

struct AccessUnit {
  // Every NAL unit but the parameter sets, each behind a 4-byte big-endian length.
  tr::base::Bytes sample;
  bool keyframe = false;
  std::optional<tr::base::Bytes> vps;
  std::optional<tr::base::Bytes> sps;
  std::optional<tr::base::Bytes> pps;
};

// Splits an Annex-B access unit. Bytes without a start code give no units.
AccessUnit split_access_unit(RecordingCodec codec, tr::base::ByteView annexb);

struct HevcProfile {
  std::uint8_t profile_space = 0;
  std::uint8_t tier_flag = 0;
  std::uint8_t profile_idc = 0;
  std::uint32_t compatibility_flags = 0;
  std::array<std::uint8_t, 6> constraint_flags{};
  std::uint8_t level_idc = 0;
  std::uint8_t temporal_id_nested = 0;
  std::uint8_t num_temporal_layers = 1;
};

// The general profile_tier_level of an HEVC SPS NAL unit; Mp4 "HEVC SPS too short".
tr::base::Result<HevcProfile, RecordError> hevc_config_from_sps(tr::base::ByteView sps);

struct PendingSample {
  tr::base::Bytes bytes;
  // Video: microseconds after t0; audio: 48 kHz ticks after t0.
  std::uint64_t time = 0;
  // Audio only: 48 kHz ticks.
  std::uint32_t duration = 0;
  bool sync = true;
};

struct WriterConfig {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  RecordingCodec codec = RecordingCodec::H264;
  bool include_audio = false;
  std::uint16_t pre_skip = 312;
  std::uint8_t channels = 2;
  std::uint64_t fragment_duration_ms = 1000;
};

// The per-recording writer state. Released unfinished, it writes what is
// pending as a last fragment (errors ignored) before the file is closed.
// It stays where it was made (hold it by pointer to move it around).
struct RecordingWriter {
  RecordingWriter(ContainerWriter container, std::filesystem::path path, tr::base::Json info,
                  const WriterConfig& config);
  RecordingWriter(RecordingWriter&&) = delete;
  RecordingWriter& operator=(RecordingWriter&&) = delete;
  RecordingWriter(const RecordingWriter&) = delete;
  ~RecordingWriter();

  std::optional<std::uint64_t> t0;
  std::filesystem::path path;
  std::vector<PendingSample> pending_video;
  std::vector<PendingSample> pending_audio;
  std::optional<ParameterSets> parameter_sets;
  tr::base::Json info;
  WriterConfig config;
  ContainerWriter container;
  std::uint64_t audio_next = 0;
  std::uint64_t audio_last = 0;
  std::uint64_t fragment_start = 0;
  double frame_duration_estimate = 16000.0;
  std::uint64_t next_video_dts = 0;
  std::uint64_t video_samples = 0;
  std::uint64_t audio_samples = 0;
  std::uint64_t fragments = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t skipped_before_keyframe = 0;
  std::uint64_t audio_filled = 0;
  std::uint64_t audio_dropped = 0;
  std::uint32_t sequence = 0;
  bool audio_started = false;
  bool finished = false;
  // Reused for every fragment record.
  tr::base::Bytes fragment_buffer;
};

// ftyp + moov for these parameter sets (not written anywhere).
tr::base::Result<tr::base::Bytes, RecordError> build_init_segment(const WriterConfig& config,
                                                                  const ParameterSets& sets);
// Builds the init segment and appends it as one Init record (no flush).
tr::base::Result<void, RecordError> write_init_segment(RecordingWriter& writer, const ParameterSets& sets);

// New parameter sets from the stream: identical ones change nothing; others
// flush the pending samples as a fragment, write a new init segment and become
// the current sets (on failure the current sets stay).
tr::base::Result<void, RecordError> apply_parameter_sets(RecordingWriter& writer, ParameterSets sets);

// All pending samples as one moof + mdat Fragment record, then a full flush.
// has_next: the next video sample starts at `next_time` (µs after t0).
tr::base::Result<void, RecordError> write_fragment(RecordingWriter& writer, bool has_next, std::uint64_t next_time);

// The flush of an unfinished writer being released.
void drop_writer(RecordingWriter& writer);

}  // namespace tr::record
