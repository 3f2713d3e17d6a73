/*
 * Drives the viewer's side of a session on one thread. Each pass applies input acknowledgements,
 * waits briefly for media, feeds it to the receiver, delivers the frames that are ready to the
 * window's sink and sends the feedback gathered on the way. SessionShared connects the loop with
 * the rest of the program through locked values and atomic flags. Requests from the window are
 * queued here, because feedback has a single numbering. The loop ends when the host says so, after
 * too long a silence, or when the stop flag is up.
 */
#include "tr/media/viewer_loop.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "tr/base/serial.hpp"
#include "tr/base/thread.hpp"
#include "tr/media/media_send.hpp"
#include "tr/video/picture_report.hpp"

namespace tr::media {
namespace {

// The host sets bit 2 of the frame flags while it records the session.
constexpr std::uint8_t kFrameFlagRecording = 0x04;
constexpr std::uint8_t kKeyframeBit = 0x01;
constexpr std::uint64_t kDiagnosticIntervalUs = 1'000'000;
constexpr std::uint32_t kDeliverLineEvery = 30;

// The variable's presence is what counts, and it is looked up again on each call.
bool debug_timing() { return std::getenv("TR_DEBUG_TIMING") != nullptr; }

// The flag is loaded with acquire order, so the relaxed load of the offset cannot move ahead of
// it.
std::optional<std::int64_t> clock_offset(const link::MediaLink& link) {
  if (!link.stats || !link.stats->clock_offset_valid.load(std::memory_order_acquire)) return std::nullopt;
  return link.stats->clock_offset_us.load(std::memory_order_relaxed);
}

// 0 means no measurement; the receiver's constructor and follow_link_rtt both treat it that way.
std::uint64_t link_rtt_us(const link::MediaLink& link) {
  return link.stats ? link.stats->srtt_us.load(std::memory_order_relaxed) : 0;
}

}  // namespace

// Moves a host time onto the viewer's clock. Host time 5,000,000 with an offset of 2,000,000 gives
// 3,000,000; an offset of -300 adds 300. Results stop at 0 and at the largest value instead of
// wrapping.
std::uint64_t viewer_frame_time(std::uint64_t host_time_us, std::optional<std::int64_t> host_minus_viewer_us,
                                std::uint64_t arrival_us) {
  if (!host_minus_viewer_us) return arrival_us;
  const std::int64_t offset = *host_minus_viewer_us;
  if (offset >= 0) return base::saturating_sub(host_time_us, static_cast<std::uint64_t>(offset));
  // The smallest int64 has no positive counterpart, so the one is added before the negation and
  // again after it: -5 becomes 4, then 5.
  const std::uint64_t ahead = static_cast<std::uint64_t>(-(offset + 1)) + 1;
  return host_time_us > std::numeric_limits<std::uint64_t>::max() - ahead ? std::numeric_limits<std::uint64_t>::max()
                                                                          : host_time_us + ahead;
}

// Returns the tag of the newest input the frame can show. With (3, 7), (5, 9) and (8, 11) queued,
// applied 6 drops the first two and gives 9, and later frames keep 9 until input 8 is applied.
std::uint32_t take_display_tag(InputRelay& relay, std::uint32_t applied_seq) {
  std::optional<std::uint32_t> last_removed;
  // 0: the host had applied nothing yet. Compares are serial (numbering wraps).
  while (applied_seq != 0 && !relay.input_tags.empty() &&
         base::serial_at_or_before(relay.input_tags.front().first, applied_seq)) {
    last_removed = relay.input_tags.front().second;
    relay.input_tags.pop_front();
  }
  if (last_removed && *last_removed != 0) relay.display_tag = *last_removed;
  return relay.display_tag;
}

void send_feedback_packet(const link::MediaLink& link, const proto::Packet& packet) {
  // Feedback is best effort: a lost report is followed by the next one.
  (void)send_media_lane(link, packet);
}

// The receiver's starting round trip is read through link_, so link_ has to be initialized before
// receiver_, which follows the member order in the class. A value in the config wins over
// TR_EARLY_KFR.
ViewerReceiveLoop::ViewerReceiveLoop(std::shared_ptr<SessionShared> shared, link::LinkHandle link,
                                     ViewerLoopConfig config)
    : shared_(std::move(shared)),
      link_(std::move(link)),
      config_(config),
      receiver_(link_rtt_us(*link_), config.early_keyframe_requests.value_or(std::getenv("TR_EARLY_KFR") != nullptr)),
      last_diagnostic_us_(config.clock->now_us()) {}

void ViewerReceiveLoop::apply_control() {
  std::vector<InputAck> acks;
  // Packets on this channel that are not input acknowledgements are dropped. The call below runs
  // even with no acknowledgement, since resends depend on time alone.
  while (auto packet = link_->control.try_pop())
    if (auto ack = input_ack_of(*packet)) acks.push_back(*ack);

  const std::uint64_t rto = input_rto_us(link_rtt_us(*link_));
  auto resend = shared_->relay.with(
      [&](InputRelay& relay) { return apply_input_acks(relay, acks, applied_, config_.clock->now_us(), rto); });
  // Sent after the relay lock is released: a send never runs under a lock.
  for (const auto& packet : resend) (void)link::link_send_packet(*link_, link::Lane::Input, packet);
}

// Its wait for the first packet sets the pace of the loop; whatever else is queued by then is
// taken without waiting.
void ViewerReceiveLoop::take_media() {
  std::optional<proto::Packet> first;
  if (link_->media.disconnected()) {
    // The link has gone: keep the pace of a pass until silence ends the session.
    std::this_thread::sleep_for(kViewerMediaWait);
  } else {
    first = link_->media.pop_wait(kViewerMediaWait);
  }
  if (!first) return;
  const std::uint64_t heard = config_.clock->now_us();
  // A packet of whatever kind counts as a sign of life for the silence check in pass.
  shared_->last_heard.set(heard);
  auto take = [&](const proto::Packet& packet, std::uint64_t at) {
    if (const auto* end = packet.get<proto::SessionEnd>()) {
      // Recorded and left for pass to act on, so the rest of the queue is still drained first.
      host_ended_ = true;
      // The first specific reason stays; neither an unspecified copy nor a later reason replaces
      // it.
      if (host_end_why_ == proto::kSessionEndUnspecified &&
          (end->by_person() || end->program_closed() || end->link_lost()))
        host_end_why_ = end->why;
      return;
    }
    if (const auto* privacy = packet.get<proto::PrivacyStatus>()) {
      shared_->privacy.answered(*privacy);
      return;
    }
    fec_receive(receiver_, packet, at);
  };
  take(*first, heard);
  while (auto more = link_->media.try_pop()) take(*more, config_.clock->now_us());
}

void ViewerReceiveLoop::deliver(const transport::DeliveredFrame& frame, std::uint64_t now_us,
                                std::optional<std::int64_t> offset) {
  // Raised and not lowered again here: one flagged frame marks the session as recorded.
  if ((frame.flags & kFrameFlagRecording) != 0) shared_->recording.store(true, std::memory_order_release);

  const std::uint32_t applied_seq = applied_.applied_for(frame.frame_id);
  const std::uint32_t tag =
      shared_->relay.with([&](InputRelay& relay) { return take_display_tag(relay, applied_seq); });

  const std::uint64_t frame_time = viewer_frame_time(frame.capture_us, offset, now_us);
  const auto report = video::read_picture_report(frame.bytes);
  shared_->delivery.with([&](DeliveryFigures& d) {
    d.frames += 1;
    d.bytes += frame.bytes.size();
    if (report) {
      d.changed_share_sum += report->changed_share;
      d.reports += 1;
      d.refresh_hz = report->refresh_hz;
      d.chroma = std::string(video::chroma_name(report->chroma));
      d.size = video::picture_size_of(*report);
    }
    // Without an offset the frame time is the delivery time itself, and an age of 0 would distort
    // the latency figures.
    if (offset) {
      const std::uint64_t age = base::saturating_sub(now_us, frame_time);
      d.latency_us.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(age, 0xFFFF'FFFF)));
    }
  });

  // An ended session stays ended; only a starting one becomes live.
  std::uint8_t phase = shared_->state.load(std::memory_order_acquire);
  // A failed exchange reloads phase, so an end set by another thread in between is seen and stops
  // the loop.
  while (
      phase != kPhaseLive && phase != kPhaseEnded &&
      !shared_->state.compare_exchange_weak(phase, kPhaseLive, std::memory_order_release, std::memory_order_acquire)) {}

  if (debug_timing() && frame.frame_id % kDeliverLineEvery == 0) {
    // The frame time can lie ahead of now when the offset is inexact; the signed cast then prints
    // a small negative age instead of a huge one.
    const double age_ms = static_cast<double>(static_cast<std::int64_t>(now_us - frame_time)) / 1000.0;
    std::fprintf(stderr, "view-deliver frame %" PRIu32 " age=%.1fms\n", frame.frame_id, age_ms);
  }

  ReceivedFrame received;
  received.bytes = frame.bytes;
  received.frame_time_us = frame_time;
  received.arrival_time_us = now_us;
  received.frame_number = frame.frame_id;
  received.display_tag = tag;
  received.keyframe = (frame.flags & kKeyframeBit) != 0;
  shared_->video_sink.with([&](std::shared_ptr<VideoSink>& sink) {
    if (!sink) {
      window_interval_us_ = 0;  // no window to wait for
      return;
    }
    sink->take(received);
    // Sent with this loop's next feedback, as the window's own requests are.
    if (sink->wants_keyframe()) shared_->user_keyframe_request.store(true, std::memory_order_release);
    window_interval_us_ = sink->frame_interval_us();
  });
}

void ViewerReceiveLoop::send_feedback() {
  auto& outgoing = receiver_.rx.outgoing;
  while (!outgoing.empty()) {
    send_feedback_packet(*link_, outgoing.front());
    outgoing.pop_front();
  }
}

bool ViewerReceiveLoop::pass() {
  const auto& clock = *config_.clock;
  if (debug_timing()) {
    const std::uint64_t now = clock.now_us();
    if (base::saturating_sub(now, last_diagnostic_us_) > kDiagnosticIntervalUs) {
      // The indexes below follow the order in which receiver_stats fills its array.
      const auto s = receiver_stats(receiver_);
      std::fprintf(stderr,
                   "view-rx pkts=%" PRIu64 " delivered=%" PRIu64 " unrec=%" PRIu64 " skipped=%" PRIu64
                   " fec_rec=%" PRIu64 " kfr=%" PRIu64 " nack_seqs=%" PRIu64 "\n",
                   s[0], s[2], s[3], s[4], s[5], s[8], s[7]);
      last_diagnostic_us_ = now;
    }
  }

  // Comes before delivery, because deliver looks up in applied_ which input each frame already
  // shows.
  apply_control();
  take_media();
  if (host_ended_) {
    session_media_end(*shared_, host_end_why_ == proto::kSessionEndByPerson        ? kHostPersonEndedText
                                : host_end_why_ == proto::kSessionEndProgramClosed ? kHostProgramClosedText
                                : host_end_why_ == proto::kSessionEndLinkLost      ? kViewerSilenceText
                                                                                   : kHostEndedText);
    return false;
  }

  // Comes before the selection, whose waits are derived from the round trip.
  follow_link_rtt(receiver_, link_rtt_us(*link_));
  const auto offset = clock_offset(*link_);
  const std::uint64_t now = clock.now_us();
  std::vector<transport::DeliveredFrame> frames;
  // Selecting and trimming raise the horizon past abandoned frames, so queue_nacks must follow
  // them or it would ask for packets nobody waits for.
  select_frames(receiver_, now, frames);
  trim_pending(receiver_);
  queue_nacks(receiver_, now);
  queue_arrival_reports(receiver_, now);
  // The window's request goes out with this loop's feedback numbering: the
  // sequence seals the datagram, so no other sender may pick one.
  if (shared_->user_keyframe_request.exchange(false, std::memory_order_acq_rel)) {
    proto::KeyframeRequest request;
    request.reason = proto::kKeyframeReasonUser;
    request.last_frame_id = 0;
    // Queued directly, so it neither counts in kfr nor delays the receiver's own requests, which
    // are spaced by last_keyframe_request.
    receiver_.rx.queue_control(request);
  }
  // The window's privacy asks go the same way, resent until the host answers.
  if (auto request = shared_->privacy.due(now)) receiver_.rx.queue_control(*request);
  shared_->privacy.expire(now);
  shared_->receiver_stats.set(receiver_stats(receiver_));
  for (const auto& frame : frames) deliver(frame, now, offset);
  frames.clear();
  // The window's pace, so that the host sends no more frames than it takes.
  if (auto ask = interval_ask_.due(window_interval_us_, now)) receiver_.rx.queue_control(*ask);
  send_feedback();

  // Reads the clock anew, because delivering the frames has taken time since now was read.
  const bool silent = shared_->last_heard.with([&](std::uint64_t last_heard) {
    return base::saturating_sub(clock.now_us(), last_heard) > kViewerSilenceLimitUs;
  });
  if (silent) {
    session_media_end(*shared_, kViewerSilenceText);
    // Should the host still hear us, it learns the link was lost here, not
    // that the person here ended the session.
    send_session_end(proto::kSessionEndLinkLost);
    return false;
  }
  if (shared_->stop.load(std::memory_order_acquire)) {
    send_session_end(proto::kSessionEndUnspecified);
    return false;
  }
  return true;
}

// Sent in several copies, since sends are best effort and the loop ends without waiting for an
// answer.
void ViewerReceiveLoop::send_session_end(std::uint8_t why) {
  // Numbered with the loop's own feedback: the number seals the datagram.
  for (int i = 0; i < kSessionEndCopies; ++i) receiver_.rx.queue_control(proto::SessionEnd{why});
  send_feedback();
}

void viewer_receive_loop(std::shared_ptr<SessionShared> shared, link::LinkHandle link, ViewerLoopConfig config) {
  base::raise_thread_priority();
  // A session stopped before it began sends no end message, but its privacy state is still closed.
  if (shared->stop.load(std::memory_order_acquire)) {
    shared->privacy.close();
    return;
  }
  ViewerReceiveLoop loop(shared, std::move(link), config);
  while (loop.pass()) {}
  // No one carries the window's asks any more.
  shared->privacy.close();
}

}  // namespace tr::media
