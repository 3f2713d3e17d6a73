#include "tr/media/video_sender.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tr/base/log.hpp"
#include "tr/base/serial.hpp"
#include "tr/base/thread.hpp"
#include "tr/media/fec_policy.hpp"
#include "tr/media/media_send.hpp"
#include "tr/media/session_stats.hpp"
#include "tr/proto/fragment.hpp"

namespace tr::media {
namespace {

const char* usage_name(quality::BandwidthUsage usage) {
  switch (usage) {
    case quality::BandwidthUsage::Overusing: return "Overusing";
    case quality::BandwidthUsage::Underusing: return "Underusing";
    case quality::BandwidthUsage::Normal: break;
  }
  return "Normal";
}

double elapsed_ms(std::uint64_t now_us, std::uint64_t then_us) {
  return static_cast<double>(base::saturating_sub(now_us, then_us)) / 1000.0;
}

// Diagnostic lines of the media threads go to standard error without the
// program's prefix.
void print_timing_line(const std::string& line) { base::diag_with_prefix("", line); }

}  // namespace

VideoSender::VideoSender(HostFrameReceiver frames, std::shared_ptr<SessionShared> shared, link::LinkHandle link,
                         std::shared_ptr<session::InputSink> input, VideoSenderConfig config)
    : frames_(std::move(frames)),
      shared_(std::move(shared)),
      link_(std::move(link)),
      input_sink_(input ? std::move(input) : std::make_shared<session::LogOnlyInputSink>()),
      config_(config),
      rate_(shared_->target_bitrate.load(std::memory_order_seq_cst)),
      input_(*input_sink_, shared_->input_injected, shared_->last_input_seq, config_.clock->now_us()),
      privacy_(config_.privacy, config_.session_id),
      last_diagnostics_us_(config_.clock->now_us()) {
  // A frame from the encoder, input or a packet from the viewer ends the
  // pass's wait at once: a wait on the viewer's packets alone held the
  // others back for up to the whole wait.
  frames_.set_doorbell(bell_);
  link_->control.set_doorbell(bell_);
  link_->media.set_doorbell(bell_);
  // The encoder may make its first frame before the first pass: it should be
  // sized for the rate this sender starts from, not for the session's preset.
  shared_->target_bitrate.store(rate_.published_bitrate(averages_, config_.clock->now_us()), std::memory_order_seq_cst);
}

bool VideoSender::debug_timing() const {
  return config_.debug_timing.value_or(std::getenv("TR_DEBUG_TIMING") != nullptr);
}

bool VideoSender::pass() {
  if (ended_) return false;
  if (shared_->stop.load(std::memory_order_acquire)) return end(std::nullopt);

  // 1. Input, in sequence order, acknowledged with a status list.
  std::vector<proto::Packet> control;
  while (auto packet = link_->control.try_pop()) control.push_back(std::move(*packet));
  if (!control.empty() && debug_timing()) {
    char line[64];
    std::snprintf(line, sizeof line, "host-input at=%llu", static_cast<unsigned long long>(base::uptime_us()));
    print_timing_line(line);
  }
  if (auto status = input_.input_pass(std::move(control), config_.clock->now_us()))
    (void)send_control_packet(*link_, *status);

  // 2. Every frame the encoder has handed over.
  while (auto frame = frames_.try_pop()) take_frame(std::move(*frame));

  if (reask_keyframe_ && queued() <= kKeyframeReaskBacklog) {
    reask_keyframe_ = false;
    shared_->force_keyframe.store(true, std::memory_order_release);
  }

  // 3. Whatever the pacer lets go now.
  send_due(config_.clock->now_us());

  // 4. One packet from the viewer, waiting only as long as the pacer needs
  // or until something arrives on any of the sender's channels.
  auto packet = link_->media.try_pop();
  if (!packet && bell_->wait(std::chrono::microseconds(wait_us()))) packet = link_->media.try_pop();
  if (packet) handle_media(*packet, config_.clock->now_us());
  if (viewer_ended_) return end(viewer_lost_link_ ? kViewerSilentText : kViewerEndedText);
  for (auto& answer : privacy_.take_answers()) send_privacy_status(std::move(answer));

  // 5. Diagnostics.
  const std::uint64_t now = config_.clock->now_us();
  if (base::saturating_sub(now, last_diagnostics_us_) > kDiagnosticsIntervalUs && debug_timing()) {
    print_diagnostics(now);
    last_diagnostics_us_ = now;
  }

  // 6. The encoder's bit rate.
  shared_->target_bitrate.store(rate_.published_bitrate(averages_, config_.clock->now_us(), queued_bytes()),
                                std::memory_order_seq_cst);

  // 7. Liveness.
  const std::uint64_t heard = shared_->last_heard.get();
  if (base::saturating_sub(config_.clock->now_us(), heard) > kViewerSilentLimitUs) {
    // The viewer, should it still hear us, learns the link was lost here,
    // unless the person here has already said they ended it.
    std::uint8_t why = proto::kSessionEndUnspecified;
    (void)shared_->end_why.compare_exchange_strong(why, proto::kSessionEndLinkLost, std::memory_order_acq_rel);
    return end(kViewerSilentText);
  }

  if (shared_->stop.load(std::memory_order_acquire)) return end(std::nullopt);
  return true;
}

bool VideoSender::end(std::optional<const char*> reason) {
  if (!ended_) {
    ended_ = true;
    input_.release_all();
    // What this session switched on ends with it.
    privacy_.end();
    if (reason) session_media_end(*shared_, *reason);
    if (!viewer_ended_) send_session_end();
  }
  return false;
}

void VideoSender::send_session_end() {
  // Numbered from the packet counter: the number seals the datagram. A lost
  // copy leaves the viewer waiting for silence.
  proto::SessionEnd end;
  end.why = shared_->end_why.load(std::memory_order_acquire);
  for (int i = 0; i < kSessionEndCopies; ++i) (void)send_media_lane(*link_, proto::Packet{sequence_counter_++, end});
}

void VideoSender::send_privacy_status(proto::PrivacyStatus status) {
  // Numbered from the packet counter like the frames; a lost answer is
  // asked for again by the viewer's resend.
  (void)send_media_lane(*link_, proto::Packet{sequence_counter_++, std::move(status)});
}

void VideoSender::take_frame(HostFrame frame) {
  if (keyframe_owed_ && !frame.keyframe) {
    // It refers to a frame the viewer never got.
    ++counters_.frames_dropped;
    return;
  }
  if (queued() > kMaxSendBacklog) {
    ++counters_.frames_dropped;
    if (!keyframe_owed_) {
      // The viewer will recover on the keyframe this asks for.
      keyframe_owed_ = true;
      shared_->force_keyframe.store(true, std::memory_order_release);
    } else {
      // Asking again at once would only queue one more large frame behind
      // the backlog that cost this one.
      reask_keyframe_ = true;
    }
    return;
  }
  if (frame.keyframe) {
    keyframe_owed_ = false;
    reask_keyframe_ = false;
  }
  const std::uint64_t now = config_.clock->now_us();
  if (debug_timing()) {
    // Media stamps are uptime; the sender's own clock is another one.
    const std::uint64_t pushed = base::uptime_us();
    char line[224];
    std::snprintf(line, sizeof line,
                  "host-frame q_after_encode=%.1fms c_to_push=%.1fms capture=%llu encoded=%llu pushed=%llu bytes=%zu",
                  elapsed_ms(pushed, frame.encode_done_us), elapsed_ms(pushed, frame.capture_us),
                  static_cast<unsigned long long>(frame.capture_us),
                  static_cast<unsigned long long>(frame.encode_done_us), static_cast<unsigned long long>(pushed),
                  frame.bytes.size());
    print_timing_line(line);
  }

  std::uint8_t flags = 0;
  if (frame.keyframe) flags |= kFlagKeyframe;
  if (shared_->recording.load(std::memory_order_relaxed)) flags |= kFlagRecording;
  if (frame.ltr_token) flags |= kFlagLtrToken;
  if (frame.ltr_refresh) flags |= kFlagLtrRefresh;

  const std::uint32_t frame_number = frame_counter_;
  const proto::FrameMeta meta{frame.capture_us, frame.encode_done_us, frame_number, flags, proto::kCodecIdH264};
  auto cut = proto::fragment_frame(meta, frame.bytes, proto::kVideoPieceSize, sequence_counter_);
  if (!cut) {
    // The encoder never makes frames this large; should one come, it is
    // dropped like a frame over the backlog.
    ++counters_.frames_dropped;
    shared_->force_keyframe.store(true, std::memory_order_release);
    return;
  }
  ++frame_counter_;
  if (frame.keyframe) newest_keyframe_ = TakenKeyframe{frame_number, now};
  std::vector<proto::Packet> fragments = std::move(cut).value();
  frame.bytes = {};

  const std::size_t n = fragments.size();
  std::size_t k = choose_repair_count(n, flags, loss_.figures(), loss_.config);
  std::vector<proto::Packet> repair = build_repair_packets(fragments, k, proto::kVideoPieceSize);
  if (repair.size() != k) k = 0;
  for (auto& packet : fragments) packet.get<proto::VideoFragment>()->parity_count = static_cast<std::uint16_t>(k);

  note_frame_repair(averages_, n, k);
  ++counters_.frames;
  counters_.data_packets += n;
  counters_.repair_packets += k;

  for (auto& packet : fragments) {
    history_.insert(clone_packet(packet));
    send_queue_bytes_ += packet_wire_size(packet);
    send_queue_.push_back(std::move(packet));
  }
  if (debug_timing()) sent_marks_.push_back(SentMark{frame.capture_us, n + k});
  for (std::size_t j = 0; j < k; ++j) {
    repair[j].sequence = sequence_counter_++;
    send_queue_bytes_ += packet_wire_size(repair[j]);
    send_queue_.push_back(std::move(repair[j]));
  }

  if (frame.ltr_token) {
    shared_->ltr.with([&](LtrState& ltr) { ltr.record_sent(frame_number, *frame.ltr_token, frame.ltr_generation); });
  }
  (void)send_control_packet(*link_, input_.frame_status(frame_number, frame.input_seq));
}

void VideoSender::send_due(std::uint64_t now_us) {
  while (true) {
    while (auto head = retransmit_.front()) {
      if (history_.contains(*head)) break;
      retransmit_.pop();
    }
    const bool resend = !retransmit_.empty();
    if (!resend && send_queue_.empty()) return;

    const HistoryEntry* entry = resend ? history_.find(*retransmit_.front()) : nullptr;
    const proto::Packet& next = resend ? entry->packet : send_queue_.front();
    const std::uint64_t size = packet_wire_size(next);
    if (!rate_.allow_send(now_us, size)) return;

    proto::Packet packet;
    if (resend) {
      packet = clone_packet(entry->packet);
      retransmit_.pop();
      ++counters_.retransmissions;
      rate_.on_overhead_sent(now_us, size);
    } else {
      packet = std::move(send_queue_.front());
      send_queue_.pop_front();
      send_queue_bytes_ -= std::min(send_queue_bytes_, size);
      rate_.on_sent(packet.sequence, now_us, size);
      if (packet.get<proto::VideoFragment>() == nullptr) rate_.on_overhead_sent(now_us, size);
      if (!sent_marks_.empty() && --sent_marks_.front().left == 0) {
        char line[96];
        std::snprintf(line, sizeof line, "host-sent capture=%llu at=%llu",
                      static_cast<unsigned long long>(sent_marks_.front().capture_us),
                      static_cast<unsigned long long>(base::uptime_us()));
        print_timing_line(line);
        sent_marks_.pop_front();
      }
    }
    // A lost send comes back through a NACK while the fragment is in the history.
    if (!send_media_lane(*link_, packet)) return;
  }
}

std::uint64_t VideoSender::queued_bytes() const {
  // Resends are whole fragments but for the last of a frame.
  return send_queue_bytes_ + retransmit_.size() * (proto::kVideoPieceSize + proto::VideoFragment::kMinSize);
}

std::uint64_t VideoSender::wait_us() const {
  if (send_queue_.empty() && retransmit_.empty()) return kIdleWaitUs;
  return rate_.send_wait_us();
}

void VideoSender::handle_media(const proto::Packet& packet, std::uint64_t now_us) {
  shared_->last_heard.set(now_us);
  std::uint8_t authenticating = kPhaseAuthenticating;
  shared_->state.compare_exchange_strong(authenticating, kPhaseLive, std::memory_order_acq_rel);

  RequestMarks marks;
  if (packet.get<proto::InputEvent>()) {
    input_.receive_media_input(packet, now_us);
  } else if (const auto* nack = packet.get<proto::Nack>()) {
    // The viewer repeats a NACK on its own round-trip estimate, which misses
    // the queueing a loaded path adds; a retransmission still on its way is
    // not sent again before the round trip the sender measures has passed.
    const std::uint64_t repeat_us = std::max(kNackRepeatIntervalUs, rate_.srtt_us());
    for (std::uint32_t sequence : nack->sequences) (void)serve_nack(history_, retransmit_, sequence, now_us, repeat_us);
  } else if (const auto* request = packet.get<proto::KeyframeRequest>()) {
    ++counters_.keyframe_requests;
    if (request->reason == proto::kKeyframeReasonUser) {
      shared_->user_keyframe_requests.fetch_add(1, std::memory_order_relaxed);
      marks.keyframe = true;
    } else if (keyframe_on_its_way(*request, now_us)) {
      ++counters_.keyframe_requests_answered;
    } else {
      marks.keyframe = true;
    }
  } else if (const auto* report = packet.get<proto::Feedback>()) {
    rate_.on_report(*report, now_us, loss_, averages_);
  } else if (const auto* ack = packet.get<proto::LtrAck>()) {
    marks.mark_ltr_ack(ack->frame_id);
  } else if (packet.get<proto::LtrRefreshRequest>()) {
    marks.recovery = true;
  } else if (const auto* pace = packet.get<proto::FrameInterval>()) {
    shared_->frame_interval_us.store(pace->interval_us, std::memory_order_relaxed);
  } else if (const auto* end = packet.get<proto::SessionEnd>()) {
    if (!viewer_ended_) viewer_lost_link_ = end->link_lost();
    viewer_ended_ = true;
  } else if (const auto* privacy = packet.get<proto::PrivacyRequest>()) {
    // A viewer whose input this computer drops may only ask how it stands.
    if (auto answer = privacy_.receive(*privacy, input_sink_->takes_input())) send_privacy_status(std::move(*answer));
  }

  if (marks.keyframe) shared_->force_keyframe.store(true, std::memory_order_release);
  for (std::uint32_t frame : marks.ltr_acks) shared_->ltr.with([&](LtrState& ltr) { ltr.acknowledge(frame); });
  if (marks.recovery) shared_->recovery_requested.store(true, std::memory_order_release);
}

// A large keyframe on a slow path is still arriving when the viewer's wait
// for it runs out, and the viewer asks again every keyframe interval. Each
// new keyframe would queue behind the one still on its way and double the
// delay it meant to cut. A request is answered by the newest keyframe when
// that keyframe is recent and the viewer has neither shown nor given it up
// (a given-up frame becomes the request's last frame). A window that asks
// for a picture of its own always gets a new keyframe.
bool VideoSender::keyframe_on_its_way(const proto::KeyframeRequest& request, std::uint64_t now_us) const {
  if (!newest_keyframe_) return false;
  if (base::saturating_sub(now_us, newest_keyframe_->taken_us) > kKeyframeAnswersRequestsUs) return false;
  // Nothing delivered or given up yet: every frame is still ahead of the viewer.
  if (request.reason == proto::kKeyframeReasonBeforeFirstFrame) return true;
  return base::serial_after(newest_keyframe_->frame_number, request.last_frame_id);
}

void VideoSender::print_diagnostics(std::uint64_t) {
  const auto& c = rate_.controller();
  const LinkStatsSnapshot link = link_stats(*link_);
  char line[512];
  std::snprintf(
      line, sizeof line,
      "host-net target=%.1fMbps cc=%.1fMbps cuts=%llu/%lluloss path_loss=%.2f fec_loss=%.2f burst=%.2f "
      "usage=%s rtt=%llums repair=%llu queued=%zu frames=%llu data=%llu rtx=%llu kfr=%llu fb=%llu "
      "fb_lost=%llu/%llu wire_pkts=%llu",
      static_cast<double>(rate_.published_bitrate(averages_)) / 1e6, c.target_rate / 1e6,
      static_cast<unsigned long long>(c.decreases), static_cast<unsigned long long>(c.loss_decreases),
      c.smoothed_loss.value_or(0.0), loss_.loss, loss_.burst, usage_name(c.trendline.state),
      static_cast<unsigned long long>(rate_.srtt_us() / 1000),
      static_cast<unsigned long long>(counters_.repair_packets), queued(),
      static_cast<unsigned long long>(counters_.frames), static_cast<unsigned long long>(counters_.data_packets),
      static_cast<unsigned long long>(counters_.retransmissions),
      static_cast<unsigned long long>(counters_.keyframe_requests), static_cast<unsigned long long>(rate_.reports()),
      static_cast<unsigned long long>(rate_.lost_total()), static_cast<unsigned long long>(rate_.expected_total()),
      static_cast<unsigned long long>(link.datagrams_sent));
  print_timing_line(line);
}

void video_sender_loop(HostFrameReceiver frames, std::shared_ptr<SessionShared> shared, link::LinkHandle link,
                       std::shared_ptr<session::InputSink> input, VideoSenderConfig config) {
  base::raise_thread_priority();
  VideoSender sender(std::move(frames), std::move(shared), std::move(link), std::move(input), config);
  while (sender.pass()) {}
}

}  // namespace tr::media
