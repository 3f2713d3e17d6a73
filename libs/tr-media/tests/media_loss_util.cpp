/*
 * Runs a sender and a viewer against each other and measures what gets through. SyntheticEncoder's
 * thread pushes patterned frames into a channel, the sender thread drains it onto the host link,
 * and the viewer thread hands what arrives to CheckingSink, which rebuilds the pattern to verify
 * it. The two ends have separate SessionShared objects, so they meet only over the links.
 * run_media starts the threads, samples the rate, then stops the encoder before the other two and
 * reads the figures after the joins.
 */
#include "media_loss_util.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"
#include "tr/media/video_sender.hpp"
#include "tr/media/viewer_loop.hpp"
#include "tr/session/input.hpp"

namespace tr::media::test {
namespace {

constexpr std::uint8_t kMagic[4] = {'T', 'R', 'S', 'F'};
// One flag byte follows the four magic bytes, the index fills bytes 8 to 15 and the capture time
// bytes 16 to 23, so the body starts at kSyntheticHeaderSize, 24. Maker and checker share these
// offsets and must change together.
constexpr std::size_t kFlagsOffset = 4;
constexpr std::size_t kIndexOffset = 8;
constexpr std::size_t kCaptureOffset = 16;
// Roughly what a hardware encoder takes per frame; only stamps the frame.
constexpr std::uint64_t kEncodeTimeUs = 4'000;
// Never make a frame smaller than this, however low the bit rate.
constexpr std::size_t kMinFrameSize = 1'000;

// Advances the caller's state on each call, so equal seeds give equal streams; the checker depends
// on that to rebuild a body without keeping a copy.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The pattern after the header: a stream seeded by the index and the size,
// so a frame cut short or swapped with another does not pass.
void fill_pattern(std::uint64_t index, std::size_t size, std::uint8_t* out, std::size_t count) {
  std::uint64_t state = index * 0x100000001B3ull ^ size;
  // Each step makes one 8-byte word and the last may be cut: a count of 10 copies 8 bytes, then 2.
  // Storing as little-endian keeps the bytes the same on every host.
  for (std::size_t i = 0; i < count; i += 8) {
    std::uint8_t word[8];
    base::store_le<std::uint64_t>(word, splitmix(state));
    std::memcpy(out + i, word, std::min<std::size_t>(8, count - i));
  }
}

}  // namespace

base::Bytes make_synthetic_frame(const SyntheticFrameInfo& info, std::size_t size) {
  // At least 25 bytes, because the checker refuses a frame with no body. The raised size, not the
  // requested one, must seed the pattern, since the checker knows only the length it received.
  size = std::max(size, kSyntheticHeaderSize + 1);
  base::Bytes out(size);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  out[kFlagsOffset] = info.keyframe ? 1 : 0;
  base::store_le<std::uint64_t>(out.data() + kIndexOffset, info.index);
  base::store_le<std::uint64_t>(out.data() + kCaptureOffset, info.capture_us);
  fill_pattern(info.index, size, out.data() + kSyntheticHeaderSize, size - kSyntheticHeaderSize);
  return out;
}

std::optional<SyntheticFrameInfo> check_synthetic_frame(base::ByteView bytes) {
  // A frame is never all header: the producer always adds a body.
  if (bytes.size() <= kSyntheticHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  if (bytes[kFlagsOffset] > 1) return std::nullopt;
  SyntheticFrameInfo info;
  info.keyframe = bytes[kFlagsOffset] == 1;
  info.index = base::load_le<std::uint64_t>(bytes.data() + kIndexOffset);
  info.capture_us = base::load_le<std::uint64_t>(bytes.data() + kCaptureOffset);
  // The index comes from the frame itself, so a damaged index yields another pattern and fails
  // here. The length check above keeps this subtraction from wrapping.
  base::Bytes expected(bytes.size() - kSyntheticHeaderSize);
  fill_pattern(info.index, bytes.size(), expected.data(), expected.size());
  if (std::memcmp(expected.data(), bytes.data() + kSyntheticHeaderSize, expected.size()) != 0) return std::nullopt;
  return info;
}

FrameSizes frame_sizes_for(std::uint32_t target_bitrate, FrameSizes nominal, std::uint32_t fps,
                           std::uint32_t keyframe_interval_frames) {
  // A zero rate would divide by zero below, and a zero interval would wrap the unsigned count of
  // delta frames.
  if (fps == 0 || keyframe_interval_frames == 0) return nominal;
  // With the defaults, 120 frames at 60 per second last 2 s and need 300,000 + 119 * 30,000 =
  // 3,870,000 bytes. A target of 8,000,000 bit/s allows 2,000,000, a scale of about 0.517, so
  // deltas become 15,503 bytes and keyframes 155,038.
  const double interval_s = static_cast<double>(keyframe_interval_frames) / fps;
  const double nominal_bytes =
      static_cast<double>(nominal.keyframe) + static_cast<double>(nominal.delta) * (keyframe_interval_frames - 1);
  const double budget_bytes = static_cast<double>(target_bitrate) / 8.0 * interval_s;
  if (budget_bytes >= nominal_bytes) return nominal;
  const double scale = budget_bytes / nominal_bytes;
  // The floor applies to each size separately, so at very low targets the frames can add up to
  // more than the budget.
  return FrameSizes{std::max(kMinFrameSize, static_cast<std::size_t>(static_cast<double>(nominal.delta) * scale)),
                    std::max(kMinFrameSize, static_cast<std::size_t>(static_cast<double>(nominal.keyframe) * scale))};
}

SyntheticEncoder::SyntheticEncoder(HostFrameSender frames, std::shared_ptr<SessionShared> shared, Config config)
    : frames_(std::move(frames)), shared_(std::move(shared)), config_(config) {}

// The thread uses this object's members, and destroying a joinable std::thread ends the process,
// so the join has to come first.
SyntheticEncoder::~SyntheticEncoder() { stop(); }

base::Result<void, std::string> SyntheticEncoder::start() {
  auto t = base::spawn_named("tr-p2p-enc", [this] { run(); });
  if (!t) return base::Err{t.error()};
  thread_ = std::move(*t);
  return base::ok_result;
}

void SyntheticEncoder::stop() {
  // May be called again: run_media stops the encoder explicitly and the destructor repeats it,
  // when the thread is no longer joinable. The loop tests the flag once per frame, so the join can
  // wait out one sleep.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void SyntheticEncoder::run() {
  using Clock = std::chrono::steady_clock;
  // At 60 frames per second this is 16,666,666 ns. A rate of zero is paced as one frame per
  // second.
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(config_.fps, 1));
  auto next = Clock::now();
  std::uint64_t index = 0;
  std::uint32_t since_keyframe = 0;
  shared_->state.store(kPhaseAuthenticating, std::memory_order_release);
  while (!stop_.load()) {
    // Reading and clearing in one step means a request that arrives after this point stays set for
    // the next frame instead of being lost.
    const bool forced = shared_->force_keyframe.exchange(false, std::memory_order_acq_rel);
    const bool keyframe = forced || since_keyframe >= config_.keyframe_interval_frames;
    // The count includes the keyframe itself, so an interval of 120 gives one keyframe and 119
    // deltas, the same mix frame_sizes_for budgets for.
    since_keyframe = keyframe ? 1 : since_keyframe + 1;
    // The target is read afresh for each frame, so a rate change takes effect on the next one.
    const FrameSizes sizes = frame_sizes_for(shared_->target_bitrate.load(std::memory_order_acquire), config_.nominal,
                                             config_.fps, config_.keyframe_interval_frames);

    HostFrame frame;
    frame.capture_us = base::monotonic_us();
    frame.bytes = make_synthetic_frame({index, frame.capture_us, keyframe}, keyframe ? sizes.keyframe : sizes.delta);
    frame.encode_done_us = frame.capture_us + kEncodeTimeUs;
    frame.input_seq = shared_->last_input_seq.load(std::memory_order_acquire);
    frame.keyframe = keyframe;
    if (keyframe) {
      keyframes_.fetch_add(1);
      shared_->keyframes_encoded.fetch_add(1, std::memory_order_acq_rel);
    }
    // Refused frames use up an index too, so they show as gaps in missing_ranges.
    ++index;
    if (frames_.try_push(std::move(frame)) == link::PushResult::Accepted) {
      offered_.fetch_add(1);
    } else {
      refused_.fetch_add(1);
      // The sender never saw it: like the real loop, start again from a keyframe.
      shared_->force_keyframe.store(true, std::memory_order_release);
    }

    // Sleeping until a fixed deadline, rather than for a fixed time, keeps the cost of making a
    // frame out of the period.
    next += period;
    const auto now = Clock::now();
    // A loaded machine may fall behind; keep the rate rather than catch up in a burst.
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

void CheckingSink::take(const ReceivedFrame& frame) {
  // The pattern is rebuilt before the lock is taken, so readers of the counters don't wait for it.
  const auto info = check_synthetic_frame(frame.bytes);
  std::lock_guard lock(mutex_);
  // A frame can be intact and still count as corrupt when the keyframe flag it was delivered with
  // disagrees with its own header.
  if (!info || info->keyframe != frame.keyframe) {
    ++corrupt_;
    return;
  }
  // Compares with the last frame recorded, not the highest: 5, 7, 6, 7 counts one misordered
  // frame, the 6. An equal index counts as well, which catches repeats. The frame is recorded
  // either way.
  if (!delivered_.empty() && info->index <= delivered_.back().index) ++misordered_;
  // The delay spans two clock readings, so an arrival stamped before the capture is held at zero
  // rather than wrapping to a huge value.
  delivered_.push_back(
      {info->index, frame.frame_number, base::saturating_sub(frame.arrival_time_us, info->capture_us)});
}

std::vector<CheckingSink::Delivered> CheckingSink::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::uint64_t CheckingSink::corrupt() const {
  std::lock_guard lock(mutex_);
  return corrupt_;
}

std::uint64_t CheckingSink::misordered() const {
  std::lock_guard lock(mutex_);
  return misordered_;
}

std::uint64_t MediaRunResult::frames_on_time(std::uint64_t limit_us) const {
  return static_cast<std::uint64_t>(
      std::count_if(delivered.begin(), delivered.end(), [&](const auto& d) { return d.delay_us <= limit_us; }));
}

std::uint64_t MediaRunResult::median_delay_us() const {
  if (delivered.empty()) return 0;
  std::vector<std::uint64_t> delays;
  for (const auto& d : delivered) delays.push_back(d.delay_us);
  // A partial sort is enough to put the middle element in place. For an even count it is the upper
  // of the two: of four delays, the third smallest.
  std::nth_element(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(delays.size() / 2), delays.end());
  return delays[delays.size() / 2];
}

// Walks the frames with the next index it expects. Deliveries 0, 1, 2, 5, 7 give "3-4 6". Frames
// missing after the last delivery aren't listed, as nothing later reveals them.
std::string MediaRunResult::missing_ranges() const {
  constexpr std::size_t kMaxRanges = 8;
  std::string out;
  std::size_t ranges = 0;
  std::uint64_t expected = 0;
  for (const auto& d : delivered) {
    if (d.index > expected) {
      // Eight ranges are written; a ninth gap adds the dots and ends the walk, which bounds the
      // line after a bad run.
      if (ranges++ == kMaxRanges) {
        out += " ...";
        break;
      }
      if (!out.empty()) out += ' ';
      out += std::to_string(expected);
      if (d.index - 1 > expected) out += "-" + std::to_string(d.index - 1);
    }
    // Taking the larger value keeps a late or repeated frame from moving the expectation back and
    // reporting later frames as missing.
    expected = std::max(expected, d.index + 1);
  }
  return out.empty() ? "none" : out;
}

std::string MediaRunResult::summary(std::uint64_t on_time_limit_us) const {
  char line[512];
  // Measured against the frames the sender cut up, so those refused at the channel don't count.
  // The test keeps the unsigned difference from wrapping.
  const std::uint64_t lost = frames_sent > frames_delivered() ? frames_sent - frames_delivered() : 0;
  std::snprintf(
      line, sizeof line,
      "offered=%llu sent=%llu delivered=%llu on_time(<=%llums)=%llu fec_repaired=%llu "
      "rtx_repaired_fragments=%llu lost=%llu given_up=%llu skipped=%llu corrupt=%llu "
      "median_delay=%.1fms rtx_sent=%llu repair_sent=%llu kfr=%llu sender_dropped=%llu",
      static_cast<unsigned long long>(frames_offered), static_cast<unsigned long long>(frames_sent),
      static_cast<unsigned long long>(frames_delivered()), static_cast<unsigned long long>(on_time_limit_us / 1000),
      static_cast<unsigned long long>(frames_on_time(on_time_limit_us)),
      static_cast<unsigned long long>(fec_repaired()), static_cast<unsigned long long>(retransmissions_received()),
      static_cast<unsigned long long>(lost), static_cast<unsigned long long>(given_up()),
      static_cast<unsigned long long>(skipped()), static_cast<unsigned long long>(corrupt),
      static_cast<double>(median_delay_us()) / 1000.0, static_cast<unsigned long long>(retransmissions_sent),
      static_cast<unsigned long long>(repair_packets_sent), static_cast<unsigned long long>(keyframe_requests_seen),
      static_cast<unsigned long long>(frames_dropped_by_sender));
  return std::string(line) + " missing=" + missing_ranges();
}

base::Result<MediaRunResult, std::string> run_media(link::LinkHandle host, link::LinkHandle viewer,
                                                    const MediaRunConfig& config) {
  auto host_shared = make_session_shared(config.quality_index);
  auto viewer_shared = make_session_shared(config.quality_index);
  auto sink = std::make_shared<CheckingSink>();
  viewer_shared->video_sink.set(sink);

  auto [frame_tx, frame_rx] = make_host_frame_channel();
  SyntheticEncoder encoder(std::move(frame_tx), host_shared, config.encoder);
  MediaRunResult result;

  // Filled by the sender's thread just before it ends; read after the join.
  SenderCounters sender_counters;
  auto sender_thread =
      base::spawn_named("tr-p2p-host", [&, rx = std::move(frame_rx), link = host, shared = host_shared]() mutable {
        base::raise_thread_priority();
        VideoSender sender(std::move(rx), shared, std::move(link), std::make_shared<session::LogOnlyInputSink>());
        while (sender.pass()) {}
        sender_counters = sender.counters();
      });
  if (!sender_thread) return base::Err{sender_thread.error()};
  auto viewer_thread =
      base::spawn_named("tr-p2p-view", [link = viewer, shared = viewer_shared] { viewer_receive_loop(shared, link); });
  // The sender is already running here and has to be stopped and joined before the return, or its
  // thread object would be destroyed while joinable. The encoder's failure below needs the same
  // for both threads.
  if (!viewer_thread) {
    host_shared->stop.store(true);
    sender_thread->join();
    return base::Err{viewer_thread.error()};
  }
  if (auto started = encoder.start(); !started) {
    host_shared->stop.store(true);
    viewer_shared->stop.store(true);
    sender_thread->join();
    viewer_thread->join();
    return base::Err{started.error()};
  }

  const auto sample = std::chrono::milliseconds(std::max<std::uint64_t>(config.rate_sample_ms, 1));
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + std::chrono::milliseconds(config.duration_ms);
  bool midway_done = !config.midway;
  // Runs for the whole configured time even if a side has ended its session, so the number of
  // samples doesn't show an early end.
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(sample);
    // The callback runs on this thread between samples, so a slow one delays the next sample. It
    // fires at the first wake-up at or after its time, and not at all if that time lies beyond the
    // run.
    if (!midway_done && std::chrono::steady_clock::now() >= started + std::chrono::milliseconds(config.midway_ms)) {
      config.midway();
      midway_done = true;
    }
    // Both vectors grow together, so equal positions belong to the same moment.
    result.published_rates.push_back(host_shared->target_bitrate.load(std::memory_order_acquire));
    result.host_bytes_sent.push_back(host->stats->bytes_sent.load(std::memory_order_relaxed));
  }
  // Only the source stops here; sender and viewer keep running through the drain so that late
  // repairs still count.
  encoder.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(config.drain_ms));

  // Whatever ended the session during the run; once one side stops, the
  // other hears of it and ends too.
  result.host_end_reason = host_shared->end_reason();
  result.viewer_end_reason = viewer_shared->end_reason();
  host_shared->stop.store(true, std::memory_order_release);
  viewer_shared->stop.store(true, std::memory_order_release);
  sender_thread->join();
  viewer_thread->join();
  viewer_shared->video_sink.set(nullptr);

  // Counts the frames the channel accepted, not those it refused. The encoder's thread has been
  // joined, so the figure is final.
  result.frames_offered = encoder.offered();
  result.frames_sent = sender_counters.frames;
  result.frames_dropped_by_sender = sender_counters.frames_dropped;
  result.retransmissions_sent = sender_counters.retransmissions;
  result.repair_packets_sent = sender_counters.repair_packets;
  result.keyframe_requests_seen = sender_counters.keyframe_requests;
  result.receiver = viewer_shared->receiver_stats.get();
  result.delivered = sink->delivered();
  result.corrupt = sink->corrupt();
  result.misordered = sink->misordered();
  return result;
}

}  // namespace tr::media::test
