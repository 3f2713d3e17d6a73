// A recorder killed with SIGKILL at a random moment: every recording opens
// afterwards and holds every fragment whose write had completed, losing at
// most the fragment in flight.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "record_test_util.hpp"

namespace tr::record {
namespace {

using namespace tr::record::testing;

constexpr int kTrials = 24;

// Records without end in the child; after each completed fragment it writes
// the fragment count to `fd`.
[[noreturn]] void record_forever(const RecordingStore& store, const RecordingId& id, int fd) {
  auto w = start_writer(store, id, WriterConfig{1280, 720, RecordingCodec::H264, true, 312, 2, 1000});
  if (!w) ::_exit(2);
  std::uint64_t reported = 0;
  const tr::base::Bytes audio(120, 0x5a);
  for (std::uint64_t n = 0; n < 100'000; ++n) {
    const std::uint64_t t = 1'000'000 + n * 16'667;
    // A keyframe every 6 frames: a fragment roughly every 100 µs of work.
    auto au = n % 6 == 0 ? h264_keyframe(0, 4000) : h264_delta(1500 + (n % 7) * 300);
    if (!feed_video(*w, au, t).ok()) ::_exit(3);
    feed_audio(*w, t, 800, audio);
    if (n % 25 == 0 && !write_marker_record(w->container, {n, MarkerKind::Note, "tick", std::nullopt}).ok()) ::_exit(4);
    if (w->fragments != reported) {
      reported = w->fragments;
      if (::write(fd, &reported, sizeof reported) != sizeof reported) ::_exit(5);
    }
  }
  ::_exit(0);
}

TEST(CrashSafety, KillDuringRecordingLosesAtMostTheFragmentInFlight) {
  TestStore ts;
  std::mt19937 rng(12345);
  int trailing_seen = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    RecordingId id = test_id(static_cast<std::uint8_t>(trial * 3));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      record_forever(ts.store, id, fds[1]);
    }
    ::close(fds[1]);
    // Wait for a few fragments, then kill at a random moment.
    std::uint64_t done = 0, got = 0;
    const std::uint64_t want = 2 + rng() % 20;
    while (done < want && ::read(fds[0], &got, sizeof got) == sizeof got) done = got;
    ::usleep(static_cast<useconds_t>(rng() % 3000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "trial " << trial << ": the recorder ended before it was killed";
    while (::read(fds[0], &got, sizeof got) == sizeof got) done = got;
    ::close(fds[0]);

    auto content = open_recording(ts.store, recording_id_text(id));
    ASSERT_TRUE(content.ok()) << "trial " << trial << ": " << content.error().message();
    ASSERT_EQ(content->segments.size(), 1u) << "trial " << trial;
    const std::uint64_t kept = content->segments[0].fragments.size();
    EXPECT_GE(kept, done) << "trial " << trial;
    EXPECT_LE(kept, done + 1) << "trial " << trial;
    EXPECT_FALSE(content->finished);
    trailing_seen += content->trailing_bytes > 0 ? 1 : 0;
    // The store lists it, rebuilding its metadata from the container.
    auto mp4 = recording_mp4_bytes(ts.store, recording_id_text(id));
    EXPECT_TRUE(mp4.ok()) << "trial " << trial;
  }
  auto list = list_recordings(ts.store);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), static_cast<std::size_t>(kTrials));
  // Not a requirement, but shows the kills landed inside writes now and then.
  RecordProperty("trials_with_cut_tail", trailing_seen);
}

}  // namespace
}  // namespace tr::record
