/*
 * Checks the input sink that only tallies what it is given, the session hook slot, the shared
 * state a host session begins with, and the text form of each phase. The sink is driven through
 * inject and release, then read back through counts and recent. The hook slot lives outside any
 * single test, so its test finishes by installing null and leaves nothing behind for later ones.
 */
#include "tr/engine/services.hpp"

#include <gtest/gtest.h>

namespace tr::engine {
namespace {

TEST(LogOnlyInputSinkTest, CountsEventsAndKeepsNoKeysOrUnboundedHistory) {
  LogOnlyInputSink sink;
  // Three times the limit forces old events out. The checks below also need the limit to be a
  // multiple of 4, so that total / 4 is exact for each kind and the oldest kept index, twice the
  // limit, falls on a move.
  const std::size_t total = LogOnlyInputSink::kHistoryLimit * 3;
  for (std::size_t i = 0; i < total; ++i) {
    InputEvent e;
    switch (i % 4) {
      case 0: e.kind = InputEvent::Kind::Move; e.x = static_cast<std::uint16_t>(i); break;
      case 1: e.kind = InputEvent::Kind::Button; e.button = 1; e.down = true; break;
      case 2: e.kind = InputEvent::Kind::Scroll; e.dy = -3; break;
      case 3: e.kind = InputEvent::Kind::Key; e.hid = 0x04; e.modifiers = 0x02; e.down = true; break;
    }
    sink.inject(e);
  }
  sink.release();
  const auto counts = sink.counts();
  // The last figure is the single release call, which is counted apart from the injected events.
  EXPECT_EQ(counts, (LogOnlyInputSink::Counts{total / 4, total / 4, total / 4, total / 4, 1}));
  const auto recent = sink.recent();
  ASSERT_EQ(recent.size(), LogOnlyInputSink::kHistoryLimit);
  EXPECT_EQ(recent.front().x, total - LogOnlyInputSink::kHistoryLimit);  // oldest kept is a move
  for (const auto& e : recent) {
    if (e.kind != InputEvent::Kind::Key) continue;
    // Keys went in with code 0x04 and modifier 0x02; the history may show that a key went down,
    // but not which one.
    EXPECT_EQ(e.hid, 0);
    EXPECT_EQ(e.modifiers, 0);
    EXPECT_TRUE(e.down);
  }
}

class CountingHook final : public SessionHook {
 public:
  void host_session_started(const SessionInfo&) override { ++started; }
  bool is_recording(std::string_view) override { return false; }
  void record_video(std::string_view, const RecordedVideoFrame&) override {}
  void record_audio(std::string_view, std::uint64_t, std::uint32_t, base::ByteView) override {}
  void session_ended(std::string_view) override {}
  int started = 0;
};

TEST(SessionHookTest, InstallingReplacesAndReleasesTheOldHook) {
  auto first = std::make_shared<CountingHook>();
  set_session_hook(first);
  EXPECT_EQ(session_hook(), first);
  auto second = std::make_shared<CountingHook>();
  set_session_hook(second);
  EXPECT_EQ(session_hook(), second);
  // The pointers returned by session_hook were temporaries and are gone, so a count of 1 proves
  // the slot let go of the old hook.
  EXPECT_EQ(first.use_count(), 1);
  set_session_hook(nullptr);
  EXPECT_EQ(session_hook(), nullptr);
}

TEST(SessionSharedTest, StartsAtThePresetAndEndsWithItsReason) {
  struct Case {
    Quality quality;
    std::uint32_t bitrate;
  };
  for (const auto& c : {Case{Quality::Fidelity, 30'000'000}, Case{Quality::Balanced, 15'000'000},
                        Case{Quality::Speed, 8'000'000}}) {
    auto shared = host_session_shared_new(c.quality);
    EXPECT_EQ(shared->target_bitrate.load(), c.bitrate);
    EXPECT_EQ(shared->state.load(), static_cast<std::uint8_t>(SessionPhase::Connecting));
    EXPECT_FALSE(shared->stop.load());
    EXPECT_FALSE(shared->end_reason().has_value());
  }
  auto shared = host_session_shared_new(Quality::Balanced);
  end_media_session(*shared, "first");
  // Ending twice is allowed, and the later reason replaces the earlier one.
  end_media_session(*shared, "peer went silent");
  EXPECT_EQ(shared->end_reason(), "peer went silent");
  EXPECT_EQ(shared->state.load(), static_cast<std::uint8_t>(SessionPhase::Ended));
}

TEST(SessionPhaseTest, Names) {
  EXPECT_EQ(to_string(SessionPhase::Connecting), "connecting");
  EXPECT_EQ(to_string(SessionPhase::Authenticating), "authenticating");
  EXPECT_EQ(to_string(SessionPhase::Live), "live");
  EXPECT_EQ(to_string(SessionPhase::Reconnecting), "reconnecting");
  EXPECT_EQ(to_string(SessionPhase::Ended), "ended");
}

}  // namespace
}  // namespace tr::engine
