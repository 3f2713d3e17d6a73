#pragma once
// A loopback session: this computer viewing its own picture through the whole
// video path on one machine. "tr-eng-host" captures, encodes, cuts each frame
// into fragments and sends them over UDP on 127.0.0.1; "tr-eng-view" receives,
// reassembles and delivers them to the window's video sink; "tr-eng-stats"
// reports the phase and the delivery figures every 250 ms. No FEC, pacing,
// feedback, audio or long-term references.
//
// The three threads share only a LoopbackShared (atomics and three separate
// locks, never two held at once) and the sockets' addresses; each socket
// belongs to one thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/capture/capture_source.hpp"
#include "tr/link/session_socket.hpp"
#include "tr/media/viewer_frame.hpp"
#include "tr/proto/fragment.hpp"
#include "tr/proto/reassembly.hpp"
#include "tr/session/events.hpp"
#include "tr/session/records.hpp"
#include "tr/transport/seal.hpp"
#include "tr/video/encoder.hpp"
#include "tr/video/picture_report.hpp"

namespace tr::media {

// What the view thread gathered since the statistics thread last took it.
struct LoopbackDelivery {
  std::vector<std::uint32_t> latency_samples_us;
  std::uint64_t bytes = 0;
  std::uint64_t lost = 0;     // packets missing from the sequence
  std::uint64_t packets = 0;  // packets received
  std::uint32_t frames = 0;
  // The picture reports of these frames (as DeliveryFigures); chroma stays
  // empty until a report was heard.
  double changed_share_sum = 0;
  std::uint32_t reports = 0;
  std::optional<double> refresh_hz;
  std::string chroma;
  std::optional<video::PictureSize> size;
};

// The loopback counterpart of SessionShared (session_shared.hpp), which a
// remote session's threads share: the same roles (video sink, target bit
// rate, stop flag, phase, keyframe request, end reason) under a smaller
// record, since one process plays both sides here with no link, feedback or
// audio between them. The engine keeps the two kinds apart (ViewSession and
// HostSession) and finds either through one lookup.
struct LoopbackShared {
  std::mutex sink_mutex;
  std::shared_ptr<VideoSink> sink;  // set by attach_video

  std::mutex end_reason_mutex;
  std::optional<std::string> end_reason;

  std::mutex delivery_mutex;
  LoopbackDelivery delivery;

  std::atomic<std::uint32_t> target_bitrate{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(session::SessionPhase::Connecting)};
  std::atomic<bool> force_keyframe{true};
  // The least time between two frames the window can take (0: no limit):
  // the view thread passes on what the sink asks, the host thread encodes
  // no picture sooner after the last.
  std::atomic<std::uint64_t> frame_interval_us{0};

  std::optional<std::string> copy_end_reason();
  LoopbackDelivery take_delivery();
};

std::shared_ptr<LoopbackShared> loopback_shared_new(std::uint32_t target_bitrate);

// Replaces the end reason and moves the phase to ended; prints nothing.
void loopback_session_end(LoopbackShared& shared, std::string reason);

// Opens the picture source; the error is its display text.
using CaptureOpener = std::function<base::Result<std::unique_ptr<capture::CaptureSource>, std::string>()>;
// Makes an encoder for a bit rate, long-term references off; the error is its display text.
using EncoderMaker = std::function<base::Result<std::unique_ptr<video::VideoEncoder>, std::string>(std::uint32_t)>;

CaptureOpener default_capture_opener(capture::CaptureKind kind);
EncoderMaker default_encoder_maker();

inline constexpr std::size_t kLoopbackPieceSize = proto::kLoopbackPieceSize;
// While the view waits for a keyframe after a lost frame, it asks again this
// often (the one it asked for may be lost too).
inline constexpr std::uint64_t kLoopbackKeyframeReaskUs = 1'000'000;

struct LoopbackHostParams {
  std::shared_ptr<LoopbackShared> shared;
  link::Fd socket;
  link::SocketAddr view_address;
  std::optional<transport::SealState> seal;  // empty: packets go out as encoded
  CaptureOpener open_source;
  EncoderMaker make_encoder;
};

struct LoopbackViewParams {
  std::shared_ptr<LoopbackShared> shared;
  link::Fd socket;
  std::optional<transport::OpenState> open;  // empty: packets arrive as encoded
};

struct LoopbackStatsParams {
  std::shared_ptr<LoopbackShared> shared;
  std::string session_id;
  std::shared_ptr<session::EngineEvents> events;
};

// Thread bodies of "tr-eng-host", "tr-eng-view" and "tr-eng-stats".
void loopback_host_loop(LoopbackHostParams params);
void loopback_view_loop(LoopbackViewParams params);
void loopback_stats_loop(LoopbackStatsParams params);

// The view thread's bookkeeping of one received datagram stream: gap counting
// and reassembly, separated from the socket so that it can be driven directly.
class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(std::shared_ptr<LoopbackShared> shared) : shared_(std::move(shared)) {}

