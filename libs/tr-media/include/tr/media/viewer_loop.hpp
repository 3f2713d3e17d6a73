#pragma once
// The viewer's receive thread "tr-p2p-view": turns the media packets of the
// session's link into whole frames for the window's video sink, sends the
// viewer's feedback, resends unacknowledged input, and ends the session when
// the host has been silent for more than 8 seconds.
//
// Each pass waits at most 2 ms for media and then does all its bookkeeping,
// so its timers keep a resolution of a few milliseconds. Within a pass the
// session's locks are taken one at a time, in this order: relay, last_heard,
// receiver_stats, then per delivered frame relay, delivery, video_sink, and
// last_heard at the end. The sink runs under the video_sink lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/link/media_link.hpp"
#include "tr/media/session_shared.hpp"
#include "tr/media/viewer_feedback.hpp"
#include "tr/media/viewer_frame.hpp"
#include "tr/media/viewer_receiver.hpp"

namespace tr::media {

// Nothing came from the host for kViewerSilenceLimitUs, or the host said it
// gave the link up for the same silence on its side.
inline constexpr const char* kViewerSilenceText = "The connection to the other computer was lost.";
inline constexpr std::uint64_t kViewerSilenceLimitUs = 8'000'000;
inline constexpr const char* kHostEndedText = "The remote computer ended the session.";
inline constexpr const char* kHostPersonEndedText = "The person at the other computer ended the session.";
inline constexpr const char* kHostProgramClosedText = "Tovak Remote was closed on the other computer.";
inline constexpr std::chrono::milliseconds kViewerMediaWait{2};

struct ViewerLoopConfig {
  // Stamps arrivals, frame times, feedback and last_heard; the host's frame
  // times are moved onto it with the link's clock offset.
  const base::Clock* clock = &base::MonotonicClock::instance();
  // Nothing: looked up in TR_EARLY_KFR (present with any value) at start.
  std::optional<bool> early_keyframe_requests;
};

// One receive loop, pass by pass, so that tests can drive it with a manual
// clock and a hand-made link.
class ViewerReceiveLoop {
 public:
  ViewerReceiveLoop(std::shared_ptr<SessionShared> shared, link::LinkHandle link, ViewerLoopConfig config = {});

  // One pass; false when the loop must end (stop raised, or the session
  // ended for silence).
  bool pass();

  const FrameReceiver& receiver() const { return receiver_; }

 private:
  void apply_control();
  void take_media();
  void deliver(const transport::DeliveredFrame& frame, std::uint64_t now_us, std::optional<std::int64_t> offset);
  void send_feedback();
  // Tells the host the session is over, and why (never when the host said so first).
  void send_session_end(std::uint8_t why);

  std::shared_ptr<SessionShared> shared_;
  link::LinkHandle link_;
  ViewerLoopConfig config_;
  FrameReceiver receiver_;
  AppliedInputMap applied_;
  // The window's least time between frames, read after each delivered frame.
  std::uint64_t window_interval_us_ = 0;
  FrameIntervalAsk interval_ask_;
  std::uint64_t last_diagnostic_us_ = 0;
  bool host_ended_ = false;
  // Why the host said it ended the session (the first reason this viewer
  // knows among its copies; unknown ones read as none given).
  std::uint8_t host_end_why_ = proto::kSessionEndUnspecified;
};

// The thread body: runs passes until stop is raised, the host falls silent or
// the host ends the session; the host hears of the end unless it ended it.
void viewer_receive_loop(std::shared_ptr<SessionShared> shared, link::LinkHandle link, ViewerLoopConfig config = {});

// The host's capture time on the viewer's clock (0 if that would be
// negative), or the arrival time without a clock-offset estimate.
std::uint64_t viewer_frame_time(std::uint64_t host_time_us, std::optional<std::int64_t> host_minus_viewer_us,
                                std::uint64_t arrival_us);

// Drops the input tags the host had applied (input sequence at most
// `applied_seq`) when it captured a frame; the last one dropped, when it
// carries a tag, becomes the display tag. Returns the display tag.
std::uint32_t take_display_tag(InputRelay& relay, std::uint32_t applied_seq);

// Puts one feedback packet on the link's media lane: unsealed on the mesh
// thread's queue without waiting (a full queue counts a drop), else sealed
// to the current path. Failures are dropped: feedback is best effort.
void send_feedback_packet(const link::MediaLink& link, const proto::Packet& packet);

}  // namespace tr::media
