/*
 * Turns encoded video and Opus audio into fragmented MP4 and appends it to a recording container.
 * split_access_unit changes start-code units into length-prefixed samples and pulls out the
 * parameter sets. apply_parameter_sets writes an init segment when those sets change, and
 * write_fragment packs the pending samples into one moof and mdat pair. The order matters: an init
 * segment has to precede the fragments that depend on it. The writer carries the sequence number,
 * the next video decode time and the frame duration estimate from one fragment to the next.
 */
#include "tr/record/mp4.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace tr::record {
namespace {

using tr::base::Bytes;
using tr::base::ByteView;
using tr::base::Err;

// Each trun flag announces a field that write_traf must then really write, in the order of the
// bits; a mismatch shifts everything a reader takes from the box.
constexpr std::uint32_t kTrunDataOffset = 0x000001;
constexpr std::uint32_t kTrunFirstSampleFlags = 0x000004;
constexpr std::uint32_t kTrunSampleDuration = 0x000100;
constexpr std::uint32_t kTrunSampleSize = 0x000200;
constexpr std::uint32_t kTrunSampleFlags = 0x000400;
constexpr std::uint32_t kTfhdDefaultBaseIsMoof = 0x020000;
constexpr std::uint32_t kFixed16_16One = 0x00010000;
// Three letters of 5 bits each, counted from 'a' = 1: u, n, d are 21, 14, 4, which gives 0x55C4.
constexpr std::uint16_t kLanguageUnd = ((('u' - 0x60) << 10) | (('n' - 0x60) << 5) | ('d' - 0x60));
// The identity matrix. The last element is 1.0 with 30 fraction bits, the other ones have 16.
constexpr std::uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Big-endian box writer: begin() leaves room for the size, end() fills it in.
class BoxWriter {
 public:
  explicit BoxWriter(Bytes& out) : out_(out) {}
  // Returns an offset and not a pointer, because the buffer can move as it grows. Boxes nest, so
  // an inner box must be ended before the one around it: end() counts everything up to the current
  // end of the buffer.
  std::size_t begin(const char (&type)[5]) {
    std::size_t at = out_.size();
    u32(0);
    out_.insert(out_.end(), type, type + 4);
    return at;
  }
  std::size_t begin_full(const char (&type)[5], std::uint8_t version, std::uint32_t flags) {
    std::size_t at = begin(type);
    u32((static_cast<std::uint32_t>(version) << 24) | (flags & 0xFFFFFF));
    return at;
  }
  void end(std::size_t at) {
    std::size_t size = out_.size() - at;
    // The size field has only 32 bits. An overflow is just noted here; build_init_segment checks
    // too_big() before it returns the bytes.
    if (size > std::numeric_limits<std::uint32_t>::max()) too_big_ = true;
    tr::base::store_be(out_.data() + at, static_cast<std::uint32_t>(size));
  }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void matrix() {
    for (std::uint32_t v : kMatrix) u32(v);
  }
  bool too_big() const { return too_big_; }

