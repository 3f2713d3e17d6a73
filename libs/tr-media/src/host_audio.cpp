/*
 * Turns the host's sound into sealed audio datagrams and lets the viewer's loss reports set how
 * much redundancy they carry. host_audio_loop does the work on the calling thread until
 * shared.stop is set: it takes a frame from system capture or the test tone, encodes it, sends it
 * with any parity, then drains the waiting reports. Each report goes through open_audio_report and
 * redundancy_for_loss before it reaches the encoder. The counters and the RedundancyControl are
 * local to the loop, and host_audio_status turns them into the JSON that is published.
 */
#include "tr/media/host_audio.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "tr/audio/packet.hpp"
#include "tr/audio/seal.hpp"
#include "tr/audio/tone.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"
#include "tr/media/reopen_backoff.hpp"
#include "tr/session/session_hook.hpp"

namespace tr::media {
namespace {

// The same frame length in two units: this one scales the kbps figure, kFrameUs paces the test
// tone. Change them together.
constexpr std::uint32_t kFrameMs = 20;
constexpr std::uint64_t kFrameUs = 20000;
// Bounds how long a silent capture can keep the loop from looking at the stop flag.
constexpr auto kCaptureWait = std::chrono::milliseconds(100);
constexpr std::uint64_t kStatusEveryFrames = 50;
constexpr std::int32_t kMinLossPct = 5;
constexpr std::int32_t kMaxLossPct = 30;

}  // namespace

// Adds a quarter to the measured loss, rounds up and keeps the result within 5 to 30. A loss of
// 0.10 gives 12.5 and so 13, 0 gives 5, and 0.5 gives 63, cut to 30. NaN and infinity are refused
// first, because clamp would let NaN through to the integer cast.
std::optional<RedundancySetting> redundancy_for_loss(const RedundancyControl& control, float loss_fraction) {
  if (!std::isfinite(loss_fraction)) return std::nullopt;
  const double v = std::clamp(static_cast<double>(loss_fraction), 0.0, 1.0);
  RedundancySetting s;
  if (v >= control.threshold) {
    // A configured depth of 0 counts as 1 here, so reaching the threshold turns redundancy on in
    // every case.
    const std::uint32_t d = control.depth_at_loss == 0 ? 1 : control.depth_at_loss;
    s.depth = std::min(d, audio::kMaxRedDistance);
  }
  const auto pct = static_cast<std::int32_t>(std::ceil(v * 100.0 * 1.25));
  s.loss_pct = std::clamp(pct, kMinLossPct, kMaxLossPct);
  return s;
}

// The size, magic and lane bytes are compared before anything is opened, so other datagrams cost
// no decryption. A failure at any later stage gives nullopt as well, and the caller just skips
// that datagram.
std::optional<float> open_audio_report(audio::AudioLaneOpen& lane, base::ByteView datagram) {
  if (datagram.size() < 3 || datagram[0] != audio::kSealedAudioMagic || datagram[1] != audio::LANE_REPORT)
    return std::nullopt;
  auto opened = audio::audio_open(lane, datagram);
  if (!opened) return std::nullopt;
  auto packet = audio::audio_packet_decode(*opened);
  if (!packet) return std::nullopt;
  auto report = audio::parse_receiver_report(*packet);
  if (!report) return std::nullopt;
  return report->loss_fraction;
}

base::Result<void, std::string> send_audio_datagram(const link::MediaLink& link, base::ByteView datagram) {
  if (datagram.empty() || datagram[0] != audio::kSealedAudioMagic)
    return base::Err{std::string("not an tr-audio datagram")};
  // The mesh call is handed its own copy of the bytes, since the view belongs to the caller.
  if (link.mesh) return link::mesh_send_frame(*link.mesh, base::Bytes(datagram.begin(), datagram.end()));
  auto sent = link::link_sendto_path(link, datagram);
  if (!sent) return base::Err{sent.error()};
  return base::ok_result;
}

base::Json host_audio_status(std::uint64_t frames, std::uint64_t bytes, const RedundancyControl& control,
                             std::uint64_t send_errors, bool system) {
  base::Json j = base::Json::object();
  j["frames"] = frames;
  // Bits per millisecond equal kilobits per second: 50 frames and 10,000 bytes give 80,000 bits
  // over 1,000 ms, or 80. The average covers the whole run, and the max avoids dividing by zero
  // before the first frame.
  j["kbps"] = base::json_f64(static_cast<double>(bytes) * 8.0 /
                             (static_cast<double>(std::max<std::uint64_t>(frames, 1)) * kFrameMs));
  j["red_dist"] = control.depth;
  j["loss_pct_reported"] = control.loss_pct;
  j["reports"] = control.reports;
  j["send_err"] = send_errors;
  j["source"] = system ? "system" : "tone";
  return j;
}

void host_audio_loop(HostAudioParams p) {
  base::raise_thread_priority();
  SessionShared& shared = *p.shared;
  const link::MediaLink& link = *p.link;
  const audio::AudioLaneKeys keys = audio::audio_lane_keys(link.keys);

  // Used for the first start and for every restart, so a caller's own start function replaces the
  // Linux device layer in both.
  const auto start_system = [&p] {
    return p.start_system
               ? p.start_system()
               : audio::system_audio_start(*audio::linux_audio_device_layer(), [] { return base::monotonic_us(); });
  };
  std::unique_ptr<audio::AudioSource> capture;
  if (p.mode != HostAudioMode::Tone) {
    auto started = start_system();
    if (started) {
      capture = std::move(*started);
    } else if (p.mode == HostAudioMode::SystemOnly) {
      base::diag("system audio unavailable (" + started.error().message() + "); no session audio");
      return;
    } else {
      base::diag("system audio unavailable (" + started.error().message() + "); sending the test tone");
    }
  }

  auto encoder = audio::audio_encoder_new(audio::AudioEncoderConfig{}, link.keys.host_to_controller);
  if (!encoder) {
    base::diag("audio encode: " + encoder.error().message());
    return;
  }
  audio::AudioLaneOpen report_lane(keys.report, audio::kAudioLaneEpoch, audio::LANE_REPORT);
  RedundancyControl control;
  // The last loss figure given to the encoder, kept so that set_expected_loss is called only when
  // a report changes it.
  std::int32_t opus_loss_pct = control.loss_pct;
  audio::ToneState tone;
  audio::AudioFrame frame;
  std::uint64_t deadline = base::monotonic_us() + kFrameUs;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t send_errors = 0;
  // Fixed for the whole run. A session that began on the tone stays on it, and one that began on
  // system sound waits for a restart instead of falling back to the tone.
  const bool system = capture != nullptr;
  // A capture whose sound server goes away is started again, with a
  // back-off; meanwhile no sound is sent, which the viewer notices.
  ReopenBackoff reopen;

  while (!shared.stop.load(std::memory_order_acquire)) {
    if (system && capture && capture->failed()) {
      base::diag("system audio lost; capturing again once its sound server is back");
      capture.reset();
      reopen.failed(base::monotonic_us());
    }
    if (system && !capture) {
      const std::uint64_t now = base::monotonic_us();
      if (!reopen.due(now)) {
        // Sleeps at most 100 ms at a time, so a long back-off does not delay noticing the stop
        // flag.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::min<std::uint64_t>(reopen.next_us() - now, 100'000)));
        continue;
      }
      auto started = start_system();
      if (!started) {
        reopen.failed(now);
        continue;
      }
      capture = std::move(*started);
      reopen.opened();
      base::diag("system audio is back");
    }
    if (capture) {
      auto got = capture->frames().recv_for(kCaptureWait);
      // No frame within the wait ends this turn early; waiting reports stay queued until a turn
      // that has a frame.
      if (!got) continue;
      frame = std::move(*got);
    } else {
      const std::uint64_t now = base::monotonic_us();
      // The deadline moves on by exactly one frame rather than from the current time, so
      // oversleeping does not add up. After a stall, overdue frames go out without sleeping until
      // the tone has caught up. Each frame is stamped with the start of its 20 ms, not the end.
      if (deadline > now) std::this_thread::sleep_for(std::chrono::microseconds(deadline - now));
      audio::fill_test_tone(frame, tone, audio::kFrameSize, deadline - kFrameUs);
      deadline += kFrameUs;
    }

    bool encoded = false;
    // Looked up for each frame, so a recording can begin or end in mid-session. The shared pointer
    // keeps the hook alive until record_audio returns, and the tap has to be set before the encode
    // it should copy.
    std::shared_ptr<session::SessionHook> hook = session::session_hook();
    const bool recorded = hook && hook->is_recording(p.session_id);
    encoder->set_tap(recorded);
    auto datagram = audio::audio_encode_frame(*encoder, frame);
    if (!datagram) {
      base::diag("audio encode: " + datagram.error().message());
    } else {
      if (auto tap = encoder->take_tap_frame(); tap && hook)
        hook->record_audio(p.session_id, frame.pts_us, tap->samples_per_channel, tap->opus);
      auto send = [&](const base::Bytes& d) {
        // A failed send is counted and the loop goes on. Its bytes still count, so kbps describes
        // what was produced, parity included.
        if (!send_audio_datagram(link, d)) ++send_errors;
        bytes += d.size();
      };
      send(*datagram);
      if (auto parity = encoder->take_parity_datagram()) send(*parity);
      ++frames;
      encoded = true;
    }

    // The viewer's reports, without waiting.
    while (auto d = p.link->audio.try_pop()) {
      auto loss = open_audio_report(report_lane, *d);
      if (!loss) continue;
      auto setting = redundancy_for_loss(control, *loss);
      if (!setting) continue;
      if (setting->loss_pct != opus_loss_pct) {
        // If the encoder refuses the new figure, the whole report is dropped, so control keeps
        // describing the settings in force.
        if (!encoder->set_expected_loss(setting->loss_pct)) continue;
        opus_loss_pct = setting->loss_pct;
      }
      control.depth = setting->depth;
      control.loss_pct = setting->loss_pct;
      encoder->set_red_distance(std::max<std::uint32_t>(setting->depth, 1));
      ++control.reports;
    }

    // Without the encoded check, a failed encode while frames stands at a multiple of 50, zero
    // included, would publish the same status again.
    if (encoded && frames % kStatusEveryFrames == 0)
      p.status->set(host_audio_status(frames, bytes, control, send_errors, system));
  }
}

}  // namespace tr::media
