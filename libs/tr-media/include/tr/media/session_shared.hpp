#pragma once
// The media state of one remote session, shared by every thread of the
// session on the host and on the viewer, by the engine commands and by the
// user-interface bridge; the encoded-frame hand-off from the encode loop to
// the video sender; and the order in which a session's media threads are
// started and stopped.
//
// Single values are atomics read and written without locks. Each compound
// value sits behind its own lock; no thread holds two of these locks at once,
// and the engine's session table is always locked before any of them.
//
// This header includes no other media header but privacy_relay.hpp (which
// includes none), so that every media header can include it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/result.hpp"
#include "tr/link/link_channel.hpp"
#include "tr/media/privacy_relay.hpp"
#include "tr/proto/packet.hpp"
#include "tr/session/records.hpp"
#include "tr/video/picture_report.hpp"

namespace tr::media {

// The window's video channel of a viewed session (defined with the video path).
class VideoSink;

// A value behind its own lock. `with` runs `fn` on the value under the lock;
// keep `fn` short and never send, join or call into another component in it.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Moves the value out and leaves a default one in its place.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// ---------------------------------------------------------------------------
// Parts of the record

// Session phase as stored in SessionShared::state.
inline constexpr std::uint8_t kPhaseConnecting = 0;
inline constexpr std::uint8_t kPhaseAuthenticating = 1;
inline constexpr std::uint8_t kPhaseLive = 2;
inline constexpr std::uint8_t kPhaseReconnecting = 3;
inline constexpr std::uint8_t kPhaseEnded = 4;

// Long-term-reference bookkeeping between the encode loop, the video sender
// and the viewer's acknowledgements.
struct LtrState {
  std::deque<std::uint64_t> acked;                 // tokens the viewer acknowledged, oldest first
  std::uint64_t generation = 0;                    // keyframes encoded so far
  std::map<std::uint32_t, std::uint64_t> pending;  // frame id -> token, sent and not yet acknowledged
  std::uint64_t refresh_recoveries = 0;            // recoveries served by a reference refresh
  std::uint64_t keyframe_recoveries = 0;           // recoveries served by a keyframe
  bool enabled = false;                            // the encoder runs with long-term references

  // A keyframe was encoded: a new generation, and every older reference is void.
  // Returns the new generation.
  std::uint64_t begin_generation();
  // A frame with a token went out; kept only while its generation is current.
  void record_sent(std::uint32_t frame_id, std::uint64_t token, std::uint64_t frame_generation);
  // The viewer decoded `frame_id`: its token becomes acknowledged and every
  // pending frame before it is forgotten. Unknown ids change nothing.
  void acknowledge(std::uint32_t frame_id);
};

// Figures of the frames the viewer delivered since the statistics thread
// last took them.
struct DeliveryFigures {
  std::vector<std::uint32_t> latency_us;
  std::uint64_t bytes = 0;
  std::uint32_t frames = 0;
  // The host's picture reports of these frames: the sum of their changed
  // shares, how many there were, and the last one's refresh rate and chroma.
  double changed_share_sum = 0;
  std::uint32_t reports = 0;
  std::optional<double> refresh_hz;
  std::string chroma;
  std::optional<video::PictureSize> size;
};

// One input event the host has not acknowledged yet.
struct UnackedInput {
  proto::Packet packet;  // an input packet; its sequence is the input sequence
  std::uint64_t last_sent_us = 0;
};

// The viewer's input relay.
struct InputRelay {
  std::deque<UnackedInput> unacked;
  // (input sequence, the front end's tag) in sending order.
  std::deque<std::pair<std::uint32_t, std::uint32_t>> input_tags;
  std::uint64_t retransmitted = 0;
  std::uint32_t next_input_seq = 1;   // 0 is never used
  std::uint32_t acked_input_seq = 0;  // highest input sequence the host acknowledged
  std::uint32_t display_tag = 0;
  bool retransmit = true;
};

inline constexpr std::size_t kReceiverStatCount = 18;
using ReceiverStatCounters = std::array<std::uint64_t, kReceiverStatCount>;

// ---------------------------------------------------------------------------
// The record

struct SessionShared {
  // `now_us` is the creation instant on the monotonic clock; it seeds
  // last_heard, so a peer that never sends ends the session 8 s after this.
  explicit SessionShared(std::uint8_t quality_index = session::kDefaultQualityIndex,
                         std::uint64_t now_us = base::monotonic_us());
  SessionShared(const SessionShared&) = delete;
  SessionShared& operator=(const SessionShared&) = delete;