 private:
  template <class T>
  void put(T v) {
    std::size_t at = out_.size();
    out_.resize(at + sizeof(T));
    tr::base::store_be(out_.data() + at, v);
  }
  Bytes& out_;
  bool too_big_ = false;
};

// H.264 keeps the type in the low 5 bits of the first byte, so 0x65 is 5. HEVC keeps it in the 6
// bits above the lowest one, so 0x40 is 32.
std::uint8_t nal_type(RecordingCodec codec, std::uint8_t first) {
  return codec == RecordingCodec::H264 ? (first & 0x1F) : ((first >> 1) & 0x3F);
}

// Drops the 0x03 that an encoder inserts after two zero bytes: 00 00 03 01 becomes 00 00 01.
// Without this, fields at fixed byte positions in an SPS would be read from shifted places.
Bytes remove_emulation_prevention(ByteView in) {
  Bytes out;
  out.reserve(in.size());
  int zeros = 0;
  for (std::uint8_t b : in) {
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

void write_track_header(BoxWriter& w, std::uint32_t track_id, std::uint16_t alternate_group, std::uint16_t volume,
                        std::uint16_t width, std::uint16_t height) {
  // Version 1 makes the times and the duration 64-bit. Flags 7 mark the track as enabled and used
  // in movie and preview.
  auto tkhd = w.begin_full("tkhd", 1, 7);
  w.u64(0);  // creation
  w.u64(0);  // modification
  w.u32(track_id);
  w.u32(0);
  w.u64(0);  // duration
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(alternate_group);
  w.u16(volume);
  w.u16(0);
  w.matrix();
  // Sizes are 16.16 fixed point: 1920 becomes 0x07800000.
  w.u32(static_cast<std::uint32_t>(width) << 16);
  w.u32(static_cast<std::uint32_t>(height) << 16);
  w.end(tkhd);
}

void write_media_header(BoxWriter& w, std::uint32_t timescale, const char (&handler)[5], std::string_view name) {
  auto mdhd = w.begin_full("mdhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(timescale);
  w.u32(0);
  w.u16(kLanguageUnd);
  w.u16(0);
  w.end(mdhd);
  auto hdlr = w.begin_full("hdlr", 0, 0);
  w.u32(0);
  w.text(std::string_view(handler, 4));
  w.zeros(12);
  // The name is a zero-terminated string, hence the extra byte after it.
  w.text(name);
  w.u8(0);
  w.end(hdlr);
}

void write_data_info(BoxWriter& w) {
  auto dinf = w.begin("dinf");
  auto dref = w.begin_full("dref", 0, 0);
  w.u32(1);
  auto url = w.begin_full("url ", 0, 1);  // media in this file
  w.end(url);
  w.end(dref);
  w.end(dinf);
}

// These tables must be present but hold no entries, since the samples are described by the moof
// boxes that follow.
void write_empty_tables(BoxWriter& w) {
  auto stts = w.begin_full("stts", 0, 0);
  w.u32(0);
  w.end(stts);
  auto stsc = w.begin_full("stsc", 0, 0);
  w.u32(0);
  w.end(stsc);
  auto stsz = w.begin_full("stsz", 0, 0);
  w.u32(0);
  w.u32(0);
  w.end(stsz);
  auto stco = w.begin_full("stco", 0, 0);
  w.u32(0);
  w.end(stco);
}

tr::base::Result<void, RecordError> write_avcc(BoxWriter& w, const ParameterSets& sets) {
  // Bytes 1 to 3 of the SPS are copied below as profile, compatibility and level, so at least 4
  // bytes are needed. The upper limit comes from the 16-bit length fields.
  if (sets.sps.size() < 4) return Err{RecordError::mp4("out of bounds")};
  if (sets.sps.size() > 0xFFFF || sets.pps.size() > 0xFFFF) return Err{RecordError::mp4("out of bounds")};
  auto avcc = w.begin("avcC");
  w.u8(1);
  w.u8(sets.sps[1]);
  w.u8(sets.sps[2]);
  w.u8(sets.sps[3]);
  // Says that each unit in a sample has a 4-byte length prefix. It must agree with what
  // split_access_unit writes.
  w.u8(0xFC | 3);  // lengthSizeMinusOne 3
  w.u8(0xE0 | 1);  // one SPS
  w.u16(static_cast<std::uint16_t>(sets.sps.size()));
  w.bytes(sets.sps);
  w.u8(1);  // one PPS
  w.u16(static_cast<std::uint16_t>(sets.pps.size()));
  w.bytes(sets.pps);
  w.end(avcc);
  return tr::base::ok_result;
}

tr::base::Result<void, RecordError> write_hvcc(BoxWriter& w, const ParameterSets& sets) {
  // HEVC needs a VPS as well, which H.264 streams do not have. All checks run before the first
  // byte of the box is written.
  if (!sets.vps) return Err{RecordError::mp4("HEVC stream without VPS")};
  auto profile = hevc_config_from_sps(sets.sps);
  if (!profile) return Err{std::move(profile).error()};
  const ParameterSets& s = sets;
  const Bytes* units[3] = {&*s.vps, &s.sps, &s.pps};
  for (const Bytes* u : units)
    if (u->size() > 0xFFFF) return Err{RecordError::mp4("out of bounds")};
  auto hvcc = w.begin("hvcC");
  w.u8(1);
  // Two bits of profile space, one of tier and five of profile: 0, 0 and 1 give 0x01.
  w.u8(static_cast<std::uint8_t>((profile->profile_space << 6) | (profile->tier_flag << 5) | profile->profile_idc));
  w.u32(profile->compatibility_flags);
  w.bytes(profile->constraint_flags);
  w.u8(profile->level_idc);
  w.u16(0xF000);   // min_spatial_segmentation_idc 0
  w.u8(0xFC);      // parallelismType 0
  w.u8(0xFC | 1);  // chromaFormat 4:2:0
  w.u8(0xF8);      // bitDepthLumaMinus8 0
  w.u8(0xF8);      // bitDepthChromaMinus8 0
  w.u16(0);        // avgFrameRate
  // Layer count, nesting bit, and 3 for 4-byte unit lengths. One layer with nesting gives 8 + 4 +
  // 3 = 0x0F.
  w.u8(static_cast<std::uint8_t>((profile->num_temporal_layers << 3) | (profile->temporal_id_nested << 2) | 3));
  w.u8(3);
  // NAL unit types of VPS, SPS and PPS, in the same order as units.
  const std::uint8_t types[3] = {32, 33, 34};
  for (int i = 0; i < 3; ++i) {
    w.u8(static_cast<std::uint8_t>(0x80 | types[i]));  // array_completeness 1
    w.u16(1);
    w.u16(static_cast<std::uint16_t>(units[i]->size()));
    w.bytes(*units[i]);
  }
  w.end(hvcc);
  return tr::base::ok_result;
}

tr::base::Result<void, RecordError> write_visual_entry(BoxWriter& w, const WriterConfig& config,
                                                       const ParameterSets& sets) {
  auto entry = w.begin(config.codec == RecordingCodec::H264 ? "avc1" : "hvc1");
  w.zeros(6);
  w.u16(1);  // data reference index
  w.u16(0);
  w.u16(0);
  w.zeros(12);
  w.u16(config.width);
  w.u16(config.height);
  w.u32(0x00480000);  // 72 dpi
  w.u32(0x00480000);
  w.u32(0);
  w.u16(1);  // frame count
  w.zeros(32);
  w.u16(24);  // depth
  w.u16(0xFFFF);
  auto r = config.codec == RecordingCodec::H264 ? write_avcc(w, sets) : write_hvcc(w, sets);
  // The entry is left without its size here. That is harmless because build_init_segment gives up
  // the whole buffer on an error.
  if (!r) return r;
  w.end(entry);
  return tr::base::ok_result;
}

void write_opus_entry(BoxWriter& w, const WriterConfig& config) {
  auto entry = w.begin("Opus");
  w.zeros(6);
  w.u16(1);
  w.zeros(8);
  w.u16(config.channels);
  w.u16(16);
  w.u16(0);
  w.u16(0);
  // The rate is 16.16 fixed point, so it has to stay below 65536 to fit.
  w.u32(kAudioTimescale << 16);
  auto dops = w.begin("dOps");
  w.u8(0);
  w.u8(config.channels);
  w.u16(config.pre_skip);
  w.u32(kAudioTimescale);
  w.u16(0);  // output gain
  w.u8(0);   // channel mapping family
  w.end(dops);
  w.end(entry);
}

// A pending sample with its final decode time and duration in track ticks. It only points to the
// sample, so the vector that owns it must not change while this is in use.
struct TimedSample {
  const PendingSample* sample;
  std::uint64_t dts;
  std::uint32_t duration;
};

// Microseconds to 90 kHz ticks, where adding 500 rounds to the nearest: 16667 us gives 1500530 /
// 1000 = 1500.
std::uint64_t us_to_ticks(std::uint64_t us) { return (us * 90 + 500) / 1000; }

void write_traf(BoxWriter& w, std::uint32_t track_id, std::uint64_t base_time, const std::vector<TimedSample>& samples,
                std::int32_t data_offset, bool video) {
  auto traf = w.begin("traf");
  // With this flag, data offsets count from the first byte of the moof, which is how
  // write_fragment works them out.
  auto tfhd = w.begin_full("tfhd", 0, kTfhdDefaultBaseIsMoof);
  w.u32(track_id);
  w.end(tfhd);
  auto tfdt = w.begin_full("tfdt", 1, 0);
  w.u64(base_time);
  w.end(tfdt);
  // A lone sample carries its flags in the first-sample field, more samples carry them one by one.
  // The trun flags are 0x305 in the first case and 0x701 in the second.
  const bool single = samples.size() == 1;
  std::uint32_t flags = kTrunDataOffset | kTrunSampleDuration | kTrunSampleSize;
  flags |= single ? kTrunFirstSampleFlags : kTrunSampleFlags;
  auto trun = w.begin_full("trun", 1, flags);
  w.u32(static_cast<std::uint32_t>(samples.size()));
  w.u32(static_cast<std::uint32_t>(data_offset));
  // Audio samples can each be decoded by themselves, so they are marked as sync samples whatever
  // their sync field says.
  auto sample_flags = [&](const PendingSample& s) { return !video || s.sync ? kSyncSampleFlags : kNonSyncSampleFlags; };
  if (single) w.u32(sample_flags(*samples[0].sample));
  for (const auto& s : samples) {
    w.u32(s.duration);
    w.u32(static_cast<std::uint32_t>(s.sample->bytes.size()));
    if (!single) w.u32(sample_flags(*s.sample));
  }
  w.end(trun);
  w.end(traf);
}

// The two offsets have a fixed width, so their values do not change the length of the result.
// write_fragment relies on this when it builds the box twice. A track without samples gets no
// traf.
Bytes build_moof(std::uint32_t sequence, const std::vector<TimedSample>& video, const std::vector<TimedSample>& audio,
                 std::int32_t video_offset, std::int32_t audio_offset) {
  Bytes out;
  BoxWriter w(out);
  auto moof = w.begin("moof");
  auto mfhd = w.begin_full("mfhd", 0, 0);
  w.u32(sequence);
  w.end(mfhd);
  if (!video.empty()) write_traf(w, kVideoTrackId, video.front().dts, video, video_offset, true);
  if (!audio.empty()) write_traf(w, kAudioTrackId, audio.front().sample->time, audio, audio_offset, false);
  w.end(moof);
  return out;
}

}  // namespace

AccessUnit split_access_unit(RecordingCodec codec, ByteView data) {
  AccessUnit au;
  if (data.size() < 3) return au;
  // Start offsets of the units, and where each unit's start code begins.
  std::vector<std::pair<std::size_t, std::size_t>> starts;
  std::size_t i = 0;
  while (i + 3 <= data.size()) {
    // A 4-byte start code is found at its second byte. Its first zero then counts as the tail of
    // the unit before.
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.emplace_back(i, i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t begin = starts[k].second;
    // A unit runs to the next start code. Zeros at its end are not part of it and are cut: in 00
    // 00 00 01 65 88 00 the unit is 65 88, and the sample becomes 00 00 00 02 65 88.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1].first : data.size();
    while (end > begin && data[end - 1] == 0) --end;
    if (end <= begin) continue;
    ByteView unit = data.subspan(begin, end - begin);
    std::uint8_t type = nal_type(codec, unit[0]);
    // Keeps the first set of each kind and ignores repeats in the same access unit. The sets stay
    // out of the sample, because they are stored in the init segment.
    auto keep_first = [&](std::optional<Bytes>& slot) {
      if (!slot) slot = Bytes(unit.begin(), unit.end());
    };
    if (codec == RecordingCodec::H264) {
      if (type == 7) {
        keep_first(au.sps);
        continue;
      }
      if (type == 8) {
        keep_first(au.pps);
        continue;
      }
      // Type 5 is an IDR slice.
      if (type == 5) au.keyframe = true;
    } else {
      if (type == 32) {
        keep_first(au.vps);
        continue;
      }
      if (type == 33) {
        keep_first(au.sps);
        continue;
      }
      if (type == 34) {
        keep_first(au.pps);
        continue;
      }
      // Types 16 to 23 are the range HEVC sets apart for random access pictures.
      if (type >= 16 && type <= 23) au.keyframe = true;
    }
    // The start code is replaced by a 4-byte big-endian length.
    std::size_t at = au.sample.size();
    au.sample.resize(at + 4);
    tr::base::store_be(au.sample.data() + at, static_cast<std::uint32_t>(unit.size()));
    au.sample.insert(au.sample.end(), unit.begin(), unit.end());
  }
  return au;
}

tr::base::Result<HevcProfile, RecordError> hevc_config_from_sps(ByteView sps) {
  Bytes b = remove_emulation_prevention(sps);
  // Byte 14, the level, is the last one read below.
  if (b.size() <= 14) return Err{RecordError::mp4("HEVC SPS too short")};
  HevcProfile p;
  p.profile_space = b[3] >> 6;
  p.tier_flag = (b[3] >> 5) & 1;
  p.profile_idc = b[3] & 0x1F;
  p.compatibility_flags = tr::base::load_be<std::uint32_t>(b.data() + 4);
  std::copy(b.begin() + 8, b.begin() + 14, p.constraint_flags.begin());
  p.level_idc = b[14];
  p.temporal_id_nested = b[2] & 1;
  // The field holds the layer count minus one, next to the nesting bit: 0x01 in byte 2 means one
  // layer with nesting set.
  p.num_temporal_layers = static_cast<std::uint8_t>(((b[2] >> 1) & 7) + 1);
  return p;
}

RecordingWriter::RecordingWriter(ContainerWriter container_in, std::filesystem::path path_in, tr::base::Json info_in,
                                 const WriterConfig& config_in)
    : path(std::move(path_in)), info(std::move(info_in)), config(config_in), container(std::move(container_in)) {}

RecordingWriter::~RecordingWriter() {
  // Saves what is still pending when the writer goes away unfinished.
  if (!finished) drop_writer(*this);
}

// The result is dropped because the destructor has nobody to report it to. No next frame is known,
// so the last one gets an estimated duration.
void drop_writer(RecordingWriter& writer) { (void)write_fragment(writer, false, 0); }

tr::base::Result<Bytes, RecordError> build_init_segment(const WriterConfig& config, const ParameterSets& sets) {
  Bytes out;
  BoxWriter w(out);
  auto ftyp = w.begin("ftyp");
  w.text("iso6");
  w.u32(0);
  w.text("iso6");
  w.text("mp41");
  w.text("dash");
  w.end(ftyp);

  auto moov = w.begin("moov");
  // The duration is 0, as the length is not known when this segment is written.
  auto mvhd = w.begin_full("mvhd", 1, 0);
  w.u64(0);
  w.u64(0);
  w.u32(kMovieTimescale);
  w.u64(0);
  w.u32(kFixed16_16One);  // rate 1.0
  w.u16(0x0100);          // volume 1.0
  w.zeros(2 + 8);
  w.matrix();
  w.zeros(24);
  w.u32(3);  // next track ID
  w.end(mvhd);

  {
    auto trak = w.begin("trak");
    write_track_header(w, kVideoTrackId, 0, 0, config.width, config.height);
    auto mdia = w.begin("mdia");
    write_media_header(w, kVideoTimescale, "vide", "Tovak Remote screen");
    auto minf = w.begin("minf");
    auto vmhd = w.begin_full("vmhd", 0, 1);
    w.zeros(8);
    w.end(vmhd);
    write_data_info(w);
    auto stbl = w.begin("stbl");
    auto stsd = w.begin_full("stsd", 0, 0);
    w.u32(1);
    if (auto r = write_visual_entry(w, config, sets); !r) return Err{std::move(r).error()};
    w.end(stsd);
    write_empty_tables(w);
    w.end(stbl);
    w.end(minf);
    w.end(mdia);
    w.end(trak);
  }
  if (config.include_audio) {
    auto trak = w.begin("trak");
    // Volume 0x0100 is 1.0 in 8.8 fixed point; the video track has 0. Width and height do not
    // apply to sound.
    write_track_header(w, kAudioTrackId, 1, 0x0100, 0, 0);
    auto mdia = w.begin("mdia");
    write_media_header(w, kAudioTimescale, "soun", "Tovak Remote audio");
    auto minf = w.begin("minf");
    auto smhd = w.begin_full("smhd", 0, 0);
    w.zeros(4);
    w.end(smhd);
    write_data_info(w);
    auto stbl = w.begin("stbl");
    auto stsd = w.begin_full("stsd", 0, 0);
    w.u32(1);
    write_opus_entry(w, config);
    w.end(stsd);
    write_empty_tables(w);
    w.end(stbl);
    w.end(minf);
    w.end(mdia);
    w.end(trak);
  }
  // Tells readers that fragments will follow. Each track needs its own trex with defaults for
  // them.
  auto mvex = w.begin("mvex");
  // Runs over the IDs from video to audio, so it fits the tracks above only while these IDs are
  // neighbours.
  for (std::uint32_t track = kVideoTrackId; track <= (config.include_audio ? kAudioTrackId : kVideoTrackId); ++track) {
    auto trex = w.begin_full("trex", 0, 0);
    w.u32(track);
    // Sample description 1, the single entry in stsd. The zero defaults do not matter, as
    // write_traf gives duration, size and flags itself.
    w.u32(1);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.end(trex);
  }
  w.end(mvex);
  w.end(moov);
  if (w.too_big()) return Err{RecordError::mp4("out of bounds")};
  return out;
}

tr::base::Result<void, RecordError> write_init_segment(RecordingWriter& writer, const ParameterSets& sets) {
  auto init = build_init_segment(writer.config, sets);
  if (!init) return Err{std::move(init).error()};
  return append_record(writer.container, RecordKind::Init, *init);
}

tr::base::Result<void, RecordError> apply_parameter_sets(RecordingWriter& writer, ParameterSets sets) {
  // Encoders often repeat the same sets, and a repeat must not start a new init segment.
  if (writer.parameter_sets && *writer.parameter_sets == sets) return tr::base::ok_result;
  // Pending frames were encoded with the old sets, so they have to be written before the new init
  // segment.
  if (auto r = write_fragment(writer, false, 0); !r) return r;
  if (auto r = write_init_segment(writer, sets); !r) return r;
  // Remembered only after the segment has been written, so after a failure the next call tries
  // again.
  writer.parameter_sets = std::move(sets);
  return tr::base::ok_result;
}

tr::base::Result<void, RecordError> write_fragment(RecordingWriter& writer, bool has_next, std::uint64_t next_time) {
  if (writer.pending_video.empty() && writer.pending_audio.empty()) return tr::base::ok_result;
  // The queues are emptied before any step that can fail, so no sample can end up in two
  // fragments.
  std::vector<PendingSample> video = std::exchange(writer.pending_video, {});
  std::vector<PendingSample> audio = std::exchange(writer.pending_audio, {});

  std::vector<TimedSample> vt;
  vt.reserve(video.size());
  for (std::size_t k = 0; k < video.size(); ++k) {
    std::uint64_t dts = us_to_ticks(video[k].time);
    // Never starts before the end of the previous frame, so decode times keep rising even when
    // input times repeat or go back.
    if (dts < writer.next_video_dts) dts = writer.next_video_dts;
    std::uint64_t duration = 1;
    std::optional<std::uint64_t> successor;
    // A frame lasts until the next one starts. For the last frame in the fragment that is
    // next_time, if the caller knows it.
    if (k + 1 < video.size())
      successor = video[k + 1].time;
    else if (has_next)
      successor = next_time;
    if (successor) {
      // Frames at 10000 and 26667 us start at ticks 900 and 2400, so the first lasts 1500. A
      // successor that is not later gives 0, which is raised to 1 tick.
      std::uint64_t next_ticks = us_to_ticks(*successor);
      std::uint64_t d = next_ticks > dts ? next_ticks - dts : 0;
      duration = d > 1 ? d : 1;
      // Remembered in microseconds, between 1 ms and 1 s: 1500 ticks give about 16667. The limits
      // keep one odd gap from spoiling the guess for a later last frame.
      writer.frame_duration_estimate = std::clamp(static_cast<double>(duration) * 1000.0 / 90.0, 1000.0, 1000000.0);
    } else {
      double d = std::round(writer.frame_duration_estimate * 90.0 / 1000.0);
      duration = d > 1 ? static_cast<std::uint64_t>(d) : 1;
    }
    // A gap longer than a trun field can hold is cut to its largest value.
    duration = std::min<std::uint64_t>(duration, std::numeric_limits<std::uint32_t>::max());
    vt.push_back({&video[k], dts, static_cast<std::uint32_t>(duration)});
    writer.next_video_dts = dts + duration;
  }
  std::vector<TimedSample> at;
  at.reserve(audio.size());
  // Audio times and durations are taken unchanged, so they must already be in audio track ticks,
  // unlike the video times in microseconds.
  for (const auto& s : audio) at.push_back({&s, s.time, s.duration});
  if (vt.empty() && at.empty()) return Err{RecordError::mp4("empty fragment")};

  writer.sequence += 1;
  std::uint64_t video_bytes = 0, audio_bytes = 0;
  for (const auto& s : video) video_bytes += s.bytes.size();
  for (const auto& s : audio) audio_bytes += s.bytes.size();
  // First pass, only to learn the size of the moof, since the offsets inside it depend on that
  // size.
  const std::uint64_t m = build_moof(writer.sequence, vt, at, 0, 0).size();
  // The 8 bytes are the mdat header. With a moof of 200 bytes and 1000 bytes of video, video
  // starts at 208 and audio at 1208.
  const std::uint64_t video_offset = m + 8;
  const std::uint64_t audio_offset = m + 8 + video_bytes;
  const std::uint64_t mdat_size = 8 + video_bytes + audio_bytes;
  // trun offsets are signed 32-bit and the mdat size is unsigned 32-bit. This check makes the
  // casts below lossless.
  if (m >= (1ULL << 31) - 8 || audio_offset > (1ULL << 31) - 1 || mdat_size > std::numeric_limits<std::uint32_t>::max())
    return Err{RecordError::mp4("fragment too large")};
  const Bytes moof = build_moof(writer.sequence, vt, at, static_cast<std::int32_t>(video_offset),
                                static_cast<std::int32_t>(audio_offset));
  // The buffer belongs to the writer, so its memory is reused from one fragment to the next.
  Bytes& record = writer.fragment_buffer;
  record.clear();
  record.reserve(moof.size() + mdat_size);
  record.insert(record.end(), moof.begin(), moof.end());
  std::uint8_t mdat_head[8] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
  tr::base::store_be(mdat_head, static_cast<std::uint32_t>(mdat_size));
  record.insert(record.end(), mdat_head, mdat_head + 8);
  // All video first, then all audio: the offsets above assume this order.
  for (const auto& s : video) record.insert(record.end(), s.bytes.begin(), s.bytes.end());
  for (const auto& s : audio) record.insert(record.end(), s.bytes.begin(), s.bytes.end());

  if (auto r = append_record(writer.container, RecordKind::Fragment, record); !r) return r;
  // Flushed after each fragment, and the counters move only once append and flush have both
  // succeeded.
  if (auto r = flush_recording(writer.container); !r) return r;
  writer.video_samples += video.size();
  writer.audio_samples += audio.size();
  writer.fragments += 1;
  return tr::base::ok_result;
}

}  // namespace tr::record
