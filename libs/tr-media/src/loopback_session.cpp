/*
 * Runs a complete video session inside one process over loopback UDP. The host thread captures,
 * encodes, fragments and sends; the view thread puts packets back into frames and hands them to
 * the sink; the stats thread reports state and figures every 250 ms. They meet only in
 * LoopbackShared, through which the viewer side also asks the host for keyframes and a slower
 * picture rate. The state goes from Authenticating to Live with the first delivered frame, and to
 * Ended when the host loop fails. start_loopback_session opens the sockets before any thread
 * starts, and stop_loopback_session must be called to join them.
 */
#include "tr/media/loopback_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "tr/base/clock.hpp"
#include "tr/base/random.hpp"
#include "tr/base/text.hpp"
#include "tr/base/thread.hpp"
#include "tr/media/changed_tiles.hpp"
#include "tr/video/picture_report.hpp"

namespace tr::media {
namespace {

// Also the longest a still screen keeps the host loop from seeing the stop flag or a new bitrate.
constexpr std::chrono::microseconds kCaptureWait{100'000};
constexpr long kViewReceiveTimeoutUs = 50'000;
constexpr long kProbeTimeoutUs = 100'000;
constexpr std::uint64_t kStatsPeriodUs = 250'000;
constexpr auto kStatsSleepStep = std::chrono::milliseconds(10);
// Larger than any UDP payload, so recv never cuts a datagram short.
constexpr std::size_t kMaxDatagram = 65'536;
constexpr std::size_t kProbeSize = 8;
// Twice the probe's size, so an overlong datagram shows up as a wrong length instead of being cut
// to a matching one.
constexpr std::size_t kProbeBuffer = 16;

void end_with(LoopbackShared& shared, std::string_view pattern, std::string_view detail) {
  loopback_session_end(shared, base::fill(pattern, detail));
}

// Splits the time because tv_usec must stay below one million: 50,000 becomes 0 s and 50,000 us.
// Don't pass 0, which the socket option takes as no timeout at all.
bool set_receive_timeout(int fd, long us) {
  timeval tv{};
  tv.tv_sec = us / 1'000'000;
  tv.tv_usec = us % 1'000'000;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// For UDP this sends nothing. It fixes the peer, after which the kernel delivers only datagrams
// from that address.
bool connect_to(int fd, const link::SocketAddr& to) {
  sockaddr_storage storage{};
  const socklen_t len = to.to_sockaddr(storage);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), len) == 0;
}

// The earlier of the picture's presentation and capture times; a presentation
// time below zero carries no time.
std::uint64_t capture_time_us(const capture::CapturedFrame& frame) {
  if (frame.pts_us < 0) return frame.captured_us;
  return std::min(static_cast<std::uint64_t>(frame.pts_us), frame.captured_us);
}

// Sends one datagram; a full send buffer is waited out by yielding, so the
// frame is not cut short, until the session stops.
void send_datagram(const LoopbackShared& shared, int fd, const link::SocketAddr& to, base::ByteView datagram) {
  while (true) {
    auto sent = link::send_to(fd, to, datagram);
    if (sent) return;
    if ((sent.error() == ENOBUFS || sent.error() == EINTR) && !shared.stop.load(std::memory_order_acquire)) {
      std::this_thread::yield();
      continue;
    }
    // Any other error gives up this datagram; the receiver learns of it from the gap in sequence
    // numbers.
    return;
  }
}

void drain(int fd) {
  std::uint8_t buf[kProbeBuffer];
  // Empty datagrams return 0 and are discarded too; the loop ends when nothing is waiting. The
  // small buffer is enough, as the rest of a longer datagram is thrown away.
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {}
}

std::string lower_hex(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Puts the lowest digit in first and each later one before it, so 0x2F becomes f and then 2f.
  // The do-while makes zero come out as one digit, not as an empty string.
  do {
    out.insert(out.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return out;
}

}  // namespace

std::optional<std::string> LoopbackShared::copy_end_reason() {
  std::lock_guard lock(end_reason_mutex);
  return end_reason;
}

LoopbackDelivery LoopbackShared::take_delivery() {
  std::lock_guard lock(delivery_mutex);
  // Swapping in an empty record under the lock means that every frame is counted in exactly one
  // stats period.
  return std::exchange(delivery, LoopbackDelivery{});
}

std::shared_ptr<LoopbackShared> loopback_shared_new(std::uint32_t target_bitrate) {
  auto shared = std::make_shared<LoopbackShared>();
  shared->target_bitrate.store(target_bitrate, std::memory_order_relaxed);
  return shared;
}

// The reason is written before the state is released as Ended, so a thread that reads the state
// first and then the reason finds it filled in. A later call replaces the reason.
void loopback_session_end(LoopbackShared& shared, std::string reason) {
  {
    std::lock_guard lock(shared.end_reason_mutex);
    shared.end_reason = std::move(reason);
  }
  shared.state.store(static_cast<std::uint8_t>(session::SessionPhase::Ended), std::memory_order_release);
}

CaptureOpener default_capture_opener(capture::CaptureKind kind) {
  // Nothing is opened yet. The host loop calls this on its own thread, so a failure there ends the
  // session with a reason rather than failing the start.
  return [kind] { return capture::open_capture_source(kind); };
}

EncoderMaker default_encoder_maker() {
  return [](std::uint32_t bitrate) { return video::create_video_encoder(bitrate, false); };
}

// Before the loop a failure returns directly; inside it a failure breaks out, so that the encoder
// is released and the source stopped at the bottom.
void loopback_host_loop(LoopbackHostParams p) {
  base::raise_thread_priority();
  LoopbackShared& shared = *p.shared;
  shared.state.store(static_cast<std::uint8_t>(session::SessionPhase::Authenticating), std::memory_order_release);

  auto opened = p.open_source();
  if (!opened) return end_with(shared, "Capture failed to start: {}", opened.error());
  std::unique_ptr<capture::CaptureSource> source = std::move(*opened);
  if (auto started = source->start(); !started)
    return end_with(shared, "Capture failed to start: {}", started.error().message());

  std::uint32_t encoder_rate = shared.target_bitrate.load(std::memory_order_acquire);
  auto made = p.make_encoder(encoder_rate);
  if (!made) {
    // The source is already running by now and has to be stopped before leaving.
    source->stop();
    return end_with(shared, "Video encoder failed to start: {}", made.error());
  }
  std::unique_ptr<video::VideoEncoder> encoder = std::move(*made);

  std::uint32_t frame_id = 0;
  std::uint32_t sequence = 0;
  ChangedTiles tiles;
  std::optional<std::uint64_t> last_encoded_us;
  while (!shared.stop.load(std::memory_order_acquire)) {
    const std::uint32_t target = shared.target_bitrate.load(std::memory_order_acquire);
    if (target != encoder_rate) {
      // The old encoder goes first: two of them at once would double the memory.
      encoder.reset();
      auto remade = p.make_encoder(target);
      if (!remade) {
        end_with(shared, "Video encoder failed to restart: {}", remade.error());
        break;
      }
      encoder = std::move(*remade);
      encoder_rate = target;
      // The new encoder begins a fresh stream, which the viewer can only take up from a keyframe.
      shared.force_keyframe.store(true, std::memory_order_release);
    }

    auto next = source->next_frame(kCaptureWait);
    if (!next) {
      end_with(shared, "Capture stopped: {}", next.error().message());
      break;
    }
    // No picture within the wait is normal; going round again rechecks the stop flag and the
    // bitrate.
    if (!next->has_value()) continue;
    const capture::CapturedFrame& picture = **next;
    // Comes before the rate check, so that changes in skipped pictures still count towards the
    // reported share.
    tiles.take(picture);
    // A window slower than the stream gets fewer pictures rather than a
    // backlog it would have to drop; a keyframe asked for goes at once.
    const std::uint64_t captured = capture_time_us(picture);
    // With an interval of 33,333 and the last picture at 1,000,000, one at 1,020,000 is skipped
    // and one at 1,040,000 is encoded. The min turns a time that runs backwards into a difference
    // of 0 instead of a huge wrapped number. The first picture has nothing to compare with and
    // passes.
    if (last_encoded_us && !shared.force_keyframe.load(std::memory_order_acquire) &&
        captured - std::min(captured, *last_encoded_us) < shared.frame_interval_us.load(std::memory_order_relaxed))
      continue;

    // Reading and clearing in one step keeps a request that arrives during the encode for the next
    // picture.
    const bool force = shared.force_keyframe.exchange(false, std::memory_order_acq_rel);
    auto encoded = encoder->encode(picture, force);
    if (!encoded) {
      end_with(shared, "Encode failed: {}", encoded.error().message());
      break;
    }
    if (!encoded->has_value()) continue;
    last_encoded_us = captured;
    video::EncodedFrame& frame = **encoded;
    // As a remote host tells its viewer (capture_encode.cpp).
    video::PictureReport report;
    report.changed_share = tiles.take_share();
    report.refresh_hz = source->refresh_hz();
    video::report_picture_size(report, encoder->info().config);
    // The report becomes part of the frame data, so it has to be added before the frame is cut
    // into fragments.
    video::add_picture_report(frame.data, frame.codec, report);

    proto::FrameMeta meta;
    meta.capture_us = captured;
    meta.encode_done_us = frame.done_us;
    // Ids must run without holes, since the receiver treats a missing one as a lost frame. A frame
    // that then fails to fragment has used its id, which makes the viewer ask for a keyframe.
    meta.frame_id = ++frame_id;
    meta.flags = frame.keyframe ? proto::kFrameFlagKeyframe : 0;
    meta.codec = proto::kCodecIdH264;
    auto packets = proto::fragment_frame(meta, frame.data, kLoopbackPieceSize, sequence);
    if (!packets) continue;  // beyond the wire's limits; never produced by the encoder
    for (const proto::Packet& packet : *packets) {
      // Sealed or plain is settled for the whole session; the viewer's open state has to match it.
      const base::Bytes datagram =
          p.seal ? transport::seal_datagram(*p.seal, packet) : proto::encode_packet_to_vec(packet);
      send_datagram(shared, p.socket.get(), p.view_address, datagram);
    }
  }
  encoder.reset();
  source->stop();
}

void LoopbackReceiver::on_datagram(base::ByteView datagram, std::optional<transport::OpenState>& open,
                                   std::uint64_t now_us) {
  // With an open state there is no falling back to plain packets: whatever fails to open is
  // dropped and does not enter the packet count.
  if (open) {
    auto packet = transport::open_datagram(*open, datagram);
    if (packet) on_packet(std::move(*packet), now_us);
    return;
  }
  auto packet = proto::decode_packet(datagram);
  if (packet) on_packet(std::move(*packet), now_us);
}

void LoopbackReceiver::on_packet(proto::Packet packet, std::uint64_t now_us) {
  ++packets_since_delivery_;
  if (!last_sequence_) {
    last_sequence_ = packet.sequence;
  } else {
    // The signed difference keeps working across the wrap: from 4294967295 to 0 is a step of 1.
    // From 10 to 13 is a step of 3 and counts 2 as lost. If 12 then turns up late, it adds to the
    // packets but the loss stays counted.
    const auto step = static_cast<std::int32_t>(packet.sequence - *last_sequence_);
    // Every sequence number skipped counts as lost; a late packet moves nothing.
    if (step > 0) {
      lost_since_delivery_ += static_cast<std::uint64_t>(step - 1);
      last_sequence_ = packet.sequence;
    }
  }
  auto* fragment = packet.get<proto::VideoFragment>();
  if (!fragment) return;
  if (auto frame = reassembler_.push(std::move(*fragment))) deliver(std::move(*frame), now_us);
}

// Lets a frame through only if the decoder can use it. After frame 5, a plain 7 shows a gap and is
// refused, and so is a plain 8, until a keyframe such as 9 starts afresh. last_frame_ stays at 5
// meanwhile. Frames that are not newer are refused even if they are keyframes.
bool LoopbackReceiver::in_sequence(const proto::CompleteFrame& frame, std::uint64_t now_us) {
  if (last_frame_ && static_cast<std::int32_t>(frame.frame_id - *last_frame_) <= 0) return false;  // older
  const bool keyframe = (frame.flags & proto::kFrameFlagKeyframe) != 0;
  const bool gap = last_frame_ && frame.frame_id != *last_frame_ + 1;
  if (!keyframe && (awaiting_keyframe_ || gap)) {
    awaiting_keyframe_ = true;
    // Asks at the first gap and then again only after the re-ask time, so a run of refused frames
    // does not force one keyframe after another.
    if (!keyframe_asked_us_ || base::saturating_sub(now_us, *keyframe_asked_us_) >= kLoopbackKeyframeReaskUs) {
      keyframe_asked_us_ = now_us;
      shared_->force_keyframe.store(true, std::memory_order_release);
    }
    return false;
  }
  last_frame_ = frame.frame_id;
  awaiting_keyframe_ = false;
  keyframe_asked_us_.reset();
  return true;
}

void LoopbackReceiver::deliver(proto::CompleteFrame frame, std::uint64_t now_us) {
  LoopbackShared& shared = *shared_;
  // A refused frame leaves the packet and loss counters alone; they build up and go out with the
  // next accepted frame.
  if (!in_sequence(frame, now_us)) return;
  {
    std::lock_guard lock(shared.delivery_mutex);
    LoopbackDelivery& d = shared.delivery;
    d.frames += 1;
    d.bytes += frame.bytes.size();
    // A capture time later than now gives 0 rather than wrapping, and very long delays are capped
    // to fit 32 bits.
    const std::uint64_t latency = base::saturating_sub(now_us, frame.capture_us);
    d.latency_samples_us.push_back(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(latency, std::numeric_limits<std::uint32_t>::max())));
    d.lost += std::exchange(lost_since_delivery_, 0);
    d.packets += std::exchange(packets_since_delivery_, 0);
    if (const auto report = video::read_picture_report(frame.bytes)) {
      d.changed_share_sum += report->changed_share;
      d.reports += 1;
      d.refresh_hz = report->refresh_hz;
      d.chroma = std::string(video::chroma_name(report->chroma));
      d.size = video::picture_size_of(*report);
    }
  }
  std::uint8_t authenticating = static_cast<std::uint8_t>(session::SessionPhase::Authenticating);
  // Moves to Live from Authenticating only. A plain store could let a late frame bring an Ended
  // session back to life.
  shared.state.compare_exchange_strong(authenticating, static_cast<std::uint8_t>(session::SessionPhase::Live),
                                       std::memory_order_acq_rel);

  // The delivery lock is already released here, so a slow sink does not hold up the stats thread.
  // This lock is held while the sink works, so taking the sink away waits for the current frame.
  std::lock_guard lock(shared.sink_mutex);
  if (!shared.sink) return;
  ReceivedFrame received;
  received.bytes = frame.bytes;
  received.frame_time_us = frame.capture_us;
  received.arrival_time_us = now_us;
  received.frame_number = frame.frame_id;
  received.display_tag = 0;
  received.keyframe = (frame.flags & proto::kFrameFlagKeyframe) != 0;
  shared.sink->take(received);
  if (shared.sink->wants_keyframe()) shared.force_keyframe.store(true, std::memory_order_release);
  // Read back after each frame, this is how a slow window makes the host loop skip pictures.
  shared.frame_interval_us.store(shared.sink->frame_interval_us(), std::memory_order_relaxed);
}

void loopback_view_loop(LoopbackViewParams p) {
  base::raise_thread_priority();
  // Without the timeout the stop flag would go unseen while nothing arrives.
  if (!set_receive_timeout(p.socket.get(), kViewReceiveTimeoutUs)) return;
  // Used by this thread alone, so its sequence state and counters need no lock.
  LoopbackReceiver receiver(p.shared);
  base::Bytes buffer(kMaxDatagram);
  while (!p.shared->stop.load(std::memory_order_acquire)) {
    const ssize_t n = ::recv(p.socket.get(), buffer.data(), buffer.size(), 0);
    // Covers the timeout as well as real errors; either way the stop flag is checked again.
    if (n < 0) continue;
    receiver.on_datagram(base::ByteView(buffer.data(), static_cast<std::size_t>(n)), p.open, base::uptime_us());
  }
}

// Works from its arguments alone and gives nothing unless the session is Live. An elapsed time of
// zero leaves rate and bitrate at their defaults instead of dividing by it.
std::optional<session::SessionStatsEvent> loopback_stats_event(std::string_view session_id, std::uint8_t state,
                                                               LoopbackDelivery delivery, double elapsed_s,
                                                               float round_trip_ms, std::uint64_t now_ms) {
  if (state != static_cast<std::uint8_t>(session::SessionPhase::Live)) return std::nullopt;
  session::SessionStatsEvent event;
  event.session_id = std::string(session_id);
  event.at = now_ms;
  event.rtt_ms = round_trip_ms;
  if (elapsed_s > 0) {
    event.fps = static_cast<float>(delivery.frames / elapsed_s);
    // 125,000 bytes in 0.25 s are 1,000 kilobits, so 4,000 kbps.
    event.bitrate_kbps = static_cast<float>(static_cast<double>(delivery.bytes) * 8.0 / 1000.0 / elapsed_s);
  }
  const std::uint64_t seen = delivery.lost + delivery.packets;
  // The share is taken of lost and received together: 2 lost and 198 received give 1 percent.
  event.loss_pct = seen == 0 ? 0.0f : static_cast<float>(100.0 * static_cast<double>(delivery.lost) / seen);
  // A chroma name means some picture has carried a report, now or in an earlier period. If none
  // came in this period, the screen counts as still and the moving share is 0.
  if (!delivery.chroma.empty()) {
    event.moving_share = delivery.reports == 0
                             ? 0.0f
                             : static_cast<float>(delivery.changed_share_sum / static_cast<double>(delivery.reports));
    if (delivery.refresh_hz) event.refresh_hz = static_cast<float>(*delivery.refresh_hz);
    event.chroma = delivery.chroma;
    if (delivery.size) {
      event.width = delivery.size->width;
      event.height = delivery.size->height;
    }
  }
  auto& samples = delivery.latency_samples_us;
  if (!samples.empty()) {
    // Finds the median without a full sort. With an even count it is the upper middle one: 3000,
    // 5000, 7000 and 9000 give 7000, or 7 ms. The reordering touches only this function's own
    // copy.
    auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    event.pipeline_ms = static_cast<float>(*middle / 1000.0);
  }
  return event;
}

// Builds a pair of sockets connected to each other, so that one thread can play both ends. If any
// step fails there is no probe, and the stats loop goes on with a round trip of 0.
std::optional<RoundTripProbe> RoundTripProbe::open() {
  auto near = link::bind_loopback_udp();
  auto far = link::bind_loopback_udp();
  if (!near || !far) return std::nullopt;
  auto near_addr = link::socket_local_address(near->get());
  auto far_addr = link::socket_local_address(far->get());
  if (!near_addr || !far_addr) return std::nullopt;
  if (!connect_to(near->get(), *far_addr) || !connect_to(far->get(), *near_addr)) return std::nullopt;
  if (!set_receive_timeout(near->get(), kProbeTimeoutUs) || !set_receive_timeout(far->get(), kProbeTimeoutUs))
    return std::nullopt;
  return RoundTripProbe(std::move(*near), std::move(*far));
}

std::optional<float> RoundTripProbe::measure() {
  // A reply that came in after an earlier probe gave up would be taken for this one.
  drain(near_.get());
  drain(far_.get());
  const std::uint64_t start = base::monotonic_us();
  std::uint8_t sent[kProbeSize];
  // The clock value serves as a token that tells this probe from others; the duration itself is
  // taken from start.
  base::store_le<std::uint64_t>(sent, base::uptime_us() * 1000);
  if (::send(near_.get(), sent, sizeof sent, 0) != static_cast<ssize_t>(sizeof sent)) return std::nullopt;
  std::uint8_t echo[kProbeBuffer];
  const ssize_t got = ::recv(far_.get(), echo, sizeof echo, 0);
  if (got <= 0) return std::nullopt;
  if (::send(far_.get(), echo, static_cast<std::size_t>(got), 0) != got) return std::nullopt;
  std::uint8_t back[kProbeBuffer];
  const ssize_t returned = ::recv(near_.get(), back, sizeof back, 0);
  // Both the length and the bytes must match before the time counts as a measurement.
  if (returned != static_cast<ssize_t>(sizeof sent) || !std::equal(sent, sent + sizeof sent, back)) return std::nullopt;
  return static_cast<float>(base::saturating_sub(base::monotonic_us(), start) / 1000.0);
}

void loopback_stats_loop(LoopbackStatsParams p) {
  LoopbackShared& shared = *p.shared;
  std::optional<RoundTripProbe> probe = RoundTripProbe::open();
  float round_trip_ms = 0;
  std::optional<LoopbackDelivery> heard;
  std::uint64_t last_tick = base::monotonic_us();
  while (!shared.stop.load(std::memory_order_acquire)) {
    const std::uint64_t due = last_tick + kStatsPeriodUs;
    // Waits in 10 ms steps so that stopping does not have to sit out the full period.
    while (!shared.stop.load(std::memory_order_acquire) && base::monotonic_us() < due)
      std::this_thread::sleep_for(kStatsSleepStep);
    if (shared.stop.load(std::memory_order_acquire)) break;
    const std::uint64_t now = base::monotonic_us();
    // Uses the time that really passed, not the nominal period, so a late tick does not inflate
    // the rates.
    const double elapsed_s = static_cast<double>(now - last_tick) / 1e6;
    last_tick = now;

    // The state is read before the reason, the reverse of the order in which loopback_session_end
    // writes them. Seeing Ended therefore means the reason is there to copy.
    const std::uint8_t state = shared.state.load(std::memory_order_acquire);
    std::optional<std::string> reason = shared.copy_end_reason();
    const auto ended = static_cast<std::uint8_t>(session::SessionPhase::Ended);
    // Any stored value beyond Ended is reported as Ended.
    const auto phase = static_cast<session::SessionPhase>(std::min(state, ended));
    if (p.events) p.events->session_state(session::SessionStateEvent{p.session_id, phase, std::move(reason), false});
    // After the end, the state event is still repeated each period until stop is set, but no more
    // figures are sent.
    if (state >= ended) continue;

    LoopbackDelivery delivery = shared.take_delivery();
    // A still screen sends nothing: what the pictures said before still holds.
    if (delivery.reports != 0) {
      // Starts from an empty record and keeps only the three descriptive fields; carrying the
      // counters over would count the same frames twice.
      heard = LoopbackDelivery{};
      heard->refresh_hz = delivery.refresh_hz;
      heard->chroma = delivery.chroma;
      heard->size = delivery.size;
    } else if (heard) {
      delivery.refresh_hz = heard->refresh_hz;
      delivery.chroma = heard->chroma;
      delivery.size = heard->size;
    }
    if (probe) {
      // A failed probe leaves the last good value standing. Each of its two receives can wait up
      // to 100 ms, and that time falls into the next period because last_tick is already set.
      if (auto measured = probe->measure()) round_trip_ms = *measured;
    }
    auto event = loopback_stats_event(p.session_id, state, std::move(delivery), elapsed_s, round_trip_ms,
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(0, base::unix_ms())));
    if (event && p.events) p.events->session_stats(*event);
  }
}

// Both halves get the same fresh random key and the same epoch, without which the viewer could not
// open what the host seals. Each call makes a new key.
SealedLoopbackLane sealed_loopback_lane() {
  const transport::SymmetricKey key = base::random_array<32>();
  return SealedLoopbackLane{transport::SealState(key, transport::kMainLaneEpoch),
                            transport::OpenState(key, transport::kMainLaneEpoch)};
}

base::Result<RunningLoopback, std::string> start_loopback_session(LoopbackSessionStart start) {
  auto sockets_failed = [](const link::IoFailure& f) {
    return base::Err{base::fill("Could not open the loopback media sockets: {}", f.text)};
  };
  auto host_socket = link::bind_loopback_udp();
  if (!host_socket) return sockets_failed(host_socket.error());
  auto view_socket = link::bind_loopback_udp();
  if (!view_socket) return sockets_failed(view_socket.error());
  auto host_address = link::socket_local_address(host_socket->get());
  if (!host_address) return sockets_failed(host_address.error());
  auto view_address = link::socket_local_address(view_socket->get());
  if (!view_address) return sockets_failed(view_address.error());
  // The viewer takes datagrams from the host socket only: any other local
  // process could otherwise feed frames into the session.
  if (!connect_to(view_socket->get(), *host_address)) return sockets_failed(link::io_failure_from_errno(errno));

  RunningLoopback running;
  running.shared = loopback_shared_new(start.target_bitrate);

  // The parameters own sockets and are moved, while std::function needs a body it can copy; the
  // shared pointer bridges the two. Each body moves its parameters out, so it may run only once.
  auto host = std::make_shared<LoopbackHostParams>();
  host->shared = running.shared;
  host->socket = std::move(*host_socket);
  host->view_address = *view_address;
  host->open_source = std::move(start.open_source);
  host->make_encoder = std::move(start.make_encoder);
  auto view = std::make_shared<LoopbackViewParams>();
  view->shared = running.shared;
  view->socket = std::move(*view_socket);
  if (start.sealed) {
    SealedLoopbackLane lane = sealed_loopback_lane();
    host->seal = std::move(lane.seal);
    view->open = std::move(lane.open);
  }
  auto stats = std::make_shared<LoopbackStatsParams>(
      LoopbackStatsParams{running.shared, std::move(start.session_id), std::move(start.events)});

  struct Spawn {
    const char* name;
    std::function<void()> body;
  };
  // The host may send before the view thread runs: the view socket is already bound, so early
  // datagrams wait in its receive buffer.
  const Spawn spawns[] = {
      {"tr-eng-host", [host] { loopback_host_loop(std::move(*host)); }},
      {"tr-eng-view", [view] { loopback_view_loop(std::move(*view)); }},
      {"tr-eng-stats", [stats] { loopback_stats_loop(std::move(*stats)); }},
  };
  for (const Spawn& s : spawns) {
    auto thread = base::spawn_named(s.name, s.body);
    if (!thread) {
      // Threads started earlier in this loop are told to stop and joined before the error is
      // returned.
      stop_loopback_session(running);
      return base::Err{base::fill("Could not start the session thread: {}", thread.error())};
    }
    running.threads.push_back(std::move(*thread));
  }
  return running;
}

// Can be called twice: the second time there are no threads left to join and no sink to drop.
// Don't call it from one of the session's own threads, which would then wait for itself.
void stop_loopback_session(RunningLoopback& session) {
  if (!session.shared) return;
  session.shared->stop.store(true, std::memory_order_release);
  for (auto& t : std::exchange(session.threads, {}))
    if (t.joinable()) t.join();
  // Declared outside the locked block, so if this was the last reference the sink is destroyed
  // after the mutex is released. The threads are joined by then, so no frame is still on its way
  // to it.
  std::shared_ptr<VideoSink> sink;
  {
    std::lock_guard lock(session.shared->sink_mutex);
    sink = std::move(session.shared->sink);
  }
}

session::SessionInfo loopback_session_info(const LoopbackIdentity& self, bool screen_source, std::int64_t now_ms,
                                           std::uint64_t uptime_us) {
  session::SessionInfo info;
  // The id joins the wall clock and the low 16 bits of the uptime in hex: 255 ms and an uptime of
  // 65,537 give s-ff-1. A clock before 1970 counts as 0, because the cast would turn a negative
  // time into a huge number.
  info.session_id = "s-" + lower_hex(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_ms))) + "-" +
                    lower_hex(uptime_us & 0xFFFF);
  info.peer.id = self.device_id;
  info.peer.name = self.device_name + " (loopback)";
  info.peer.os = session::kThisDeviceOs;
  info.peer.online = true;
  info.peer.last_seen_at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_ms));
  info.peer.unattended = self.unattended;
  info.displays.push_back(
      session::SessionDisplay{std::string(kLoopbackDisplayId),
                              screen_source ? "Main display (X11 MIT-SHM)" : "Synthetic test pattern", 0, 0, 0, true});
  info.active_display_id = std::string(kLoopbackDisplayId);
  info.connected_at = std::max<std::int64_t>(0, now_ms);
  info.quality = self.quality;
  info.codec = session::CodecPreference::H264;
  return info;
}

}  // namespace tr::media
