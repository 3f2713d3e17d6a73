#include "tr/media/capture_encode.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"
#include "tr/base/text.hpp"
#include "tr/base/thread.hpp"
#include "tr/media/changed_tiles.hpp"
#include "tr/session/session_hook.hpp"
#include "tr/video/picture_report.hpp"

namespace tr::media {
namespace {

constexpr std::chrono::microseconds kCaptureWait{100'000};
// A still screen yields no pictures. The last one is coded again, one frame
// time after it was held back (skipped, or kept back by the rate) or a
// keyframe was asked for, so that it does not stay unshown until the screen
// next changes; and once a second while nothing goes out, so that the viewer
// keeps hearing from a still screen (an unchanged picture costs a few bytes).
constexpr std::chrono::microseconds kOwedPictureWait{1'000'000 / kNominalFrameRate};
constexpr std::uint64_t kStillRefreshUs = 1'000'000;

bool valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    int extra = 0;
    std::uint32_t cp = 0;
    if (*p < 0x80) {
      ++p;
      continue;
    } else if ((*p & 0xE0) == 0xC0) {
      extra = 1;
      cp = *p & 0x1F;
    } else if ((*p & 0xF0) == 0xE0) {
      extra = 2;
      cp = *p & 0x0F;
    } else if ((*p & 0xF8) == 0xF0) {
      extra = 3;
      cp = *p & 0x07;
    } else {
      return false;
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    static constexpr std::uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

std::uint64_t capture_time_us(const capture::CapturedFrame& frame) {
  if (frame.pts_us < 0) return frame.captured_us;
  return std::min(static_cast<std::uint64_t>(frame.pts_us), frame.captured_us);
}

void print_dropped(std::uint32_t applied, std::uint32_t k) {
  char line[96];
  std::snprintf(line, sizeof line, "host-enc dropped at %.1f Mbit/s (%u fps)", applied / 1e6,
                std::max<std::uint32_t>(1, kNominalFrameRate / k));
  base::diag_with_prefix("", line);
}

// What the loop owns; its destructor is the common end of every way out.
struct LoopEnd {
  HostFrameSender& frames;
  std::shared_ptr<session::HostSessionEnd>& session_end;
  ~LoopEnd() {
    frames.reset();
    session_end.reset();
  }
};

}  // namespace

double bits_per_pixel(std::uint32_t bitrate, std::uint32_t width, std::uint32_t height, std::uint32_t k) {
  const double pixels_per_second =
      static_cast<double>(width) * static_cast<double>(height) * kNominalFrameRate / static_cast<double>(k);
  return static_cast<double>(bitrate) / pixels_per_second;
}

std::uint32_t fit_skip_factor(std::uint32_t k, std::uint32_t bitrate, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return k;
  k = std::clamp<std::uint32_t>(k, 1, kMaxSkipFactor);
  const std::uint32_t before = k;
  if (k < kMaxSkipFactor && bits_per_pixel(bitrate, width, height, k) < kLowerBitsPerPixel) {
    std::uint32_t j = k + 1;
    while (j < kMaxSkipFactor && bits_per_pixel(bitrate, width, height, j) < kLowerBitsPerPixel) ++j;
    k = j;
  }
  if (k == before) {
    while (k > 1 && bits_per_pixel(bitrate, width, height, k - 1) >= kUpperBitsPerPixel) --k;
  }
  return k;
}

bool bitrate_change_due(std::uint32_t applied, std::uint32_t target) {
  const std::uint32_t difference = target > applied ? target - applied : applied - target;
  return difference > applied / kBitrateChangeDivisor;
}

bool ltr_wanted(const char* value) {
  if (value == nullptr || *value == '\0') return false;
  if (!valid_utf8(value)) return false;
  return std::strcmp(value, "0") != 0;
}

HostSourceOpener default_host_source_opener() {
  return [](bool real_screen) {
    return capture::open_capture_source(real_screen ? capture::CaptureKind::Screen : capture::CaptureKind::Synthetic);
  };
}

HostEncoderMaker default_host_encoder_maker() {
  return [](std::uint32_t bitrate, bool ltr) { return video::create_video_encoder(bitrate, ltr); };
}

void capture_encode_loop(CaptureEncodeParams p) {
  if (!p.session_end) p.session_end = std::make_shared<session::HostSessionEnd>(p.session_id);
  LoopEnd end{p.frames, p.session_end};
  base::raise_thread_priority();
  SessionShared& shared = *p.shared;
  shared.state.store(kPhaseAuthenticating, std::memory_order_release);

  auto opened = p.open_source(p.real_screen);
  if (!opened) return session_media_end(shared, base::fill("Capture failed to start: {}", opened.error()));
  std::unique_ptr<capture::CaptureSource> source = std::move(*opened);
  if (auto started = source->start(); !started)
    return session_media_end(shared, base::fill("Capture failed to start: {}", started.error().message()));

  std::uint32_t applied = shared.target_bitrate.load(std::memory_order_acquire);
  const bool want_ltr = ltr_wanted(std::getenv("TR_LTR"));
  auto made = p.make_encoder(applied, want_ltr);
  if (!made) return session_media_end(shared, base::fill("Video encoder failed to start: {}", made.error()));
  std::unique_ptr<video::VideoEncoder> encoder = std::move(*made);
  const bool ltr_on = want_ltr && encoder->ltr_enabled();
  shared.ltr.with([&](LtrState& ltr) { ltr.enabled = ltr_on; });

  std::uint32_t k = 1;
  std::uint64_t n = 0;
  std::uint32_t recorded = 0;
  bool stopped = false;
  // The last picture taken (sharing its buffer) and whether it went out.
  std::optional<capture::CapturedFrame> kept;
  bool kept_sent = true;
  ChangedTiles tiles;
  std::uint64_t last_sent_us = base::uptime_us();
  std::optional<std::uint64_t> last_encoded_us;  // capture time of the last picture coded
  while (true) {
    if (shared.stop.load(std::memory_order_acquire)) {
      stopped = true;
      break;
    }
    const bool asked = shared.force_keyframe.load(std::memory_order_acquire) ||
                       shared.recovery_requested.load(std::memory_order_acquire);
    const bool owed = kept && (!kept_sent || asked);
    auto next = source->next_frame(owed ? kOwedPictureWait : kCaptureWait);
    if (!next) {
      session_media_end(shared, base::fill("Capture stopped: {}", next.error().message()));
      break;
    }
    capture::CapturedFrame again;
    const bool repeat = !next->has_value();
    if (repeat) {
      if (shared.stop.load(std::memory_order_acquire)) continue;
      if (!kept || !(owed || base::uptime_us() - last_sent_us >= kStillRefreshUs)) continue;
      // The same seq: the encoder takes it as a picture of its own (no
      // damage), and the source's next picture still follows it.
      again = *kept;
      again.damage.reset();
      again.captured_us = base::uptime_us();
      again.pts_us = static_cast<std::int64_t>(again.captured_us);
    } else {
      kept = **next;
      kept_sent = false;
      tiles.take(**next);
    }
    const capture::CapturedFrame& picture = repeat ? again : **next;

    // The picture's own size: a screen smaller than the configured size is
    // captured at its size, and the size follows a change of display.
    k = fit_skip_factor(k, shared.target_bitrate.load(std::memory_order_acquire), picture.width, picture.height);
    const bool request_pending = shared.force_keyframe.load(std::memory_order_acquire) ||
                                 shared.recovery_requested.load(std::memory_order_acquire);
    // A pending request restarts the count so that the very next picture serves it.
    if (repeat || request_pending) {
      n = 0;
    } else {
      ++n;
    }
    if (n % k != 0) continue;

    // A viewer's window slower than the stream gets fewer pictures rather
    // than a backlog it would have to drop; a request goes at once. The held
    // picture stays owed, so a still screen still shows it once its time has
    // come, and the next picture is due by the count: the slower of the two
    // limits holds, not both one after the other.
    const std::uint64_t captured = capture_time_us(picture);
    if (last_encoded_us && !request_pending &&
        captured - std::min(captured, *last_encoded_us) < shared.frame_interval_us.load(std::memory_order_relaxed)) {
      n = k - 1;
      continue;
    }

    const std::uint32_t target = shared.target_bitrate.load(std::memory_order_acquire);
    if (bitrate_change_due(applied, target) && encoder->set_bitrate(target)) applied = target;

    bool force_keyframe = shared.force_keyframe.exchange(false, std::memory_order_acq_rel);
    const bool recovery = shared.recovery_requested.exchange(false, std::memory_order_acq_rel);
    const std::uint32_t input_seq = shared.last_input_seq.load(std::memory_order_acquire);

    const std::vector<std::uint64_t> tokens = shared.ltr.with([](LtrState& ltr) {
      return ltr.enabled ? std::vector<std::uint64_t>(ltr.acked.begin(), ltr.acked.end())
                         : std::vector<std::uint64_t>{};
    });
    bool refresh = false;
    if (recovery && !force_keyframe) {
      shared.ltr.with([&](LtrState& ltr) {
        if (ltr.enabled && !ltr.acked.empty()) {
          refresh = true;
          ++ltr.refresh_recoveries;
        } else {
          force_keyframe = true;
          ++ltr.keyframe_recoveries;
        }
      });
    }

    auto encoded = encoder->encode_with(picture, video::EncodeOptions{tokens, force_keyframe, refresh});
    if (!encoded) {
      session_media_end(shared, base::fill("Encode failed: {}", encoded.error().message()));
      break;
    }
    if (!encoded->has_value()) {
      if (std::getenv("TR_DEBUG_TIMING") != nullptr) print_dropped(applied, k);
      continue;
    }
    kept_sent = true;
    last_sent_us = base::uptime_us();
    last_encoded_us = captured;
    video::EncodedFrame& frame = **encoded;

    // What the viewer learns of the picture travels inside the frame, so
    // that it reaches every consumer in step with the picture itself. The
    // pictures are coded from NV12, so 4:2:0 is the most this host sends.
    video::PictureReport report;
    report.changed_share = tiles.take_share();
    report.refresh_hz = source->refresh_hz();
    report.chroma = video::ChromaFormat::C420;
    video::report_picture_size(report, encoder->info().config);
    video::add_picture_report(frame.data, frame.codec, report);

    if (frame.keyframe) shared.keyframes_encoded.fetch_add(1, std::memory_order_acq_rel);
    const std::uint64_t generation = shared.ltr.with([&](LtrState& ltr) {
      if (frame.keyframe) ltr.begin_generation();
      return ltr.generation;
    });

    auto hook = session::session_hook();
    if (hook && hook->is_recording(p.session_id)) {
      shared.recording.store(true, std::memory_order_release);
      session::RecordedVideoFrame record;
      record.bytes = base::ByteView(frame.data.data(), frame.data.size());
      record.capture_us = captured;
      record.handoff_us = base::uptime_us();
      record.frame_index = recorded;
      record.last_input_seq = input_seq;
      record.keyframe = frame.keyframe;
      hook->record_video(p.session_id, record);
      ++recorded;
    } else {
      shared.recording.store(false, std::memory_order_release);
    }
    hook.reset();

    HostFrame out;
    if (frame.ltr_token) out.ltr_token = static_cast<std::uint64_t>(*frame.ltr_token);
    out.bytes = std::move(frame.data);
    out.ltr_generation = generation;
    out.capture_us = captured;
    out.encode_done_us = frame.done_us;
    out.input_seq = input_seq;
    out.keyframe = frame.keyframe;
    out.ltr_refresh = refresh && !frame.keyframe;
    // A full channel costs this frame; a slow sender must never hold up capture.
    if (p.frames.try_push(std::move(out)) == link::PushResult::Closed) break;
  }
  if (stopped) source->stop();
  encoder.reset();
  source.reset();
}

}  // namespace tr::media
