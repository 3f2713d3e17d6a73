#include "tr/session/session_hook.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tr::session {
namespace {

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
  EXPECT_EQ(first.use_count(), 1);
  set_session_hook(nullptr);
  EXPECT_EQ(session_hook(), nullptr);
}

}  // namespace
}  // namespace tr::session
