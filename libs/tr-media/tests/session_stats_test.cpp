#include "tr/media/session_stats.hpp"

#include <gtest/gtest.h>

#include "tr/session/recording_events.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tr::media {
namespace {

using session::RecordingEvents;

struct StatsRig {
  link::LinkHandle link = std::make_shared<link::MediaLink>();
  std::shared_ptr<SessionShared> shared = make_session_shared(1, 0);
  std::shared_ptr<session::RecordingEvents> events = std::make_shared<session::RecordingEvents>();

  explicit StatsRig(bool mesh = false) {
    if (mesh) {
      link->mesh = std::make_shared<link::MeshPart>();
      link->mesh->established = *link::SocketAddr::parse("10.0.0.9:4000");
    } else {
      link->path = std::make_shared<link::CurrentPath>(link::SocketAddr::parse("127.0.0.1:5000"));
    }
  }
};

TEST(MedianLatencyTest, TakesTheMiddleOfTheSortedSamples) {
  EXPECT_EQ(median_latency_ms({5000, 1000, 3000, 2000}), 3.0f);
  EXPECT_EQ(median_latency_ms({7000}), 7.0f);
  EXPECT_FALSE(median_latency_ms({}).has_value());
}

TEST(SessionStatsTest, ReportsThePhaseEveryTickAndFiguresOnlyWhileLive) {
  struct Case {
    std::string name;
    std::uint8_t state;
    std::optional<std::string> reason;
    session::SessionPhase phase;
    bool stats;
  };
  const std::vector<Case> cases = {
      {"connecting", kPhaseConnecting, std::nullopt, session::SessionPhase::Connecting, false},
      {"live", kPhaseLive, std::nullopt, session::SessionPhase::Live, true},
      {"ended keeps its reason", kPhaseEnded, "The viewer stopped responding.", session::SessionPhase::Ended, false},
      {"unknown phases read as ended", 9, std::nullopt, session::SessionPhase::Ended, false},
  };
  for (const auto& c : cases) {
    StatsRig rig;
    rig.shared->state.store(c.state);
    if (c.reason) rig.shared->set_end_reason(*c.reason);
    rig.shared->recording.store(true);
    SessionStatsReporter reporter("s-1", rig.shared, rig.link, rig.events);
    reporter.tick(0.25, 1000);
    reporter.tick(0.25, 1250);
    ASSERT_EQ(rig.events->states.size(), 2u) << c.name;
    EXPECT_EQ(rig.events->states[1].phase, c.phase) << c.name;
    EXPECT_EQ(rig.events->states[1].reason, c.reason) << c.name;
    EXPECT_TRUE(rig.events->states[1].recording_required) << c.name;
    EXPECT_EQ(rig.events->stats.size(), c.stats ? 2u : 0u) << c.name;
  }
}

// A live link that brings nothing for over 1.5 s is shown as not answering;
// the next datagram heard makes it live again.
TEST(SessionStatsTest, AQuietLinkReadsAsReconnectingUntilHeardAgain) {
  struct Step {
    std::uint64_t received;
    session::SessionPhase phase;
  };
  const std::vector<Step> steps = {
      {10, session::SessionPhase::Live}, {10, session::SessionPhase::Live},         {10, session::SessionPhase::Live},
      {10, session::SessionPhase::Live}, {10, session::SessionPhase::Live},         {10, session::SessionPhase::Live},
      {10, session::SessionPhase::Live}, {10, session::SessionPhase::Reconnecting}, {11, session::SessionPhase::Live},
      {11, session::SessionPhase::Live},
  };
  StatsRig rig;
  rig.shared->state.store(kPhaseLive);
  rig.link->stats->datagrams_received.store(10);
  SessionStatsReporter reporter("s-1", rig.shared, rig.link, rig.events);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    rig.link->stats->datagrams_received.store(steps[i].received);
    reporter.tick(0.25, static_cast<std::int64_t>(i) * 250);
    EXPECT_EQ(rig.events->states.back().phase, steps[i].phase) << "tick " << i;
  }
  EXPECT_EQ(rig.events->states[7].reason, std::string(kLinkQuietText));
  EXPECT_FALSE(rig.events->states[8].reason.has_value());
}

