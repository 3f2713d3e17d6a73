/*
 * Reports a session's state and figures about once per tick to an event sink. The loop measures
 * the real time between ticks and hands it to the reporter, which compares the link's counters
 * with the previous snapshot and adds the delivery figures from the shared state. The state event
 * goes out in each phase, the statistics just while the session is live. The reporter has no lock
 * of its own and belongs to the one thread that runs the loop.
 */
#include "tr/media/session_stats.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "tr/base/thread.hpp"

namespace tr::media {
namespace {

constexpr std::uint64_t kStopCheckUs = 10'000;
constexpr const char* kDirectKind = "direct";

std::uint64_t load(const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); }

// A counter that reads lower than before counts as no increase instead of wrapping to a huge
// number.
std::uint64_t increase(std::uint64_t now, std::uint64_t before) { return base::saturating_sub(now, before); }

}  // namespace

// Adds a tick and returns rates over a sliding window. Were the window 2 s, a third tick of 1 s
// would make the sum 3 s, and the oldest would leave because 2 s remain. The newest tick always
// stays, even if it is longer than the window.
RateWindow::Rates RateWindow::add(double elapsed_s, std::uint64_t frames, std::uint64_t delivered_bytes,
                                  std::uint64_t sent_bytes) {
  ticks_.push_back(Tick{std::max(elapsed_s, 0.0), frames, delivered_bytes, sent_bytes});
  Tick sum;
  for (const auto& t : ticks_) {
    sum.elapsed_s += t.elapsed_s;
    sum.frames += t.frames;
    sum.delivered_bytes += t.delivered_bytes;
    sum.sent_bytes += t.sent_bytes;
  }
  // The oldest ticks leave while the rest still cover the window.
  while (ticks_.size() > 1 && sum.elapsed_s - ticks_.front().elapsed_s >= kRateWindowS) {
    const Tick& old = ticks_.front();
    sum.elapsed_s -= old.elapsed_s;
    sum.frames -= old.frames;
    sum.delivered_bytes -= old.delivered_bytes;
    sum.sent_bytes -= old.sent_bytes;
    ticks_.pop_front();
  }
  // Happens when the ticks held have no duration; zero rates are returned rather than dividing by
  // zero.
  if (sum.elapsed_s <= 0) return {};
  // With no delivered frames in the window, the bitrate falls back to the bytes sent on the link.
  // For example 250,000 bytes in 2 s gives 1000 kbps.
  const std::uint64_t bytes = sum.frames != 0 ? sum.delivered_bytes : sum.sent_bytes;
  return Rates{static_cast<float>(static_cast<double>(sum.frames) / sum.elapsed_s),
               static_cast<float>(static_cast<double>(bytes) * 8.0 / 1000.0 / sum.elapsed_s)};
}

LinkStatsSnapshot link_stats(const link::MediaLink& link) {
  LinkStatsSnapshot s;
  if (link.stats) {
    const link::LinkStats& c = *link.stats;
    s.datagrams_sent = load(c.datagrams_sent);
    s.bytes_sent = load(c.bytes_sent);
    s.datagrams_received = load(c.datagrams_received);
    s.bytes_received = load(c.bytes_received);
    s.dropped = load(c.dropped);
    s.open_failures = load(c.open_failures);
    s.replays = load(c.replays);
    s.input_replays = load(c.input_replays);
    s.rtt_ms = static_cast<float>(load(c.srtt_us)) / 1000.0f;
    // Parts per million to a fraction, so 25,000 becomes 0.025; capped at 1 so the loss sum in
    // tick stays within range.
    s.path_loss = std::min(static_cast<double>(load(c.path_loss_ppm)) / 1e6, 1.0);
    if (!link.mesh) {
      // The index is one less than the count of moves: 3 moves give index 2, and with none the
      // index is left unset.
      const std::uint64_t moves = load(c.path_moves);
      if (moves >= 1) s.path_index = moves - 1;
    }
  }
  if (link.mesh) {
    std::optional<link::SocketAddr> addr;
    auto active = link::active_mesh_path(link);
    if (active) {
      addr = link::SocketAddr::parse(active->remote);
      s.kind = active->kind == kDirectKind ? link::kRouteDirect : link::kRouteRelay;
    } else {
      s.kind = link.mesh->established_direct ? link::kRouteDirect : link::kRouteRelay;
    }
    // Used when no path is active, and also when the active path's address does not parse.
    if (!addr) addr = link.mesh->established;
    s.remote = addr->to_string();
  } else {
    if (auto path = link::link_current_path(link)) s.remote = path->to_string();
    s.kind = link.route && link.route->load(std::memory_order_relaxed) == link::kRouteRelay ? link::kRouteRelay
                                                                                            : link::kRouteDirect;
  }
  return s;
}

