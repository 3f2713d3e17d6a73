/*
 * Plays the host's sound on the viewer from one thread that works in fixed ticks. Until a tick is
 * due it collects audio datagrams into the jitter buffer; then it pulls decoded samples, pushes
 * them to the speaker's queue, hands packets to the recording sink, reports loss to the host at
 * intervals and publishes statistics. Host timestamps are turned into viewer time through the
 * link's clock offset before they are compared or recorded. The start function builds all the
 * thread's state in one shared object and returns a worker that shares the stop flag, statistics
 * and sink with it. The flag must be raised before the join, because the loop ends only when it
 * reads it.
 */
#include "tr/media/viewer_audio_thread.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "tr/audio/packet.hpp"
#include "tr/audio/tone.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"
#include "tr/media/host_audio.hpp"
#include "tr/media/reopen_backoff.hpp"
#include "tr/session/session_hook.hpp"

namespace tr::media {

audio::JitterParams viewer_jitter_params() {
  audio::JitterParams p;
  p.frame_us = 20000;
  p.margin_us = 2000;
  // Times are in microseconds, so this cap equals ten frames of 20000, and the starting delay
  // below is one frame.
  p.max_delay_us = 200000;
  p.initial_delay_us = 20000;
  p.low_quantile = 0.03;
  p.window = 100;
  p.loss_high = 0.02;
  p.loss_low = 0.004;
  p.adapt_every = 5;
  p.repair_headroom = true;
  return p;
}

namespace {

class SessionHookTap final : public RecordingTap {
 public:
  explicit SessionHookTap(std::string session_id) : session_id_(std::move(session_id)) {}
  // The hook is fetched anew on each call, so one that appears or goes away during the session
  // counts from the next call. With no hook the answer is false, not an empty optional.
  std::optional<bool> recording_active() override {
    auto hook = session::session_hook();
    return hook && hook->is_recording(session_id_);
  }
  void record_audio_packet(std::uint64_t time_us, std::uint32_t samples, base::ByteView bytes) override {
    if (auto hook = session::session_hook()) hook->record_audio(session_id_, time_us, samples, bytes);
  }

