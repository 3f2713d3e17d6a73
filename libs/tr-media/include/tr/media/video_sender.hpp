#pragma once
// The host's video sender, thread "tr-p2p-host": applies the viewer's input,
// cuts each encoded frame into fragments with repair shards, keeps fragments
// for retransmission, sends under the pacer, serves the viewer's feedback,
// publishes the encoder's bit rate and ends the session when the viewer has
// been silent for more than 8 s.
//
// A pass never blocks longer than 1 ms: the wait on its doorbell (rung by
// the encoder's frames, the viewer's input and its other packets) is its
// only blocking call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "tr/base/clock.hpp"
#include "tr/link/media_link.hpp"
#include "tr/media/host_feedback.hpp"
#include "tr/media/loss_tracker.hpp"
#include "tr/media/privacy_relay.hpp"
#include "tr/media/rate_control.hpp"
#include "tr/media/session_shared.hpp"
#include "tr/session/input.hpp"

namespace tr::media {

// Nothing came from the viewer for kViewerSilentLimitUs, or the viewer said
// it gave the link up for the same silence on its side.
inline constexpr const char* kViewerSilentText = "The connection to the viewer was lost.";
inline constexpr std::uint64_t kViewerSilentLimitUs = 8'000'000;
inline constexpr const char* kViewerEndedText = "The viewer ended the session.";
// Frames arriving while more packets than this wait are dropped.
inline constexpr std::size_t kMaxSendBacklog = 600;
// A keyframe dropped over the backlog is asked for again once the backlog
// has fallen to this.
inline constexpr std::size_t kKeyframeReaskBacklog = kMaxSendBacklog / 2;
inline constexpr std::uint64_t kIdleWaitUs = 1'000;
// A keyframe taken this recently answers the viewer's requests made before
// it could have arrived (see VideoSender::keyframe_on_its_way).
inline constexpr std::uint64_t kKeyframeAnswersRequestsUs = 1'000'000;
inline constexpr std::uint64_t kDiagnosticsIntervalUs = 1'000'000;

// Frame flags of every fragment and repair packet of a frame.
inline constexpr std::uint8_t kFlagKeyframe = 0x03;
inline constexpr std::uint8_t kFlagRecording = 0x04;
inline constexpr std::uint8_t kFlagLtrToken = 0x08;
inline constexpr std::uint8_t kFlagLtrRefresh = 0x10;

struct VideoSenderConfig {
  // Stamps sending, arrival reports, liveness and input timing.
  const base::Clock* clock = &base::MonotonicClock::instance();
  // Nothing: TR_DEBUG_TIMING is looked up again for every frame and pass.
  std::optional<bool> debug_timing;
  // The host's privacy screen as this session's viewer may ask for it
  // (nothing: every such request is answered that there is none), and the
  // session's id it is asked under.
  std::shared_ptr<HostPrivacy> privacy;
  std::string session_id;
};

struct SenderCounters {
  std::uint64_t frames = 0;
  std::uint64_t data_packets = 0;
  std::uint64_t repair_packets = 0;
  std::uint64_t retransmissions = 0;
  std::uint64_t keyframe_requests = 0;
  // Requests a keyframe already on its way answered: no new one was made.
  std::uint64_t keyframe_requests_answered = 0;
  std::uint64_t frames_dropped = 0;
};

// One sender, pass by pass, so that tests can drive it with a manual clock.
class VideoSender {
 public:
  VideoSender(HostFrameReceiver frames, std::shared_ptr<SessionShared> shared, link::LinkHandle link,
              std::shared_ptr<session::InputSink> input, VideoSenderConfig config = {});
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;

  // One pass; false when the sender must end (stop raised or the viewer
  // silent). Held input has then been released.
  bool pass();

  const SenderCounters& counters() const { return counters_; }
  std::size_t queued() const { return send_queue_.size() + retransmit_.size(); }
  const RateControl& rate() const { return rate_; }
  const LossTracker& loss() const { return loss_; }
  const SlowAverages& averages() const { return averages_; }
  const SendHistory& history() const { return history_; }
  std::uint32_t next_frame_number() const { return frame_counter_; }

 private:
  bool debug_timing() const;
  void take_frame(HostFrame frame);
  void send_due(std::uint64_t now_us);
  std::uint64_t wait_us() const;
  // Bytes waiting in the send and retransmit queues.
  std::uint64_t queued_bytes() const;
  void handle_media(const proto::Packet& packet, std::uint64_t now_us);
  bool keyframe_on_its_way(const proto::KeyframeRequest& request, std::uint64_t now_us) const;
  void print_diagnostics(std::uint64_t now_us);
  bool end(std::optional<const char*> reason);
  // Tells the viewer the session is over.
  void send_session_end();
  void send_privacy_status(proto::PrivacyStatus status);

  HostFrameReceiver frames_;
  std::shared_ptr<link::Doorbell> bell_ = std::make_shared<link::Doorbell>();
  std::shared_ptr<SessionShared> shared_;
  link::LinkHandle link_;
  std::shared_ptr<session::InputSink> input_sink_;
  VideoSenderConfig config_;

  RateControl rate_;
  LossTracker loss_;
  SlowAverages averages_;
  std::deque<proto::Packet> send_queue_;
  std::uint64_t send_queue_bytes_ = 0;
  RetransmitQueue retransmit_;
  SendHistory history_;
  HostInput input_;
  HostPrivacyRequests privacy_;
  std::uint32_t sequence_counter_ = 0;
  std::uint32_t frame_counter_ = 0;
  SenderCounters counters_;
  std::uint64_t last_diagnostics_us_;
  bool ended_ = false;
  bool viewer_ended_ = false;
  // The viewer ended it because nothing came from this side for too long.
  bool viewer_lost_link_ = false;
  // A frame was dropped: frames that depend on it are useless until a
  // keyframe has been taken.
  bool keyframe_owed_ = false;
  // The keyframe asked for was dropped too; ask again when the backlog allows.
  bool reask_keyframe_ = false;
  // The newest keyframe taken: its frame number and when.
  struct TakenKeyframe {
    std::uint32_t frame_number = 0;
    std::uint64_t taken_us = 0;
  };
  std::optional<TakenKeyframe> newest_keyframe_;
  // With timing lines on: each queued frame's capture time and its packets
  // still to go, so that the line for its last packet can be printed.
  struct SentMark {
    std::uint64_t capture_us = 0;
    std::size_t left = 0;
  };
  std::deque<SentMark> sent_marks_;
};

// The thread body of "tr-p2p-host".
void video_sender_loop(HostFrameReceiver frames, std::shared_ptr<SessionShared> shared, link::LinkHandle link,
                       std::shared_ptr<session::InputSink> input, VideoSenderConfig config = {});

}  // namespace tr::media