std::optional<float> median_latency_ms(std::vector<std::uint32_t> samples_us) {
  if (samples_us.empty()) return std::nullopt;
  std::sort(samples_us.begin(), samples_us.end());
  // For an even count this takes the upper of the two middle values: 1000 and 3000 us give 3.0 ms.
  // The vector is a copy or moved in, so sorting it does not disturb the caller's order.
  return static_cast<float>(samples_us[samples_us.size() / 2]) / 1000.0f;
}

// The snapshot taken here is the baseline of the first tick, so traffic from before the reporter
// existed is not counted. It reads through link_, so that member has to be initialised before
// previous_ and the handle must not be null.
SessionStatsReporter::SessionStatsReporter(std::string session_id, std::shared_ptr<SessionShared> shared,
                                           link::LinkHandle link, std::shared_ptr<session::EngineEvents> events)
    : session_id_(std::move(session_id)),
      shared_(std::move(shared)),
      link_(std::move(link)),
      events_(std::move(events)),
      previous_(link_stats(*link_)) {}

void SessionStatsReporter::tick(double elapsed_s, std::int64_t wall_ms) {
  // Read before the reason: the acquire pairs with the release store in session_media_end, so a
  // state seen as ended comes with its reason.
  const std::uint8_t state = shared_->state.load(std::memory_order_acquire);
  std::optional<std::string> reason = shared_->end_reason();
  const bool recording = shared_->recording.load(std::memory_order_relaxed);
  // A state value beyond reconnecting is reported as ended, which keeps the cast to a known phase.
  auto phase = static_cast<session::SessionPhase>(state <= kPhaseReconnecting ? state : kPhaseEnded);
  const std::uint64_t heard = link_->stats ? load(link_->stats->datagrams_received) : 0;
  // Any change in the received count resets the silence; otherwise the tick's time is added to it.
  quiet_s_ = heard != last_received_ ? 0.0 : quiet_s_ + elapsed_s;
  last_received_ = heard;
  // Changes the reported event alone. The shared state stays live, so the statistics below are
  // still sent, and the next tick with traffic reports live again.
  if (state == kPhaseLive && quiet_s_ > kLinkQuietLimitS) {
    phase = session::SessionPhase::Reconnecting;
    reason = std::string(kLinkQuietText);
  }
  if (events_) events_->session_state(session::SessionStateEvent{session_id_, phase, std::move(reason), recording});
  if (state != kPhaseLive) {
    // Drops the window so that rates after a return to live do not mix in ticks from before the
    // break.
    rates_.clear();
    return;
  }

  DeliveryFigures delivered = shared_->delivery.take();
  const LinkStatsSnapshot current = link_stats(*link_);
  const RateWindow::Rates rates =
      rates_.add(elapsed_s, delivered.frames, delivered.bytes, increase(current.bytes_sent, previous_.bytes_sent));
  const std::uint64_t dropped = increase(current.dropped, previous_.dropped);
  const std::uint64_t received = increase(current.datagrams_received, previous_.datagrams_received);
  // Share lost in the link's queues: 90 received and 10 dropped give 0.1. With a path loss of
  // 0.05, what survives is 0.95 * 0.9 = 0.855, so 14.5 percent is reported. An idle tick counts as
  // zero loss.
  const double queue_loss =
      received + dropped == 0 ? 0.0 : static_cast<double>(dropped) / static_cast<double>(received + dropped);
  // What the network lost before the link, then what its queues lost.
  const auto loss = static_cast<float>(100.0 * (1.0 - (1.0 - current.path_loss) * (1.0 - queue_loss)));

  session::SessionStatsEvent stats;
  stats.session_id = session_id_;
  // Clamped before the cast, since a negative wall time would turn into a huge unsigned one.
  stats.at = static_cast<std::uint64_t>(std::max<std::int64_t>(wall_ms, 0));
  stats.rtt_ms = current.rtt_ms;
  stats.fps = rates.fps;
  stats.bitrate_kbps = rates.kbps;
  stats.loss_pct = loss;
  stats.pipeline_ms = median_latency_ms(std::move(delivered.latency_us));
  // The last known refresh rate, chroma and size are remembered, so ticks without a report keep
  // showing them.
  if (delivered.reports != 0) {
    heard_report_ = true;
    refresh_hz_ = delivered.refresh_hz;
    chroma_ = delivered.chroma;
    size_ = delivered.size;
  }
  // Until a first report has come these fields are left at their defaults, which keeps "nothing
  // known yet" apart from a still screen.
  if (heard_report_) {
    // A still screen sends no pictures at all: nothing moved meanwhile.
    stats.moving_share = delivered.reports == 0
                             ? 0.0f
                             : static_cast<float>(delivered.changed_share_sum / static_cast<double>(delivered.reports));
    if (refresh_hz_) stats.refresh_hz = static_cast<float>(*refresh_hz_);
    stats.chroma = chroma_;
    if (size_) {
      stats.width = size_->width;
      stats.height = size_->height;
    }
  }
  if (events_) events_->session_stats(stats);
  // Moves the baseline on after the increases above have been taken; doing it earlier would make
  // them zero.
  previous_ = current;

  if (link_->mesh) {
    std::vector<session::PathStats> paths = link::mesh_paths_snapshot(*link_);
    if (!paths.empty() && events_)
      events_->session_paths(session::SessionPathsEvent{session_id_, stats.at, std::move(paths)});
  }
}

