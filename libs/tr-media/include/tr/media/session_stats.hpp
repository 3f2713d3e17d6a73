#pragma once
// The statistics thread "tr-p2p-stats" of every remote session: four times a
// second it reports the session's phase through EngineEvents and, while the
// session is live, its frame rate and bit rate (over the last two seconds),
// loss, round trip and pipeline delay, and on a mesh link the figures of
// each path.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/base/result.hpp"
#include "tr/link/media_link.hpp"
#include "tr/media/session_shared.hpp"
#include "tr/session/events.hpp"
#include "tr/video/picture_report.hpp"

namespace tr::media {

inline constexpr std::uint64_t kStatsTickUs = 250'000;
// A live session whose link has brought nothing for this long (both sides
// ping every second) is reported as "reconnecting" with kLinkQuietText, so
// that the person sees it within two seconds rather than when silence ends
// the session; the first datagram heard makes it live again.
inline constexpr double kLinkQuietLimitS = 1.5;
inline constexpr const char* kLinkQuietText = "The other computer stopped answering";

// Frame rate and bit rate are figured over about the last kRateWindowS of
// ticks, not over one tick: on a screen that changes once a second most
// 250 ms ticks hold no frame, and a per-tick figure would read 0 nearly
// every time it is looked at.
inline constexpr double kRateWindowS = 2.0;

class RateWindow {
 public:
  struct Rates {
    float fps = 0;
    float kbps = 0;
  };
  // One tick: its length, the frames delivered in it with their bytes, and
  // the bytes the link sent in it. The bit rate is that of the delivered
  // frames when the window holds any, else that of the link's sending (the
  // host, and a viewer of a still screen). Returns the rates over the
  // newest ticks that make up at least the window (all of them while they
  // are fewer).
  Rates add(double elapsed_s, std::uint64_t frames, std::uint64_t delivered_bytes, std::uint64_t sent_bytes);
  // Forgets every tick: what came before a pause says nothing of what follows.
  void clear() { ticks_.clear(); }

 private:
  struct Tick {
    double elapsed_s = 0;
    std::uint64_t frames = 0;
    std::uint64_t delivered_bytes = 0;
    std::uint64_t sent_bytes = 0;
  };
  std::deque<Tick> ticks_;
};

// A snapshot of a link's figures (the link's own LinkStats are its live counters).
struct LinkStatsSnapshot {
  std::optional<std::uint64_t> path_index;  // single path only, once it has moved
  std::string remote;                       // "a.b.c.d:port" or "[v6]:port"; empty when unknown
  std::uint64_t datagrams_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t open_failures = 0;
  std::uint64_t replays = 0;
  std::uint64_t input_replays = 0;
  float rtt_ms = 0;
  double path_loss = 0;                    // loss on the way in the mesh measured on its active path, 0..1
  std::uint8_t kind = link::kRouteDirect;  // 1 direct, 2 relayed (any other mesh path kind)
};

LinkStatsSnapshot link_stats(const link::MediaLink& link);

// The thread's work, tick by tick, so that tests can drive it with their own
// times.
class SessionStatsReporter {
 public:
  SessionStatsReporter(std::string session_id, std::shared_ptr<SessionShared> shared, link::LinkHandle link,
                       std::shared_ptr<session::EngineEvents> events);

  // One report; `elapsed_s` since the previous tick, `wall_ms` the time of day.
  void tick(double elapsed_s, std::int64_t wall_ms);

 private:
  std::string session_id_;
  std::shared_ptr<SessionShared> shared_;
  link::LinkHandle link_;
  std::shared_ptr<session::EngineEvents> events_;
  LinkStatsSnapshot previous_;
  RateWindow rates_;
  std::uint64_t last_received_ = 0;
  double quiet_s_ = 0;
  // From the host's latest picture report, once one came.
  bool heard_report_ = false;
  std::optional<double> refresh_hz_;
  std::string chroma_;
  std::optional<video::PictureSize> size_;
};

// The body of "tr-p2p-stats": a tick every 250 ms until `stop` is raised
// (seen within 10 ms).
void session_stats_loop(std::string session_id, std::shared_ptr<SessionShared> shared, link::LinkHandle link,
                        std::shared_ptr<session::EngineEvents> events);

// Starts "tr-p2p-stats"; fails with "Could not start the session thread: <system error>".
base::Result<std::thread, std::string> spawn_session_stats(std::string session_id,
                                                           std::shared_ptr<SessionShared> shared, link::LinkHandle link,
                                                           std::shared_ptr<session::EngineEvents> events);

// The pipeline figure: the median latency sample in ms (element count / 2 of
// the sorted samples), or nothing without samples.
std::optional<float> median_latency_ms(std::vector<std::uint32_t> samples_us);

}  // namespace tr::media
