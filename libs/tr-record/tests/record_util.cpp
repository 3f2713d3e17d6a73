/*
 * Makes keys, ids, stores and H.264 units with the same bytes on each run, and drives a
 * RecordingWriter without the live recorder. feed_video sets t0, the zero of both tracks, and
 * queues samples; a cut has write_fragment write the queue, and finish_writer writes what is left
 * and the End record. feed_audio ignores packets until t0 is set, so video has to come first.
 */
#include "record_test_util.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "tr/base/clock.hpp"

namespace tr::record::testing {

SecretKey test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return SecretKey(b);
}

RecordingId test_id(std::uint8_t fill) {
  RecordingId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(fill + i);
  return id;
}

TestStore::TestStore() {
  auto s = open_recording_store(store.folder, store.master_key);
  // ASSERT macros return from the function and so cannot be used in a constructor; the test goes
  // on after this failure.
  if (!s) ADD_FAILURE() << s.error().message();
}

tr::base::Json test_info(RecordingCodec codec, std::uint16_t width, std::uint16_t height) {
  tr::base::Json j = tr::base::Json::object();
  j["codec"] = codec_name(codec);
  j["deviceId"] = "123456789";
  j["deviceName"] = "Desk";
  j["height"] = height;
  j["mandatory"] = false;
  j["sessionId"] = "s-1";
  j["width"] = width;
  return j;
}

std::unique_ptr<RecordingWriter> start_writer(const RecordingStore& store, const RecordingId& id,
                                              const WriterConfig& config) {
  auto path = store.folder / (recording_id_text(id) + ".trrec");
  auto info = test_info(config.codec, config.width, config.height);
  auto c = create_recording_file(path, store.master_key, id, info);
  if (!c) {
    ADD_FAILURE() << c.error().message();
    return nullptr;
  }
  return std::make_unique<RecordingWriter>(std::move(*c), path, info, config);
}

tr::base::Result<void, RecordError> feed_video(RecordingWriter& w, tr::base::ByteView data, std::uint64_t time_us) {
  AccessUnit au = split_access_unit(w.config.codec, data);
  if (au.sample.empty() && !au.sps && !au.pps && !au.vps) return tr::base::ok_result;
  // Sets are taken only as a pair, and before the keyframe check below, so that a keyframe
  // bringing its own sets can start the recording.
  if (au.sps && au.pps) {
    ParameterSets sets{*au.sps, *au.pps, au.vps, w.config.codec};
    if (auto r = apply_parameter_sets(w, std::move(sets)); !r) return r;
  }
  // Until a first sample is queued only a keyframe passes, since deltas need a picture to build
  // on. After that the queue or the fragment count lets them through.
  if (!w.parameter_sets || (w.pending_video.empty() && w.fragments == 0 && !au.keyframe)) {
    ++w.skipped_before_keyframe;
    return tr::base::ok_result;
  }
  if (au.sample.empty()) return tr::base::ok_result;
  if (!w.t0) w.t0 = time_us;
  std::uint64_t v = tr::base::saturating_sub(time_us, *w.t0);
  // The cut comes before the new sample is queued, so a keyframe opens the next fragment. With
  // 1000 ms the limit is 1,000,000 µs from the fragment's first sample; min keeps the unsigned
  // subtraction from wrapping.
  if (!w.pending_video.empty() &&
      (au.keyframe || v - std::min(v, w.fragment_start) >= w.config.fragment_duration_ms * 1000)) {
    if (auto r = write_fragment(w, true, v); !r) return r;
    w.fragment_start = v;
  } else if (w.pending_video.empty()) {
    w.fragment_start = v;
  }
  w.pending_video.push_back({std::move(au.sample), v, 0, au.keyframe});
  // This is the start of the last sample; its own length is not included.
  w.duration_ms = v / 1000;
  return tr::base::ok_result;
}

void feed_audio(RecordingWriter& w, std::uint64_t time_us, std::uint32_t duration, tr::base::ByteView packet) {
  if (!w.t0 || !w.config.include_audio || packet.empty() || duration == 0 || time_us < *w.t0) return;
  // Microseconds become 48 kHz ticks: 20,000 * 48 / 1000 = 960. A packet that would overlap the
  // one before is moved to that one's end, for instance from 240 to 960.
  std::uint64_t g = (time_us - *w.t0) * 48 / 1000;
  if (w.audio_started && g < w.audio_next) g = w.audio_next;
  w.pending_audio.push_back({Bytes(packet.begin(), packet.end()), g, duration, true});
  w.audio_started = true;
  w.audio_last = g;
  w.audio_next = g + duration;
}

tr::base::Result<void, RecordError> finish_writer(RecordingWriter& w) {
  if (auto r = write_fragment(w, false, 0); !r) return r;
  // The End record has to follow the last fragment, and finished is set only when all three steps
  // have succeeded.
  if (auto r = append_record(w.container, RecordKind::End, {}); !r) return r;
  if (auto r = flush_recording(w.container); !r) return r;
  w.finished = true;
  return tr::base::ok_result;
}

Bytes h264_sps(std::uint8_t variant) {
  return {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, static_cast<std::uint8_t>(0x01 + variant)};
}
Bytes h264_pps() { return {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0}; }

// Units are copied without escaping, so one that contains the bytes 0, 0, 1 would be split there
// by a reader.
Bytes annexb(const std::vector<Bytes>& units, bool long_codes) {
  Bytes out;
  for (const auto& u : units) {
    if (long_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes h264_keyframe(std::uint8_t sps_variant, std::size_t slice_bytes) {
  // The filler has no zero bytes and so cannot form a start code. slice_bytes must be at least 1,
  // as the first byte is replaced by the unit's type.
  Bytes idr(slice_bytes, 0x5a);
  idr[0] = 0x65;
  return annexb({{0x09, 0x10}, h264_sps(sps_variant), h264_pps(), {0x06, 0x05, 0x01, 0x80}, idr});
}

Bytes h264_delta(std::size_t slice_bytes) {
  Bytes p(slice_bytes, 0x33);
  p[0] = 0x41;
  return annexb({p});
}

std::string write_test_recording(const TestStore& ts, std::uint8_t seed, int gops, bool finish, tr::base::Json info) {
  RecordingId id = test_id(seed);
  auto path = ts.store.folder / (recording_id_text(id) + ".trrec");
  if (info.is_null()) info = test_info();
  auto c = create_recording_file(path, ts.store.master_key, id, info);
  EXPECT_TRUE(c.ok());
  auto w = std::make_unique<RecordingWriter>(std::move(*c), path, info,
                                             WriterConfig{1280, 720, RecordingCodec::H264, false, 312, 2, 1000});
  EXPECT_TRUE(write_marker_record(w->container, {0, MarkerKind::Connect, "Desk", std::nullopt}).ok());
  std::uint64_t t = 0;
  // A group lasts 5 * 40 = 200 ms, less than the one-second limit, so only keyframes cut and each
  // group becomes one fragment. Two groups have samples from 0 to 360 ms.
  for (int g = 0; g < gops; ++g) {
    EXPECT_TRUE(feed_video(*w, h264_keyframe(), t).ok());
    t += 40000;
    for (int i = 0; i < 4; ++i, t += 40000) EXPECT_TRUE(feed_video(*w, h264_delta(), t).ok());
  }
  if (finish) {
    EXPECT_TRUE(finish_writer(*w).ok());
  } else {
    EXPECT_TRUE(write_fragment(*w, false, 0).ok());
    w->finished = true;
  }
  return recording_id_text(id);
}

}  // namespace tr::record::testing
