/*
 * Checks the state that a session's threads share, and how those threads are started and stopped.
 * A session begins from a quality preset in the connecting phase; ending it stores a reason and
 * the ended phase. Reference frames are tracked per encoder generation, from sent to acknowledged.
 * The thread tests use real threads that poll the shared stop flag, which is the one signal that
 * lets them be joined.
 */
#include "tr/media/session_shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace tr::media {
namespace {

TEST(SessionSharedTest, StartsFromThePreset) {
  struct Case {
    std::uint8_t quality;
    std::uint32_t bitrate;
  };
  // Quality 9 is no known preset and falls back to the same 15,000,000 as quality 1.
  const std::vector<Case> cases = {{0, 30'000'000}, {1, 15'000'000}, {2, 8'000'000}, {9, 15'000'000}};
  for (const auto& c : cases) {
    auto shared = make_session_shared(c.quality, 42);
    EXPECT_EQ(shared->target_bitrate.load(), c.bitrate) << int(c.quality);
    EXPECT_EQ(shared->last_heard.get(), 42u);
    // The keyframe flag starts raised, as a viewer can't decode anything before its first
    // keyframe. Code that wants to see a later request must clear it first.
    EXPECT_TRUE(shared->force_keyframe.load());
    EXPECT_EQ(shared->state.load(), kPhaseConnecting);
    EXPECT_FALSE(shared->stop.load());
    EXPECT_FALSE(shared->end_reason().has_value());
    EXPECT_EQ(shared->relay.get().next_input_seq, 1u);
    EXPECT_TRUE(shared->relay.get().retransmit);
  }
}

TEST(SessionSharedTest, MediaEndKeepsTheLatestReasonAndEndsThePhase) {
  auto shared = make_session_shared(1);
  session_media_end(*shared, "first");
  // A second end replaces the reason of the first, so a caller that must keep an earlier reason
  // has to check before ending again.
  session_media_end(*shared, "The viewer stopped responding.");
  EXPECT_EQ(shared->end_reason(), "The viewer stopped responding.");
  EXPECT_EQ(shared->state.load(), kPhaseEnded);
}

TEST(LtrStateTest, TracksReferencesPerGeneration) {
  LtrState ltr;
  // The first generation is number 1, so the frame recorded below with generation 0 belongs to
  // none and is not kept. The arguments are frame number, token and generation.
  ltr.begin_generation();
  ltr.record_sent(5, 500, 1);
  ltr.record_sent(6, 600, 0);  // encoded before the keyframe: void
  ltr.record_sent(7, 700, 1);
  ltr.record_sent(9, 900, 1);
  EXPECT_EQ(ltr.pending.size(), 3u);

  // Acknowledging frame 7 moves its token, 700, to the acknowledged list and drops the older
  // pending frame 5. Only frame 9 stays pending.
  ltr.acknowledge(7);  // forgets 5 as well
  EXPECT_EQ(ltr.acked, (std::deque<std::uint64_t>{700}));
  EXPECT_EQ(ltr.pending.size(), 1u);
  ltr.acknowledge(8);  // unknown: nothing
  ltr.acknowledge(5);  // already forgotten: nothing
  EXPECT_EQ(ltr.acked.size(), 1u);

  // A new generation voids the tokens of the old one, acknowledged or not, since a fresh encoder
  // state can't refer to those frames.
  EXPECT_EQ(ltr.begin_generation(), 2u);
  EXPECT_TRUE(ltr.pending.empty());
  EXPECT_TRUE(ltr.acked.empty());
}

// A spawner that refuses the n-th thread.
ThreadSpawner failing_at(std::size_t n) {
  // The counter lives behind a shared pointer because a std::function may be copied; the copies
  // must count the same calls. Only call n is refused, later calls would go through.
  auto count = std::make_shared<std::size_t>(0);
  return [count, n](std::string name, std::function<void()> body) -> base::Result<std::thread, std::string> {
    if (++*count == n) return base::Err{std::string("Resource temporarily unavailable")};
    return default_thread_spawner()(std::move(name), std::move(body));
  };
}

TEST(SessionThreadsTest, AFailedStartStopsAndJoinsTheThreadsAlreadyRunning) {
  struct Case {
    std::string name;
    std::size_t fail_at;
    std::size_t started_before_failure;
  };
  const std::vector<Case> cases = {{"first fails", 1, 0}, {"second fails", 2, 1}, {"third fails", 3, 2}};
  for (const auto& c : cases) {
    auto shared = make_session_shared(1);
    // The thread bodies hold this counter by reference, so they must be joined before it goes out
    // of scope at the end of the round.
    std::atomic<int> finished{0};
    std::vector<SessionThread> threads;
    for (const char* name : {"tr-p2p-enc", "tr-p2p-host", "tr-p2p-stats"}) {
      threads.push_back({name, [shared, &finished] {
                           // Bounded wait: the test fails rather than hangs.
                           for (int i = 0; i < 60'000 && !shared->stop.load(); ++i)
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           ++finished;
                         }});
    }
    // With fail_at 3, two threads are already polling when the third is refused. The call must
    // raise the stop flag before it joins them, or it would wait until their loops of 60,000
    // rounds run out.
    auto started = start_session_threads(*shared, std::move(threads), failing_at(c.fail_at));
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error(), "Could not start the session thread: Resource temporarily unavailable") << c.name;
    EXPECT_TRUE(shared->stop.load()) << c.name;
    // Joined before the error came back: every started thread has finished.
    EXPECT_EQ(finished.load(), static_cast<int>(c.started_before_failure)) << c.name;
  }
}

TEST(SessionThreadsTest, StartsInOrderAndStopJoinsThemAll) {
  auto shared = make_session_shared(1);
  std::atomic<int> running{0};
  std::vector<SessionThread> threads;
  for (int i = 0; i < 3; ++i)
    threads.push_back({"tr-test-" + std::to_string(i), [shared, &running] {
                         ++running;
                         for (int j = 0; j < 60'000 && !shared->stop.load(); ++j)
                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         --running;
                       }});
  auto started = start_session_threads(*shared, std::move(threads));
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(started->size(), 3u);
  // Raises the stop flag, joins the threads and empties the vector. Each body lowers the counter
  // as its last step, so a count of 0 shows that the bodies ran to their end.
  stop_session_threads(*shared, *started);
  EXPECT_TRUE(started->empty());
  EXPECT_EQ(running.load(), 0);
}

TEST(SessionSharedTest, StartsAtThePresetAndEndsWithItsReason) {
  struct Case {
    session::Quality quality;
    std::uint32_t bitrate;
  };
  for (const auto& c : {Case{session::Quality::Fidelity, 30'000'000}, Case{session::Quality::Balanced, 15'000'000},
                        Case{session::Quality::Speed, 8'000'000}}) {
    auto shared = host_session_shared_new(c.quality);
    EXPECT_EQ(shared->target_bitrate.load(), c.bitrate);
    // The shared phase is an atomic byte, so the enum has to be cast to compare with it.
    EXPECT_EQ(shared->state.load(), static_cast<std::uint8_t>(session::SessionPhase::Connecting));
    EXPECT_FALSE(shared->stop.load());
    EXPECT_FALSE(shared->end_reason().has_value());
  }
  auto shared = host_session_shared_new(session::Quality::Balanced);
  end_media_session(*shared, "first");
  end_media_session(*shared, "peer went silent");
  EXPECT_EQ(shared->end_reason(), "peer went silent");
  EXPECT_EQ(shared->state.load(), static_cast<std::uint8_t>(session::SessionPhase::Ended));
}

}  // namespace
}  // namespace tr::media