 private:
  const std::string session_id_;
};

}  // namespace

std::shared_ptr<RecordingTap> session_recording_tap(std::string session_id) {
  return std::make_shared<SessionHookTap>(std::move(session_id));
}

// Takes its samples by value because it sorts them. The index is rounded to the nearest sample,
// without interpolation: for 1000, 2000, 3000, 4000 and 5000 µs the last index is 4, so the median
// is index 2 (3.0 ms) and the 95th percentile is 3.8, rounded to index 4 (5.0 ms).
std::pair<std::optional<double>, std::optional<double>> latency_percentiles(std::vector<std::uint64_t> s) {
  if (s.empty()) return {std::nullopt, std::nullopt};
  std::sort(s.begin(), s.end());
  const double last = static_cast<double>(s.size() - 1);
  const auto at = [&](double q) {
    return static_cast<double>(s[static_cast<std::size_t>(std::llround(last * q))]) / 1000.0;
  };
  return {at(0.5), at(0.95)};
}

// The size test must come first, as it keeps the two byte reads in bounds. This looks only at the
// magic and the lane; the loop counts what is turned away here as refused.
bool accept_audio_datagram(base::ByteView d) {
  return d.size() >= 3 && d[0] == audio::kSealedAudioMagic && (d[1] == audio::LANE_AUDIO || d[1] == audio::LANE_PARITY);
}

// Restores the upper bits of a 32-bit microsecond stamp by choosing the value closest to near,
// which works within about 35 minutes either way. With near = 0x100000010 and t = 0xFFFFFFF0 the
// signed difference is -32, giving 0xFFFFFFF0, just before the wrap.
std::uint64_t widen_time32(std::uint32_t t, std::uint64_t near) {
  const auto delta = static_cast<std::int32_t>(t - static_cast<std::uint32_t>(near));
  // Stepping back past zero would wrap the unsigned sum, so the stamp is returned as it came.
  if (delta < 0 && static_cast<std::uint64_t>(-static_cast<std::int64_t>(delta)) > near) return t;
  return near + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
}

// May follow an explicit stop: after the first join the thread is no longer joinable, and a worker
// whose flag and thread were moved out has nothing left to stop.
ViewerAudioWorker::~ViewerAudioWorker() { stop(); }

void ViewerAudioWorker::stop() {
  if (stop_flag) stop_flag->store(true, std::memory_order_release);
  if (thread.joinable()) thread.join();
}

namespace {

// Everything the audio thread works with. The stop flag, statistics and sink are shared with the
// worker the caller holds. start_viewer_audio fills the fields by position, so a field added or
// moved here has to be matched there.
struct AudioPlayer {
  audio::AudioReceiver receiver;
  audio::AudioLaneSeal report_seal;
  std::vector<std::uint64_t> latency_samples_us;
  std::vector<float> decoded;
  std::uint64_t next_report_at = 0;
  std::uint32_t report_index = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  link::LinkHandle link;
  std::shared_ptr<Locked<ViewerAudioStats>> stats;
  std::shared_ptr<LockedSink> sink;
  std::shared_ptr<audio::AudioDeviceLayer> speaker;
  std::shared_ptr<audio::PlaybackGain> gain;
  std::function<void(audio::HostSound)> report_sound;
  std::function<std::uint64_t()> now;
};

// A total of zero gives 0 percent, which covers ticks before any frame has been counted.
double share(std::uint64_t part, std::uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(total);
}

// The speaker's queue is fed a frame per tick and drained at the same pace,
// so whatever it gained (the output starting late, a frame the jitter buffer
// inserted to grow its delay, a late tick) it would keep as delay for good.
// A queue that still holds more than a frame and a half before the push,
// tick after tick, is cut back to one frame; a single late read is left be.
void keep_playout_short(audio::PlayoutQueue& queue, std::uint32_t& over_ticks) {
  // Counts interleaved samples, two channels for each sample time, as the queue does.
  constexpr std::size_t kFrameSamples = 2 * audio::kFrameSize;
  constexpr std::size_t kTooDeep = kFrameSamples + kFrameSamples / 2;
  constexpr std::uint32_t kTicksBeforeCut = 5;
  if (queue.size() <= kTooDeep) {
    // One reading at or under the limit clears the count, so the ticks that lead to a cut must be
    // consecutive.
    over_ticks = 0;
    return;
  }
  // Four deep readings in a row only count; the fifth trims the queue and starts the count again.
  if (++over_ticks < kTicksBeforeCut) return;
  audio::playout_trim(queue, kFrameSamples);
  over_ticks = 0;
}

// The speaker's output, or why there is none (said once per loss).
std::optional<audio::AudioOutput> open_speaker(audio::AudioDeviceLayer& speaker, bool say) {
  auto opened = audio::audio_output_open(speaker);
  if (!opened) {
    if (say) base::diag("speaker unavailable (" + opened.error().message() + ")");
    return std::nullopt;
  }
  // Nothing here resamples, so an output at another rate would play at the wrong speed. It is
  // treated as a missing speaker, and the caller tries again after its back-off.
  if (opened->sample_rate != audio::kSampleRate) {
    if (say)
      base::diag("speaker unavailable (the output runs at " + std::to_string(opened->sample_rate) +
                 " Hz and this build plays 48000 Hz only)");
    return std::nullopt;
  }
  return std::move(*opened);
}

void viewer_audio_loop(AudioPlayer& p) {
  base::raise_thread_priority();
  // A speaker whose sound server goes away (or is not there yet) is opened
  // again, with a back-off, until the session ends.
  std::optional<audio::AudioOutput> output;
  ReopenBackoff reopen;
  bool said = false;
  const auto try_speaker = [&](std::uint64_t now) {
    // Does nothing without a device layer, with an output already open, or before the back-off is
    // due, so the loop can call it on every tick.
    if (!p.speaker || output || !reopen.due(now)) return;
    output = open_speaker(*p.speaker, !said);
    // Set after any attempt, so later failures stay quiet until a success clears it.
    said = true;
    if (output) {
      reopen.opened();
      said = false;
    } else {
      reopen.failed(now);
    }
  };
  try_speaker(p.now());
  if (p.stop->load(std::memory_order_acquire)) return;
  // Whether the host's sound is heard, as last told.
  std::optional<audio::HostSound> told;
  // Stands in for the last datagram's time until one arrives, so the host is not reported as
  // silent right at the start.
  const std::uint64_t started = p.now();
  std::uint64_t last_sound = 0;  // when the host's last datagram came

  link::MediaLink& link = *p.link;
  std::uint64_t refused = 0;
  std::uint64_t played_frames = 0;
  std::vector<float> scaled;
  std::uint32_t playout_over = 0;
  // Each tick is a deadline advanced by a fixed step, not a sleep from the current time, so a late
  // wake-up doesn't shift the ticks after it.
  std::uint64_t tick = p.now() + kAudioTickUs;
  for (;;) {
    for (std::uint64_t now = p.now(); now < tick; now = p.now()) {
      const std::uint64_t wait = std::min(tick - now, kAudioMaxWaitUs);
      auto d = link.audio.pop_wait(std::chrono::microseconds(wait));
      if (!d) continue;
      if (accept_audio_datagram(*d)) {
        last_sound = p.now();
        audio::jitter_push(p.receiver, *d, last_sound);
      } else {
        ++refused;
      }
    }

    const std::int64_t offset = link.stats->clock_offset_us.load(std::memory_order_relaxed);
    const bool offset_valid = link.stats->clock_offset_valid.load(std::memory_order_acquire);
    // The offset is host time minus viewer time. With an offset of 5000, a tick at 100000 is
    // 105000 on the host, and a host stamp of 104000 maps back to 99000. The tick's host time is
    // also the reference for widening 32-bit stamps.
    const std::uint64_t host_now = static_cast<std::uint64_t>(static_cast<std::int64_t>(tick) + offset);
    auto to_viewer_clock = [&](std::uint32_t host_time32) {
      const std::uint64_t widened = widen_time32(host_time32, host_now);
      const std::int64_t t = static_cast<std::int64_t>(widened) - offset;
      return t < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(t);
    };

    audio::jitter_pull(p.receiver, tick, p.decoded);
    const auto& played = p.receiver.played_indices();

    if (!played.empty() && offset_valid && p.receiver.anchor()) {
      const audio::ReceiverAnchor& anchor = *p.receiver.anchor();
      const std::uint32_t last = played.back();
      // Capture time of the last frame played: the anchor's stamp plus the frames since it. With
      // the anchor at index 10, the last frame at 13 and frames of 20000 µs, that is 60000 µs
      // after the anchor.
      const std::uint64_t captured_host =
          anchor.timestamp_us + static_cast<std::uint64_t>(static_cast<std::int64_t>(last - anchor.index) *
                                                           static_cast<std::int64_t>(p.receiver.frame_us()));
      const std::uint64_t captured = to_viewer_clock(static_cast<std::uint32_t>(captured_host));
      for (std::size_t m : audio::find_tone_markers(p.decoded)) {
        // Converts a marker's position to time within the tick: position 480 at 48000 Hz is 10000
        // µs. A marker that would land before its capture time is skipped, as the unsigned
        // difference would wrap.
        const std::uint64_t at = tick + m * 1'000'000 / audio::kSampleRate;
        if (at >= captured) p.latency_samples_us.push_back(at - captured);
      }
    }

    p.receiver.tap_enabled = p.sink->recording_active().value_or(false);
    // Without a valid offset the host's stamps cannot be placed on the viewer's clock, so nothing
    // is recorded. The sink gets the Opus packets, not the decoded samples, so the playback gain
    // does not alter a recording.
    if (offset_valid)
      for (const auto& f : p.receiver.tap_frames())
        p.sink->record_audio_packet(to_viewer_clock(f.timestamp), f.samples_per_channel, f.opus);

    if (output && !p.decoded.empty()) {
      // Runs before the push, so the depth it measures leaves out the frame about to be added.
      keep_playout_short(*output->queue, playout_over);
      const float gain = p.gain ? p.gain->load(std::memory_order_relaxed) : 1.0f;
      if (gain == 1.0f) {
        audio::playout_push(*output->queue, p.decoded);
      } else {
        // Scales into a separate buffer that is reused from tick to tick, leaving the decoded
        // samples as they were.
        scaled.resize(p.decoded.size());
        std::transform(p.decoded.begin(), p.decoded.end(), scaled.begin(), [gain](float x) { return x * gain; });
        audio::playout_push(*output->queue, scaled);
      }
      ++played_frames;
    }

    if (output && output->stream->failed()) {
      base::diag("speaker lost; opening it again once its sound server is back");
      output.reset();
      // The loss has just been announced, so failed attempts to reopen stay quiet. Counting it as
      // a failure also lets the back-off set the time of the next attempt.
      said = true;
      reopen.failed(tick);
    }
    try_speaker(tick);
    // A missing output takes precedence over a silent host, since nothing could be heard either
    // way.
    const audio::HostSound sound = !output ? audio::HostSound::NoOutput
                                   : std::max(last_sound, started) + kNoHostSoundUs < tick
                                       ? audio::HostSound::NoHostSound
                                       : audio::HostSound::Playing;
    // Nothing has been told before the first tick, so that one reports; afterwards only a change
    // does.
    if (p.report_sound && told != sound) p.report_sound(sound);
    told = sound;

    if (tick >= p.next_report_at) {
      p.next_report_at = tick + kAudioReportEveryUs;
      const audio::ReceiverReport report{static_cast<float>(p.receiver.loss_avg()),
                                         static_cast<float>(p.receiver.mean_loss_run())};
      // The index advances even if encoding or sealing then fails. A report that is not sent is
      // not retried; the next one carries newer averages.
      auto encoded = audio::audio_packet_encode(audio::build_report_packet(p.report_index++, tick, report));
      if (encoded) {
        if (auto sealed = audio::audio_seal(p.report_seal, *encoded)) (void)send_audio_datagram(link, *sealed);
      }
    }

    const audio::ReceiverCounters& c = p.receiver.counters();
    ViewerAudioStats s;
    std::tie(s.latency_p50_ms, s.latency_p95_ms) = latency_percentiles(p.latency_samples_us);
    s.latency_samples = p.latency_samples_us.size();
    // Both percentages share this total: 90 frames in order, 6 repaired and 4 concealed make 100,
    // so 6 percent repaired and 4 percent concealed.
    s.total_frames = c.in_order + c.red_repaired + c.parity_repaired + c.fec_repaired + c.concealed;
    s.concealed_pct = share(c.concealed, s.total_frames);
    s.repaired_pct = share(c.red_repaired + c.parity_repaired + c.fec_repaired, s.total_frames);
    s.received = c.received;
    s.bad_datagrams = c.bad_datagrams;
    s.concealment_runs = c.concealment_runs;
    s.max_concealment_run = static_cast<std::uint32_t>(std::max<std::uint64_t>(c.max_concealment_run, 1));
    s.refused = refused;
    s.played_frames = played_frames;
    p.stats->set(s);

    // Read once per tick, after the statistics are set, so the last tick's figures are published
    // before the thread ends.
    if (p.stop->load(std::memory_order_acquire)) return;
    tick += kAudioTickUs;
  }
}

bool has_audio_keys(const transport::TrafficKeys& keys) {
  const auto zero = [](const transport::SymmetricKey& k) {
    return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
  };
  return !(zero(keys.host_to_controller) && zero(keys.controller_to_host));
}

}  // namespace

base::Result<ViewerAudioWorker, std::string> start_viewer_audio(ViewerAudioStart start) {
  // The null test comes first because the key check reads through the link.
  if (!start.link || !has_audio_keys(start.link->keys)) return base::Err{std::string("the link has no audio keys")};
  const audio::AudioLaneKeys keys = audio::audio_lane_keys(start.link->keys);
  auto receiver = audio::audio_receiver_new(20, keys.audio, viewer_jitter_params());
  if (!receiver) return base::Err{receiver.error().message()};

  ViewerAudioWorker worker;
  worker.stop_flag = std::make_shared<std::atomic<bool>>(false);
  worker.stats = std::make_shared<Locked<ViewerAudioStats>>();
  // The sink is always set, so the loop uses it without a null check. A tap given by the caller
  // goes in before the thread starts and is there from the first tick.
  worker.sink = start.sink ? std::move(start.sink) : std::make_shared<LockedSink>();
  if (start.tap) worker.sink->swap(std::move(start.tap));
  auto player = std::make_shared<AudioPlayer>(AudioPlayer{
      std::move(*receiver),
      audio::AudioLaneSeal(keys.report, audio::kAudioLaneEpoch, audio::LANE_REPORT),
      {},
      {},
      0,
      start.report_index,
      worker.stop_flag,
      std::move(start.link),
      worker.stats,
      worker.sink,
      std::move(start.speaker),
      std::move(start.gain),
      std::move(start.report_sound),
      start.now ? std::move(start.now) : std::function<std::uint64_t()>([] { return base::monotonic_us(); })});
  // The lambda holds its own reference to the player, so the state lives as long as the thread
  // needs it, wherever the worker is moved.
  auto thread = base::spawn_named(std::string(kViewerAudioThreadName), [player] { viewer_audio_loop(*player); });
  if (!thread) return base::Err{thread.error()};
  worker.thread = std::move(*thread);
  return worker;
}

base::Result<AudioWorker, std::string> ThreadViewerAudioStarter::start_viewer_audio(const std::string& session_id,
                                                                                    link::LinkHandle link,
                                                                                    std::shared_ptr<LockedSink> sink) {
  ViewerAudioStart start;
  start.link = std::move(link);
  start.sink = std::move(sink);
  start.speaker = speaker_;
  // The gain and sound callbacks are optional: without a gain the loop plays at 1.0, and without a
  // sound callback it tells no one.
  if (gain_for_) start.gain = gain_for_(session_id);
  if (sound_for_) start.report_sound = sound_for_(session_id);
  // The full qualification is needed: inside this class the plain name finds the member function
  // and hides the free one.
  auto worker = ::tr::media::start_viewer_audio(std::move(start));
  if (!worker) return base::Err{worker.error()};
  // The session's slot stops and joins the thread from now on: the flag
  // leaves the local worker with the thread, or its destructor would raise it.
  AudioWorker out;
  out.stop = std::move(worker->stop_flag);
  out.stats = worker->stats;
  out.sink = worker->sink;
  out.thread = std::move(worker->thread);
  return out;
}

}  // namespace tr::media
