/*
 * Runs a mix of all four event kinds through the logging sink, then checks its counts, the bound
 * on its history and the blanking of key events.
 */
#include "tr/session/input.hpp"

#include <gtest/gtest.h>

namespace tr::session {
namespace {

TEST(LogOnlyInputSinkTest, CountsEventsAndKeepsNoKeysOrUnboundedHistory) {
  LogOnlyInputSink sink;
  // 192 events, a multiple of 4, so each kind occurs exactly 48 times.
  const std::size_t total = LogOnlyInputSink::kHistoryLimit * 3;
  for (std::size_t i = 0; i < total; ++i) {
    InputEvent e;
    switch (i % 4) {
      case 0:
        e.kind = InputEvent::Kind::Move;
        e.x = static_cast<std::uint16_t>(i);
        break;
      case 1:
        e.kind = InputEvent::Kind::Button;
        e.button = 1;
        e.down = true;
        break;
      case 2:
        e.kind = InputEvent::Kind::Scroll;
        e.dy = -3;
        break;
      case 3:
        e.kind = InputEvent::Kind::Key;
        e.hid = 0x04;
        e.modifiers = 0x02;
        e.down = true;
        break;
    }
    sink.inject(e);
  }
  sink.release();
  const auto counts = sink.counts();
  EXPECT_EQ(counts, (LogOnlyInputSink::Counts{total / 4, total / 4, total / 4, total / 4, 1}));
  const auto recent = sink.recent();
  ASSERT_EQ(recent.size(), LogOnlyInputSink::kHistoryLimit);
  // The last 64 of 192 begin at i = 128; 128 % 4 is 0, a move whose x is 128.
  EXPECT_EQ(recent.front().x, total - LogOnlyInputSink::kHistoryLimit);  // oldest kept is a move
  for (const auto& e : recent) {
    if (e.kind != InputEvent::Kind::Key) continue;
    EXPECT_EQ(e.hid, 0);
    EXPECT_EQ(e.modifiers, 0);
    // Only the key and modifiers are blanked; whether it was a press stays.
    EXPECT_TRUE(e.down);
  }
}

}  // namespace
}  // namespace tr::session
