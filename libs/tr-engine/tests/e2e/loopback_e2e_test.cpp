// A loopback session reached through Engine::connect to this device's own id,
// with the real encoder: on the synthetic test pattern, and on the screen of
// an Xvfb started for the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tr/testsupport/xvfb.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tr/engine/engine.hpp"
#include "tr_engine_test_util.hpp"

namespace tr::engine {
namespace {

// Generous: x264 under the sanitizers on a loaded machine is slow, and
// nothing waits this long when all is well.
constexpr auto kPatience = std::chrono::seconds(120);
// Statistics come four times a second: the session runs live for at least 3 s.
constexpr std::size_t kLiveReports = 12;

class CountingSink final : public media::VideoSink {
 public:
  void take(const media::ReceivedFrame& f) override {
    std::lock_guard lock(mutex);
    ++frames;
    if (f.keyframe) ++keyframes;
    if (frames == 1) first_keyframe = f.keyframe;
    changed.notify_all();
  }
  bool wait_for(std::uint64_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return frames >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  bool first_keyframe = false;
};

using test::RecordingEvents;
using testsupport::Xvfb;

// Figures of a tick that saw frames delivered, and at least `reports` reports in all.
bool delivery_figures(session::RecordingEvents& e, std::size_t reports) {
  if (e.stats.size() < reports) return false;
  for (const auto& s : e.stats)
    if (s.fps > 0 && s.bitrate_kbps > 0 && s.pipeline_ms) return true;
  return false;
}

struct LoopbackRun {
  std::uint64_t min_frames;
  bool screen;
};

// Connects to this device's own id, lets the session deliver, ends it.
void run_loopback(const LoopbackRun& run) {
  test::TempDir dir;
  StoreData data;
  data.device_id = "123456789";
  data.device_name = "Studio";
  data.one_time_code = "ABC-DEF";
  data.settings.quality = session::Quality::Speed;
  auto events = std::make_shared<session::RecordingEvents>();
  Engine engine("Remote connections are disabled in this build (TR_RDV=off).", events,
                EngineStore{dir.path() / "engine-store.json", data}, nullptr, run.screen);

  auto info = engine.connect(ConnectRequest{"123-456-789", "", SecretKind::OneTimeCode});
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info->displays.at(0).name, run.screen ? "Main display (X11 MIT-SHM)" : "Synthetic test pattern");
  std::shared_ptr<ViewShared> shared;
  {
    std::lock_guard lock(engine.loopback_mutex());
    auto it = engine.loopback_sessions().find(info->session_id);
    ASSERT_NE(it, engine.loopback_sessions().end());
    EXPECT_EQ(it->second.threads.size(), 3u);
    shared = it->second.shared;
  }
  EXPECT_EQ(shared->target_bitrate.load(), 8'000'000u);
  // Attached as a window attaches: the picture that went out before it (a
  // still screen sends no other) is sent again as a keyframe.
  auto sink = std::make_shared<CountingSink>();
  ASSERT_TRUE(engine.attach_video_sink(info->session_id, sink).ok());
  EXPECT_TRUE(sink->wait_for(run.min_frames));
  EXPECT_TRUE(events->wait([](session::RecordingEvents& e) { return delivery_figures(e, kLiveReports); }, kPatience));
  EXPECT_TRUE(sink->first_keyframe);
  EXPECT_EQ(shared->copy_end_reason(), std::nullopt);

  ASSERT_TRUE(engine.end_session(info->session_id).ok());
  EXPECT_TRUE(engine.loopback_sessions().empty());
  EXPECT_TRUE(shared->stop.load());
  std::lock_guard lock(events->mutex);
  ASSERT_FALSE(events->states.empty());
  EXPECT_EQ(events->states.back().phase, session::SessionPhase::Ended);
  bool was_live = false;
  for (const auto& s : events->states) was_live = was_live || s.phase == session::SessionPhase::Live;
  EXPECT_TRUE(was_live);
}

TEST(LoopbackE2e, SyntheticPatternThroughConnectToOwnId) { run_loopback({120, false}); }

TEST(LoopbackE2e, XvfbScreenThroughConnectToOwnId) {
  auto xvfb = Xvfb::start(1920, 1080);
  ASSERT_NE(xvfb, nullptr) << "Xvfb did not start";
  const char* before = std::getenv("DISPLAY");
  const std::string saved = before ? before : "";
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  // An idle screen sends its first picture and then only what changes.
  run_loopback({1, true});
  if (before) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace tr::engine
