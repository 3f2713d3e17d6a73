/*
 * Tests how a session's hand-off link is attached, looked up and ended, with fake links in place
 * of a real connection. Each test builds a OneSide, calls attach_cliphandoff with its environment
 * and then looks at the computer's state, the captured stderr or the link's table. Some of them
 * wait in real time, so their windows and sleeps have to keep their proportions.
 */
#include "tr/cliphandoff/attachment.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "handoff_fixture.hpp"

namespace tr::cliphandoff {
namespace {

using namespace testing;

// Builds a single computer with both queues of its link but no second computer behind them, so the
// tests see the attaching side alone.
struct OneSide {
  std::shared_ptr<DatagramQueue> in = std::make_shared<DatagramQueue>();
  std::shared_ptr<DatagramQueue> out = std::make_shared<DatagramQueue>();
  Computer computer;
  OneSide() { computer.links = std::make_shared<FakeLinks>(in, out, true, kHostDevice); }
};

TEST(Attachment, RepeatedLiveReportsAttachOnce) {
  OneSide side;
  auto env = side.computer.env();
  for (int i = 0; i < 5; ++i) attach_cliphandoff(env, Computer::kSession);
  EXPECT_EQ(side.computer.state->size(), 1u);
  EXPECT_EQ(side.computer.links->finds.load(), 1) << "later reports end at the existing entry";

  // Reports racing from several threads: one entry survives, usable.
  OneSide racing;
  auto racing_env = racing.computer.env();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { attach_cliphandoff(racing_env, Computer::kSession); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(racing.computer.state->size(), 1u);
  auto link = racing.computer.link();
  ASSERT_TRUE(link);
  // The entry count alone would not show whether a losing thread had closed the surviving link's
  // table.
  EXPECT_FALSE(stream::stream_table_closed_reason(*link->channel->current()).has_value());
}

TEST(Attachment, WaitsForTheLinkWithinItsWindow) {
  OneSide side;
  // With the link never ready, the attach has to use up its whole 300 ms window and then leave no
  // entry behind.
  side.computer.links->ready = false;
  auto env = side.computer.env();
  env.window = std::chrono::milliseconds(300);
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  attach_cliphandoff(env, Computer::kSession);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a session that never gets a link ends silently";
  EXPECT_EQ(side.computer.state->size(), 0u);
  auto r = cliphandoff_session_link(*side.computer.state, Computer::kSession);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "This session has no file link to the other computer.");

  // The link turns up after about 50 ms, well inside the 2000 ms window. The same session is
  // attached again here, so this also shows that the earlier failure does not stand in the way.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    side.computer.links->ready = true;
  });
  env.window = std::chrono::milliseconds(2000);
  attach_cliphandoff(env, Computer::kSession);
  late.join();
  EXPECT_EQ(side.computer.state->size(), 1u);
}

TEST(Attachment, NoEngineIsOneDiagnosticLine) {
  OneSide side;
  side.computer.links->no_engine = true;
  ::testing::internal::CaptureStderr();
  attach_cliphandoff(side.computer.env(), "s-9");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tovak-remote: clipboard file hand-off not available for s-9: no engine\n");
  // A single lookup shows that a missing engine is final and is not tried again.
  EXPECT_EQ(side.computer.links->finds.load(), 1);
}

// The session's end fails its streams at once, so that a command still
// holding the link (a paste, an ask) hears of it instead of waiting out its
// stream; what the command holds stays usable until it lets go.
TEST(Attachment, TheSessionsEndFailsItsStreamsWhileTheLinkIsHeld) {
  OneSide side;
  attach_cliphandoff(side.computer.env(), Computer::kSession);
  auto held = side.computer.link();
  ASSERT_TRUE(held);
  // Taken before the removal, so that the check below looks at the table that was in use when the
  // session ended.
  auto table = held->channel->current();
  // A weak pointer lets the test watch the service end without keeping it alive itself.
  std::weak_ptr<HandoffService> service = held->service;
  side.computer.state->remove(Computer::kSession);
  EXPECT_EQ(stream::stream_table_closed_reason(*table).value_or(""), "clipboard hand-off closed");
  ASSERT_TRUE(held->service) << "the holder's service went under it";
  EXPECT_TRUE(held->service->closed.load());
  auto open = stream::rstream_open(held->channel->table());
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().text, "clipboard hand-off closed") << "no table is made anew once the session ended";
  held.reset();
  // The link's accepting thread lets go within its 200 ms wait.
  for (int i = 0; i < 100 && !service.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(service.expired()) << "the last holder's release ends the service";
}

}  // namespace
}  // namespace tr::cliphandoff