void session_stats_loop(std::string session_id, std::shared_ptr<SessionShared> shared, link::LinkHandle link,
                        std::shared_ptr<session::EngineEvents> events) {
  base::raise_thread_priority();
  const base::Clock& clock = base::MonotonicClock::instance();
  std::uint64_t previous_tick = clock.now_us();
  SessionStatsReporter reporter(std::move(session_id), shared, std::move(link), std::move(events));
  while (true) {
    // Sleeps in 10 ms slices rather than a whole tick, so a stop request is noticed quickly and
    // the join in stop_session_threads does not wait long.
    while (clock.now_us() < previous_tick + kStatsTickUs) {
      if (shared->stop.load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(std::chrono::microseconds(kStopCheckUs));
    }
    const std::uint64_t now = clock.now_us();
    // The measured time, not the nominal tick, is passed on, so a late tick still gives correct
    // rates.
    const double elapsed_s = static_cast<double>(base::saturating_sub(now, previous_tick)) / 1e6;
    // Counts the next tick from now, so after a delay the loop does not fire a burst of ticks to
    // catch up.
    previous_tick = now;
    reporter.tick(elapsed_s, base::unix_ms());
  }
}

// Starts the stats loop on its own, outside start_session_threads. The caller owns the returned
// thread and has to set the stop flag and join it; a failed start gives the same error prefix as
// the group start.
base::Result<std::thread, std::string> spawn_session_stats(std::string session_id,
                                                           std::shared_ptr<SessionShared> shared, link::LinkHandle link,
                                                           std::shared_ptr<session::EngineEvents> events) {
  auto spawned = base::spawn_named("tr-p2p-stats", [id = std::move(session_id), shared = std::move(shared),
                                                    link = std::move(link), events = std::move(events)]() mutable {
    session_stats_loop(std::move(id), std::move(shared), std::move(link), std::move(events));
  });
  if (!spawned) return base::Err{std::string(kThreadStartFailedPrefix) + spawned.error()};
  return std::move(*spawned);
}

}  // namespace tr::media