  // Viewer: the attached video sink; the receive loop calls it under this lock.
  Locked<std::shared_ptr<VideoSink>> video_sink;
  // Monotonic microseconds of the last packet heard from the peer.
  Locked<std::uint64_t> last_heard;
  // Viewer: the receive loop's counters.
  Locked<ReceiverStatCounters> receiver_stats;
  Locked<LtrState> ltr;
  // Viewer: filled per delivered frame, taken every 250 ms by the statistics thread.
  Locked<DeliveryFigures> delivery;
  std::atomic<std::uint64_t> input_injected{0};
  Locked<InputRelay> relay;
  std::atomic<std::uint64_t> keyframes_encoded{0};
  // Host: keyframe requests the viewer's user interface sent (reason 3).
  std::atomic<std::uint64_t> user_keyframe_requests{0};
  // Viewer: the window asked for a keyframe; the receive loop sends the
  // request on its next pass.
  std::atomic<bool> user_keyframe_request{false};
  // Viewer: the window's asks of the host's privacy screen; the receive loop
  // carries them and closes them when it ends.
  PrivacyAsks privacy;
  std::atomic<std::uint32_t> target_bitrate{0};
  std::atomic<std::uint32_t> last_input_seq{0};
  std::atomic<bool> stop{false};
  // Set before `stop` when this computer ends the session for a reason the
  // peer should name (proto::kSessionEndByPerson: the person here ended it;
  // kSessionEndProgramClosed: this program is closing): the sender tells the
  // peer so when it says goodbye.
  std::atomic<std::uint8_t> end_why{proto::kSessionEndUnspecified};
  std::atomic<std::uint8_t> state{kPhaseConnecting};
  std::atomic<bool> force_keyframe{true};  // the first encoded frame is a keyframe
  // Host: the least time between two frames the viewer's window can take, as
  // the viewer last asked (0: no limit); the encode loop codes no picture
  // captured sooner after the last one, but for a keyframe or recovery asked for.
  std::atomic<std::uint64_t> frame_interval_us{0};
  std::atomic<bool> recording{false};
  std::atomic<bool> recovery_requested{false};
  const std::uint8_t quality_index;

  // Why the session's media ended, if they did.
  std::optional<std::string> end_reason() const { return end_reason_.get(); }
  void set_end_reason(std::string reason) { end_reason_.set(std::move(reason)); }

 private:
  Locked<std::optional<std::string>> end_reason_;
};

std::shared_ptr<SessionShared> make_session_shared(std::uint8_t quality_index,
                                                   std::uint64_t now_us = base::monotonic_us());

// Ends the session's media with a reason: prints it, keeps it (an earlier
// reason is replaced) and then publishes the ended phase, so that a thread
// that sees the phase also sees the reason.
void session_media_end(SessionShared& shared, std::string reason);

// A new session media state with the quality's target bit rate.
std::shared_ptr<SessionShared> host_session_shared_new(session::Quality quality);
// Records why the session's media ended and moves its phase to ended.
void end_media_session(SessionShared& shared, std::string reason);

// ---------------------------------------------------------------------------
// Encode loop -> video sender

// One encoded frame. Times are microseconds of the monotonic clock.
struct HostFrame {
  std::optional<std::uint64_t> ltr_token;  // acknowledge this frame as a long-term reference
  base::Bytes bytes;
  std::uint64_t ltr_generation = 0;  // LtrState::generation after this frame was encoded
  std::uint64_t capture_us = 0;
  std::uint64_t encode_done_us = 0;
  std::uint32_t input_seq = 0;  // last_input_seq when the frame was made
  bool keyframe = false;
  bool ltr_refresh = false;
};

// The producer offers without waiting; a full channel costs the frame.
inline constexpr std::size_t kHostFrameChannelCapacity = 4;
using HostFrameSender = link::ChannelSender<HostFrame>;
using HostFrameReceiver = link::ChannelReceiver<HostFrame>;
inline std::pair<HostFrameSender, HostFrameReceiver> make_host_frame_channel() {
  return link::make_channel<HostFrame>(kHostFrameChannelCapacity);
}

// ---------------------------------------------------------------------------
// Start and stop of a session's media threads

inline constexpr std::string_view kThreadStartFailedPrefix = "Could not start the session thread: ";

// One thread to start: its name and its body.
struct SessionThread {
  std::string name;
  std::function<void()> body;
};

// How threads are made; tests pass one that fails on purpose.
using ThreadSpawner = std::function<base::Result<std::thread, std::string>(std::string, std::function<void()>)>;
ThreadSpawner default_thread_spawner();

// Starts the threads in the order given (on the host: "tr-p2p-enc",
// "tr-p2p-host", "tr-p2p-stats") and returns their handles in that order.
// When one cannot start, the threads already running are stopped (the stop
// flag raised, each joined) before the error "Could not start the session
// thread: <system error>" is returned, so nothing of the session keeps
// streaming once its start has been reported as failed.
base::Result<std::vector<std::thread>, std::string> start_session_threads(
    SessionShared& shared, std::vector<SessionThread> threads, const ThreadSpawner& spawn = default_thread_spawner());

// The media part of stopping a session, after its audio workers have been
// stopped: raises `stop`, joins every thread in list order (emptying the
// list) and lets go of the video sink. Never call it with a lock held that
// one of the threads may take.
void stop_session_threads(SessionShared& shared, std::vector<std::thread>& threads);

}  // namespace tr::media