TEST(SessionStatsTest, FiguresComeFromDeliveryOrTheLink) {
  StatsRig rig;
  rig.shared->state.store(kPhaseLive);
  rig.link->stats->srtt_us.store(12'500);
  SessionStatsReporter reporter("s-1", rig.shared, rig.link, rig.events);

  // Host side: nothing delivered, so the link's bytes sent count.
  rig.link->stats->bytes_sent.store(250'000);
  rig.link->stats->datagrams_received.store(90);
  rig.link->stats->dropped.store(10);
  reporter.tick(0.5, 2000);
  ASSERT_EQ(rig.events->stats.size(), 1u);
  const auto& host = rig.events->stats[0];
  EXPECT_EQ(host.at, 2000u);
  EXPECT_FLOAT_EQ(host.rtt_ms, 12.5f);
  EXPECT_FLOAT_EQ(host.fps, 0);
  EXPECT_FLOAT_EQ(host.bitrate_kbps, 250'000 * 8 / 1000.0f / 0.5f);
  EXPECT_FLOAT_EQ(host.loss_pct, 10.0f);
  EXPECT_FALSE(host.pipeline_ms.has_value());

  // Viewer side (a reporter of its own, so that its window holds this tick
  // only): delivered frames count; their figures are taken and reset.
  SessionStatsReporter viewer("s-1", rig.shared, rig.link, rig.events);
  rig.shared->delivery.set(DeliveryFigures{{5000, 1000, 3000, 2000}, 62'500, 15});
  viewer.tick(0.25, 2250);
  const auto& view = rig.events->stats[1];
  EXPECT_FLOAT_EQ(view.fps, 60.0f);
  EXPECT_FLOAT_EQ(view.bitrate_kbps, 2000.0f);
  EXPECT_FLOAT_EQ(view.loss_pct, 0.0f);  // nothing received or dropped since
  EXPECT_EQ(view.pipeline_ms, 3.0f);
  EXPECT_EQ(rig.shared->delivery.get().frames, 0u);
  EXPECT_TRUE(rig.events->paths.empty());  // a single-path link has no path report

  // A mesh measures what the network loses on the way in; the queues' loss
  // comes on top: 1 - (1 - 0.02) * (1 - 0.10) = 11.8 %.
  rig.link->stats->path_loss_ppm.store(20'000);
  rig.link->stats->datagrams_received.store(180);
  rig.link->stats->dropped.store(20);
  viewer.tick(0.25, 2500);
  EXPECT_NEAR(rig.events->stats[2].loss_pct, 11.8f, 1e-3);
}

// Frame rate and bit rate cover about the last two seconds of 250 ms ticks,
// so that a screen changing once a second never reads 0 between its frames.
TEST(RateWindowTest, FiguresCoverTheLastTwoSeconds) {
  struct Tick {
    std::uint64_t frames;
    std::uint64_t delivered_bytes;
    std::uint64_t sent_bytes;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;  // 250 ms each
    float fps;                // after the last tick
    float kbps;
  };
  // One frame of 25 000 bytes a second, at the first of every four ticks.
  std::vector<Tick> once_a_second;
  for (int i = 0; i < 16; ++i) once_a_second.push_back(i % 4 == 0 ? Tick{1, 25'000, 100} : Tick{0, 0, 100});
  // The same, looked at just after a frame-less tick and just after a frame.
  std::vector<Tick> after_a_frame = once_a_second;
  after_a_frame.push_back(Tick{1, 25'000, 100});
  // 30 frames in one tick, then a still screen.
  std::vector<Tick> burst = {{30, 300'000, 0}};
  for (int i = 0; i < 7; ++i) burst.push_back(Tick{0, 0, 0});
  std::vector<Tick> burst_gone = burst;
  burst_gone.push_back(Tick{0, 0, 0});
  const Case cases[] = {
      {"one frame a second, between frames", once_a_second, 1.0f, 200.0f},
      {"one frame a second, just after one", after_a_frame, 1.0f, 200.0f},
      {"a burst, still inside the window", burst, 15.0f, 1200.0f},
      {"a burst that left the window", burst_gone, 0.0f, 0.0f},
      {"no frames: the link's sending counts", {{0, 0, 62'500}, {0, 0, 62'500}}, 0.0f, 2000.0f},
      {"the first tick of a session", {{15, 62'500, 0}}, 60.0f, 2000.0f},
  };
  for (const auto& c : cases) {
    RateWindow window;
    RateWindow::Rates rates;
    for (const auto& t : c.ticks) rates = window.add(0.25, t.frames, t.delivered_bytes, t.sent_bytes);
    EXPECT_NEAR(rates.fps, c.fps, 1e-3) << c.name;
    EXPECT_NEAR(rates.kbps, c.kbps, 1e-2) << c.name;
  }
}

TEST(RateWindowTest, ClearForgetsAndATickWithoutTimeGivesNothing) {
  RateWindow window;
  window.add(0.25, 30, 300'000, 0);
  window.clear();
  auto rates = window.add(0.25, 0, 0, 0);
  EXPECT_EQ(rates.fps, 0.0f);
  RateWindow backwards;
  rates = backwards.add(-1.0, 5, 5000, 0);  // the clock went back: no span
  EXPECT_EQ(rates.fps, 0.0f);
  EXPECT_EQ(rates.kbps, 0.0f);
}

// The reporter's figures come from that window: a live session whose
// screen changes once a second reads about 1 fps on every tick.
TEST(SessionStatsTest, AScreenChangingOnceASecondNeverReadsZero) {
  StatsRig rig;
  rig.shared->state.store(kPhaseLive);
  SessionStatsReporter reporter("s-1", rig.shared, rig.link, rig.events);
  for (int i = 0; i < 24; ++i) {
    if (i % 4 == 0) rig.shared->delivery.set(DeliveryFigures{{}, 20'000, 1});
    reporter.tick(0.25, 1000 + 250 * i);
  }
  ASSERT_EQ(rig.events->stats.size(), 24u);
  for (std::size_t i = 8; i < rig.events->stats.size(); ++i) {
    EXPECT_GE(rig.events->stats[i].fps, 0.8f) << "tick " << i;
    EXPECT_LE(rig.events->stats[i].fps, 1.2f) << "tick " << i;
    EXPECT_GT(rig.events->stats[i].bitrate_kbps, 100.0f) << "tick " << i;
  }
  // A pause in the live phase starts the window afresh.
  rig.shared->state.store(kPhaseReconnecting);
  reporter.tick(0.25, 8000);
  rig.shared->state.store(kPhaseLive);
  reporter.tick(0.25, 8250);
  EXPECT_EQ(rig.events->stats.back().fps, 0.0f);
}

// What the host said of its pictures: the mean share of a tick's pictures,
// 0 for a tick without pictures (a still screen sends none), the rate,
// chroma and size it said last, and nothing at all before the host said
// anything (an older host says no size).
TEST(SessionStatsTest, PictureFiguresFollowTheHostsReports) {
  StatsRig rig;
  rig.shared->state.store(kPhaseLive);
  SessionStatsReporter reporter("s-1", rig.shared, rig.link, rig.events);
  struct Tick {
    const char* shows;
    DeliveryFigures delivered;
    std::optional<float> moving;
    std::optional<float> refresh;
    std::optional<std::string> chroma;
    std::optional<std::uint32_t> width, height;
  };
  DeliveryFigures unreported{{}, 1000, 2};
  DeliveryFigures moving{{}, 1000, 4, 3.2, 4, 60.0, "c420", video::PictureSize{1280, 1024}};
  DeliveryFigures still{{}, 1000, 1, 0.0, 1, 60.0, "c420", video::PictureSize{1280, 1024}};
  DeliveryFigures older{{}, 1000, 1, 0.0, 1, 60.0, "c420"};
  const Tick ticks[] = {
      {"frames without reports", unreported, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"moving pictures", moving, 0.8f, 60.0f, "c420", 1280, 1024},
      {"no pictures at all", DeliveryFigures{}, 0.0f, 60.0f, "c420", 1280, 1024},
      {"a still picture again", still, 0.0f, 60.0f, "c420", 1280, 1024},
      {"an older host's report", older, 0.0f, 60.0f, "c420", std::nullopt, std::nullopt},
  };
  for (const auto& t : ticks) {
    rig.shared->delivery.set(t.delivered);
    reporter.tick(0.25, 1000);
    const auto& e = rig.events->stats.back();
    EXPECT_EQ(e.moving_share, t.moving) << t.shows;
    EXPECT_EQ(e.refresh_hz, t.refresh) << t.shows;
    EXPECT_EQ(e.chroma, t.chroma) << t.shows;
    EXPECT_EQ(e.width, t.width) << t.shows;
    EXPECT_EQ(e.height, t.height) << t.shows;
  }
}

TEST(SessionStatsTest, MeshLinksReportTheirPaths) {
  StatsRig rig(true);
  rig.shared->state.store(kPhaseLive);
  SessionStatsReporter reporter("s-2", rig.shared, rig.link, rig.events);
  reporter.tick(0.25, 10);
  EXPECT_TRUE(rig.events->paths.empty());  // no table yet
  {
    std::lock_guard lock(rig.link->mesh->paths->mutex);
    session::PathStats relay;
    relay.kind = "relay";
    relay.remote = "192.0.2.1:3478";
    relay.active = true;
    rig.link->mesh->paths->rows = {relay};
  }
  reporter.tick(0.25, 20);
  ASSERT_EQ(rig.events->paths.size(), 1u);
  EXPECT_EQ(rig.events->paths[0].session_id, "s-2");
  EXPECT_EQ(rig.events->paths[0].paths[0].kind, "relay");
}

TEST(LinkStatsTest, DescribesThePathInUse) {
  struct Case {
    std::string name;
    bool mesh;
    std::vector<session::PathStats> rows;
    std::uint8_t route;
    std::uint64_t path_moves;
    std::string remote;
    std::uint8_t kind;
    std::optional<std::uint64_t> path_index;
  };
  session::PathStats direct_row;
  direct_row.kind = "direct";
  direct_row.remote = "10.0.0.7:9000";
  direct_row.active = true;
  session::PathStats bad_row = direct_row;
  bad_row.remote = "not an address";
  const std::vector<Case> cases = {
      {"single path, direct", false, {}, link::kRouteDirect, 0, "127.0.0.1:5000", link::kRouteDirect, std::nullopt},
      {"single path through the relay", false, {}, link::kRouteRelay, 3, "127.0.0.1:5000", link::kRouteRelay, 2},
      {"mesh with an active direct path", true, {direct_row}, 0, 0, "10.0.0.7:9000", link::kRouteDirect, std::nullopt},
      {"mesh path text that does not parse", true, {bad_row}, 0, 0, "10.0.0.9:4000", link::kRouteDirect, std::nullopt},
      {"mesh without an active path", true, {}, 0, 0, "10.0.0.9:4000", link::kRouteDirect, std::nullopt},
  };
  for (const auto& c : cases) {
    StatsRig rig(c.mesh);
    if (c.mesh) rig.link->mesh->paths->rows = c.rows;
    rig.link->route = std::make_shared<std::atomic<std::uint8_t>>(c.route);
    rig.link->stats->path_moves.store(c.path_moves);
    const auto s = link_stats(*rig.link);
    EXPECT_EQ(s.remote, c.remote) << c.name;
    EXPECT_EQ(s.kind, c.kind) << c.name;
    EXPECT_EQ(s.path_index, c.path_index) << c.name;
  }
}

TEST(SessionStatsTest, ThreadStopsOnTheStopFlag) {
  StatsRig rig;
  auto thread = spawn_session_stats("s-3", rig.shared, rig.link, rig.events);
  ASSERT_TRUE(thread.ok());
  rig.shared->stop.store(true);
  thread->join();  // the flag is looked at every 10 ms
}

}  // namespace
}  // namespace tr::media
