/*
 * Runs the real start functions for hosted and viewed session media and checks which threads they
 * start, in what order, and what remains after a failure or a stop. A SpawnLog stands between the
 * start function and the real spawner, recording names and failing one chosen start. A PairingHook
 * records session starts and ends, so each hosted start can be matched with one end. The link's
 * reference count serves as the sign that the threads have gone, because whatever still held a
 * copy would keep it above 1.
 */
#include "tr/media/session_media.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tr/engine/engine.hpp"
#include "tr/session/session_hook.hpp"

namespace tr::engine {
namespace {

// Starts threads for real and records their names; the start numbered
// `fail_at` (from 0) fails instead.
struct SpawnLog {
  std::mutex mutex;
  std::vector<std::string> names;
  std::optional<std::size_t> fail_at;

  media::ThreadSpawner spawner() {
    // The closure keeps a pointer to this log, so the log must outlive the start call that uses
    // it.
    return [this](std::string name, std::function<void()> body) -> base::Result<std::thread, std::string> {
      {
        // The lock covers only the list and the decision to fail; it is released before the real
        // thread is started.
        std::lock_guard lock(mutex);
        const std::size_t n = names.size();
        // The name goes in before the failure check, so a failed start is listed too: with fail_at
        // 1 the list holds two names, the second being the one that failed.
        names.push_back(name);
        if (fail_at && *fail_at == n) return base::Err{std::string("Resource temporarily unavailable")};
      }
      return media::default_thread_spawner()(std::move(name), std::move(body));
    };
  }
};

// No picture source on this machine: the capture thread ends its session's
// media at once, the others run until the stop flag.
media::HostSourceOpener no_source() {
  return [](bool) -> base::Result<std::unique_ptr<capture::CaptureSource>, std::string> {
    return base::Err{std::string("no screen here")};
  };
}

// Counts what the session hook hears of each session.
class PairingHook final : public session::SessionHook {
 public:
  void host_session_started(const session::SessionInfo& info) override {
    std::lock_guard lock(mutex);
    events.push_back("start " + info.session_id);
  }
  bool is_recording(std::string_view) override { return false; }
  void record_video(std::string_view, const session::RecordedVideoFrame&) override {}
  void record_audio(std::string_view, std::uint64_t, std::uint32_t, base::ByteView) override {}
  void session_ended(std::string_view id) override {
    std::lock_guard lock(mutex);
    events.push_back("end " + std::string(id));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    // Taking the events also empties the list, so each case in the loop sees only its own start
    // and end.
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// One row of the start table. An empty fail_at lets every thread start; otherwise expected_names
// stops at the thread that failed, which shows that nothing is tried after it.
struct StartCase {
  const char* name;
  bool viewer;
  std::optional<std::size_t> fail_at;
  std::vector<std::string> expected_names;
};

TEST(SessionMedia, ThreadsStartInOrderAndAFailedStartLeavesNothingRunning) {
  const std::string failed = "Could not start the session thread: Resource temporarily unavailable";
  // Thread numbers count from 0 in start order. For a hosted session, 2 is the statistics thread,
  // so three names are expected and the audio sender is never asked for.
  const StartCase cases[] = {
      {"hosted, all start", false, std::nullopt, {"tr-p2p-enc", "tr-p2p-host", "tr-p2p-stats", "tr-audio-host"}},
      {"hosted, the capture thread fails", false, 0, {"tr-p2p-enc"}},
      {"hosted, the sender fails", false, 1, {"tr-p2p-enc", "tr-p2p-host"}},
      {"hosted, the statistics fail", false, 2, {"tr-p2p-enc", "tr-p2p-host", "tr-p2p-stats"}},
      {"hosted, the audio sender fails", false, 3, {"tr-p2p-enc", "tr-p2p-host", "tr-p2p-stats", "tr-audio-host"}},
      {"viewed, all start", true, std::nullopt, {"tr-p2p-view", "tr-p2p-stats"}},
      {"viewed, the receive loop fails", true, 0, {"tr-p2p-view"}},
      {"viewed, the statistics fail", true, 1, {"tr-p2p-view", "tr-p2p-stats"}},
  };
  auto hook = std::make_shared<PairingHook>();
  session::set_session_hook(hook);
  session::SessionInfo info;
  info.session_id = "s1";
  // Every hosted start the hook hears gets its one end, whichever thread fails.
  const std::vector<std::string> paired = {"start s1", "end s1"};
  for (const auto& c : cases) {
    SpawnLog log;
    log.fail_at = c.fail_at;
    auto shared = media::make_session_shared(1);
    auto link = std::make_shared<link::MediaLink>();
    // The result needs some value before the branch; both branches overwrite this empty error.
    base::Result<std::vector<std::thread>, std::string> started = base::Err{std::string()};
    if (c.viewer) {
      started = media::start_viewer_media(
          media::ViewerMediaStart{.session_id = "s1", .shared = shared, .link = link, .spawn = log.spawner()});
    } else {
      // The start report is made while the arguments are built, before any thread exists. What it
      // returns travels with the start as session_end, so the end must be reported even when the
      // first thread fails.
      started =
          media::start_hosted_media(media::HostedMediaStart{.session_id = "s1",
                                                            .shared = shared,
                                                            .link = link,
                                                            .open_source = no_source(),
                                                            .spawn = log.spawner(),
                                                            .session_end = session::report_host_session_start(info)});
    }
    EXPECT_EQ(log.names, c.expected_names) << c.name;
    if (c.fail_at) {
      ASSERT_FALSE(started.ok()) << c.name;
      EXPECT_EQ(started.error(), failed) << c.name;
      // The threads that did start were stopped and joined: only this test
      // still holds the link.
      EXPECT_TRUE(shared->stop.load()) << c.name;
      EXPECT_EQ(link.use_count(), 1) << c.name;
      if (!c.viewer) {
        EXPECT_EQ(hook->taken(), paired) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(started.ok()) << c.name;
    // On success the caller receives the running threads and must stop them, as a std::thread
    // destroyed while joinable ends the program.
    EXPECT_EQ(started->size(), c.expected_names.size()) << c.name;
    EXPECT_FALSE(shared->stop.load()) << c.name;
    HostSession session;
    session.shared = shared;
    session.threads = std::move(*started);
    stop_host_session(session);
    EXPECT_TRUE(session.threads.empty()) << c.name;
    // The start's argument object is gone by now, so only a remaining thread or its closure could
    // still share the link.
    EXPECT_EQ(link.use_count(), 1) << c.name;
    if (!c.viewer) {
      EXPECT_EQ(hook->taken(), paired) << c.name;
    }
  }
  session::set_session_hook(nullptr);
}

TEST(SessionMedia, HostedSessionWithoutAPictureSourceEndsWithTheReason) {
  auto shared = media::make_session_shared(1);
  // With no spawner given, the member's default is used, and the reason must come from the capture
  // thread itself.
  auto started = media::start_hosted_media(media::HostedMediaStart{
      .session_id = "s2", .shared = shared, .link = std::make_shared<link::MediaLink>(), .open_source = no_source()});
  ASSERT_TRUE(started.ok());
  HostSession session;
  session.shared = shared;
  session.threads = std::move(*started);
  // The session is moved in and given up here, while the test's own shared pointer keeps the state
  // readable for the checks that follow.
  drop_host_session(std::move(session));
  EXPECT_EQ(shared->state.load(), media::kPhaseEnded);
  // The opener's own error text is kept after a fixed prefix, so the person sees why capture
  // failed.
  EXPECT_EQ(shared->end_reason(), "Capture failed to start: no screen here");
}

}  // namespace
}  // namespace tr::engine
