/*
 * Exercises the process-wide hook slot: replacing and clearing it, and pairing a reported start
 * with one end. Both tests share that slot and leave it empty when they finish.
 */
#include "tr/session/session_hook.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tr::session {
namespace {

class CountingHook final : public SessionHook {
 public:
  void host_session_started(const SessionInfo&) override { ++started; }
  bool is_recording(std::string_view) override { return false; }
  void record_video(std::string_view, const RecordedVideoFrame&) override {}
  void record_audio(std::string_view, std::uint64_t, std::uint32_t, base::ByteView) override {}
  // Copies the id, because the view points into the HostSessionEnd that is being destroyed during
  // this call.
  void session_ended(std::string_view id) override { ended.emplace_back(id); }
  int started = 0;
  std::vector<std::string> ended;
};

TEST(SessionHookTest, InstallingReplacesAndReleasesTheOldHook) {
  auto first = std::make_shared<CountingHook>();
  set_session_hook(first);
  EXPECT_EQ(session_hook(), first);
  auto second = std::make_shared<CountingHook>();
  set_session_hook(second);
  EXPECT_EQ(session_hook(), second);
  // Only the local pointer is left: the slot has dropped its reference, and the one session_hook()
  // returned earlier was a temporary.
  EXPECT_EQ(first.use_count(), 1);
  set_session_hook(nullptr);
  EXPECT_EQ(session_hook(), nullptr);
}

TEST(SessionHookTest, AReportedStartGetsItsEndOnceTheLastHolderLetsGo) {
  auto hook = std::make_shared<CountingHook>();
  set_session_hook(hook);
  SessionInfo info;
  info.session_id = "s-9";
  auto end = report_host_session_start(info);
  EXPECT_EQ(hook->started, 1);
  // A second owner of the same object, so the reset below does not yet run the destructor that
  // reports the end.
  auto second_holder = end;
  end.reset();
  EXPECT_TRUE(hook->ended.empty()) << "still held";
  second_holder.reset();
  EXPECT_EQ(hook->ended, std::vector<std::string>{"s-9"});

  // Without a hook nothing is told, and letting go is harmless.
  set_session_hook(nullptr);
  auto unheard = report_host_session_start(info);
  unheard.reset();
  EXPECT_EQ(hook->started, 1);
  EXPECT_EQ(hook->ended.size(), 1u);
}

}  // namespace
}  // namespace tr::session