  // Takes one received datagram; a frame it completes is delivered. Before
  // the first keyframe, and once a frame has been lost (a later one completed
  // first), deltas refer to a picture the window never got: nothing but a
  // keyframe is delivered until one comes, and the host is asked for one
  // (again each second while none arrives).
  void on_datagram(base::ByteView datagram, std::optional<transport::OpenState>& open, std::uint64_t now_us);
  void on_packet(proto::Packet packet, std::uint64_t now_us);

  std::size_t pending_frames() const { return reassembler_.pending_frames(); }

 private:
  void deliver(proto::CompleteFrame frame, std::uint64_t now_us);
  // Whether `frame` may go to the sink; a delta that may not asks for a
  // keyframe (at most once a second).
  bool in_sequence(const proto::CompleteFrame& frame, std::uint64_t now_us);

  std::shared_ptr<LoopbackShared> shared_;
  proto::Reassembler reassembler_;
  std::optional<std::uint32_t> last_sequence_;
  std::optional<std::uint32_t> last_frame_;         // the newest frame delivered
  bool awaiting_keyframe_ = true;                   // nothing decodes before the first
  std::optional<std::uint64_t> keyframe_asked_us_;  // during the current wait
  std::uint64_t lost_since_delivery_ = 0;
  std::uint64_t packets_since_delivery_ = 0;
};

// The statistics report of one tick from the taken figures, or nothing while
// the session is not live.
std::optional<session::SessionStatsEvent> loopback_stats_event(std::string_view session_id, std::uint8_t state,
                                                               LoopbackDelivery delivery, double elapsed_s,
                                                               float round_trip_ms, std::uint64_t now_ms);

// Two connected UDP sockets on 127.0.0.1 that time one datagram there and back.
class RoundTripProbe {
 public:
  // Nothing when a socket cannot be made, bound, connected or given its timeout.
  static std::optional<RoundTripProbe> open();
  // Milliseconds there and back, or nothing when a step fails or times out.
  std::optional<float> measure();

  RoundTripProbe(link::Fd near, link::Fd far) : near_(std::move(near)), far_(std::move(far)) {}

 private:
  link::Fd near_;  // sends and receives the echo
  link::Fd far_;   // echoes
};

// Sealing and opening states of one loopback lane with a fresh random key.
struct SealedLoopbackLane {
  transport::SealState seal;
  transport::OpenState open;
};
SealedLoopbackLane sealed_loopback_lane();

// A started loopback session: its threads in start order and its shared record.
struct LoopbackSessionStart {
  std::string session_id;
  std::uint32_t target_bitrate = 0;
  bool sealed = false;
  CaptureOpener open_source;
  EncoderMaker make_encoder;
  std::shared_ptr<session::EngineEvents> events;
};

struct RunningLoopback {
  std::shared_ptr<LoopbackShared> shared;
  std::vector<std::thread> threads;
};

// Binds the two sockets and starts the three threads. Errors:
// "Could not open the loopback media sockets: {}" and
// "Could not start the session thread: {}"; on a thread failure the threads
// already started are stopped and joined.
base::Result<RunningLoopback, std::string> start_loopback_session(LoopbackSessionStart start);

// Raises stop, joins the threads in start order and lets go of the video sink.
void stop_loopback_session(RunningLoopback& session);

inline constexpr std::string_view kLoopbackDisplayId = "loopback-0";

// What the description of a loopback session takes from the engine store.
struct LoopbackIdentity {
  std::string device_id;
  std::string device_name;
  bool unattended = false;
  session::Quality quality = session::Quality::Balanced;
};

// The description of a new loopback session: its id is "s-" + the wall time
// in ms + "-" + the low 16 bits of the uptime clock in µs, both in lowercase
// hex; one 1920x1080 display at 60 Hz named after the picture source.
session::SessionInfo loopback_session_info(const LoopbackIdentity& self, bool screen_source, std::int64_t now_ms,
                                           std::uint64_t uptime_us);

}  // namespace tr::media
