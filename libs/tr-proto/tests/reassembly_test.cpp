/*
 * Drives the Reassembler with fragments cut by fragment_frame and checks both the frame it hands
 * back and its completed, pending, dropped and late counts. The helpers derive ids, times and
 * bytes from the frame id alone, so a test can cut the same frame again to get a missing piece or
 * the expected bytes. Each test, or each table case, starts with its own Reassembler, because the
 * last completed id decides how later fragments are treated.
 */
#include "tr/proto/reassembly.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "tr/proto/fragment.hpp"

namespace tr::proto {
namespace {

// Fragments of frame `id` with `pieces` pieces of 4 bytes each; byte values
// tell the frame and the position apart.
std::vector<VideoFragment> frame_fragments(std::uint32_t id, std::size_t pieces, std::size_t piece_size = 4) {
  Bytes bytes(pieces * piece_size);
  // Values wrap at 256: frame 3 starts at 93 and counts up by one per byte, so swapped pieces or
  // pieces of another frame show up in a byte comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(id * 31 + i);
  std::uint32_t seq = id * 100;
  // The ull factors keep the times in 64 bits, so even id 0xFFFFFFFF does not wrap them. Frame 3
  // gets 30 and 35, which the arrival order test expects back.
  auto packets = fragment_frame(FrameMeta{id * 10ull, id * 10ull + 5, id, 0x08, 1}, bytes, piece_size, seq);
  std::vector<VideoFragment> out;
  for (auto& p : packets.value()) out.push_back(std::move(*p.get<VideoFragment>()));
  return out;
}

// Joins the payloads in the order the fragmenter returned them, giving the bytes a correct
// reassembly must produce.
Bytes frame_bytes(std::uint32_t id, std::size_t pieces, std::size_t piece_size = 4) {
  Bytes joined;
  for (const auto& f : frame_fragments(id, pieces, piece_size)) {
    joined.insert(joined.end(), f.payload.begin(), f.payload.end());
  }
  return joined;
}

// Pushes all but the last fragment of a frame, leaving it pending.
void push_partial(Reassembler& r, std::uint32_t id) {
  // With two pieces and index 0 pushed, a test can later finish the frame by pushing index 1
  // alone.
  auto fragments = frame_fragments(id, 2);
  EXPECT_FALSE(r.push(fragments[0]).has_value());
}

// Keeps pushing after the frame is complete, so a second hand-out is caught. Returns nullopt if
// the frame never completes.
std::optional<CompleteFrame> push_all(Reassembler& r, const std::vector<VideoFragment>& fragments) {
  std::optional<CompleteFrame> done;
  for (const auto& f : fragments) {
    auto out = r.push(f);
    if (out) {
      EXPECT_FALSE(done.has_value()) << "frame handed out twice";
      done = std::move(out);
    }
  }
  return done;
}

TEST(Reassembler, CompletesFramesInAnyArrivalOrder) {
  struct Case {
    const char* name;
    std::size_t pieces;
    std::vector<std::size_t> order;
  };
  const std::vector<Case> cases = {
      {"in order", 4, {0, 1, 2, 3}},
      {"reverse order", 4, {3, 2, 1, 0}},
      {"shuffled", 5, {2, 4, 0, 3, 1}},
      {"single piece", 1, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    auto fragments = frame_fragments(3, c.pieces);
    std::optional<CompleteFrame> done;
    for (std::size_t n = 0; n < c.order.size(); ++n) {
      auto out = r.push(fragments[c.order[n]]);
      // Only the last push may return the frame: for the order 2, 4, 0, 3, 1 the first four return
      // nothing and the fifth returns it.
      EXPECT_EQ(out.has_value(), n + 1 == c.order.size()) << "after " << n + 1 << " pieces";
      if (out) done = std::move(out);
    }
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->bytes, frame_bytes(3, c.pieces));
    EXPECT_EQ(done->frame_id, 3u);
    EXPECT_EQ(done->capture_us, 30u);
    EXPECT_EQ(done->encode_done_us, 35u);
    EXPECT_EQ(done->flags, 0x08);
    EXPECT_EQ(done->codec, 1);
    EXPECT_EQ(done->frame_len, c.pieces * 4);
    EXPECT_EQ(r.completed_frames(), 1u);
    EXPECT_EQ(r.pending_frames(), 0u);
    EXPECT_EQ(r.last_completed(), 3u);
  }
}

TEST(Reassembler, EmptyFrameCompletesAsEmpty) {
  Reassembler r;
  std::uint32_t seq = 0;
  auto packets = fragment_frame(FrameMeta{1, 2, 77, 3, 1}, {}, kVideoPieceSize, seq);
  ASSERT_TRUE(packets.ok());
  // Even a frame without bytes must yield one fragment, and that fragment alone must complete it.
  auto out = r.push(*(*packets)[0].get<VideoFragment>());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->bytes.empty());
  EXPECT_EQ(out->frame_id, 77u);
}

TEST(Reassembler, DuplicateAndMismatchedFragmentsAreIgnored) {
  Reassembler r;
  auto fragments = frame_fragments(5, 3);

  // Same frame and index as the real piece but other bytes, so the final comparison shows which
  // copy was kept.
  VideoFragment forged = fragments[0];
  forged.payload = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_FALSE(r.push(fragments[0]).has_value());
  EXPECT_FALSE(r.push(forged).has_value()) << "second copy of index 0";

  VideoFragment wrong_count = fragments[1];
  // Index 0 is already held, so accepting this count would make indices 0 and 1 look like a whole
  // frame.
  wrong_count.count = 2;
  wrong_count.index = 1;
  EXPECT_FALSE(r.push(wrong_count).has_value()) << "count 2 would have completed a 2-piece frame";

  VideoFragment index_past_count = fragments[1];
  // With a count of 3 the valid indices are 0 to 2, so 3 is the first one out of range.
  index_past_count.index = 3;
  EXPECT_FALSE(r.push(index_past_count).has_value());

  EXPECT_FALSE(r.push(fragments[1]).has_value());
  auto done = r.push(fragments[2]);
  ASSERT_TRUE(done.has_value()) << "the ignored fragments did not count as received";
  EXPECT_EQ(done->bytes, frame_bytes(5, 3)) << "the first copy of a piece stays";
  EXPECT_EQ(r.dropped_frames(), 0u);
}

TEST(Reassembler, FragmentThatCannotBelongToItsNewEntryLeavesNoEntry) {
  Reassembler r;
  VideoFragment zero_count = frame_fragments(1, 1)[0];
  // No index fits a count of 0. The rejected fragment must not hold a pending slot or stop a
  // proper fragment of the same frame from opening one.
  zero_count.count = 0;
  EXPECT_FALSE(r.push(zero_count).has_value());
  EXPECT_EQ(r.pending_frames(), 0u);
  EXPECT_FALSE(r.push(frame_fragments(1, 2)[0]).has_value());
  EXPECT_EQ(r.pending_frames(), 1u);
}

TEST(Reassembler, FragmentsAtOrBeforeTheLastCompletedFrameAreLate) {
  struct Case {
    const char* name;
    std::uint32_t completed;
    std::uint32_t next;
    bool late;
  };
  // Age is the id difference modulo 2^32. From 0xFFFFFFFF to 0 the step is 1, so frame 0 is newer;
  // from 0 to 0xFFFFFFFF it is one step back. A distance of exactly 0x80000000 counts as late.
  const std::vector<Case> cases = {
      {"same frame again", 10, 10, true},
      {"older frame", 10, 9, true},
      {"next frame", 10, 11, false},
      {"frame 0 after the id wrapped", 0xFFFFFFFF, 0, false},
      {"last id before the wrap after frame 0", 0, 0xFFFFFFFF, true},
      {"half the id space behind", 0x80000000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    ASSERT_TRUE(push_all(r, frame_fragments(c.completed, 1)).has_value());
    auto next = frame_fragments(c.next, 2);
    EXPECT_FALSE(r.push(next[0]).has_value());
    // Read before the second piece is pushed, so a late frame has counted one fragment here, not
    // two.
    EXPECT_EQ(r.late_fragments(), c.late ? 1u : 0u);
    EXPECT_EQ(r.pending_frames(), c.late ? 0u : 1u);
    EXPECT_EQ(r.push(next[1]).has_value(), !c.late);
  }
}

TEST(Reassembler, PendingLimitDropsTheLowestFrameId) {
  Reassembler r;
  // The eight ids 20 to 27 must fill the limit exactly, so that the next new frame forces an
  // eviction.
  for (std::uint32_t id = 20; id < 28; ++id) push_partial(r, id);
  EXPECT_EQ(r.pending_frames(), Reassembler::kMaxPendingFrames);
  EXPECT_EQ(r.dropped_frames(), 0u);

  push_partial(r, 28);
  EXPECT_EQ(r.pending_frames(), Reassembler::kMaxPendingFrames);
  EXPECT_EQ(r.dropped_frames(), 1u);
  EXPECT_FALSE(r.push(frame_fragments(20, 2)[1]).has_value()) << "frame 20 was evicted";
  EXPECT_EQ(r.dropped_frames(), 2u) << "its second piece reopened frame 20, lowest again";

  auto done = r.push(frame_fragments(21, 2)[1]);
  ASSERT_TRUE(done.has_value()) << "frame 21 survived";
  EXPECT_EQ(done->bytes, frame_bytes(21, 2));
}

TEST(Reassembler, PendingLimitMayEvictTheFrameJustUpdated) {
  Reassembler r;
  for (std::uint32_t id = 30; id < 38; ++id) push_partial(r, id);
  // Frame 5 is lower than all of 30 to 37, so the entry it has just opened is the one to go and
  // frame 30 stays.
  push_partial(r, 5);
  EXPECT_EQ(r.pending_frames(), Reassembler::kMaxPendingFrames);
  EXPECT_EQ(r.dropped_frames(), 1u);
  EXPECT_TRUE(r.push(frame_fragments(30, 2)[1]).has_value()) << "frame 30 is still pending";
}

TEST(Reassembler, CompletingAFrameDropsOlderPendingFramesOnly) {
  Reassembler r;
  push_partial(r, 11);
  push_partial(r, 13);
  // Frame 12 lies between the two pending frames: 11 can no longer be delivered in order and is
  // dropped, while 13 must survive.
  ASSERT_TRUE(push_all(r, frame_fragments(12, 2)).has_value());
  EXPECT_EQ(r.dropped_frames(), 1u);
  EXPECT_EQ(r.pending_frames(), 1u);
  EXPECT_TRUE(r.push(frame_fragments(13, 2)[1]).has_value()) << "frame 13 kept";
  EXPECT_EQ(r.completed_frames(), 2u);
}

TEST(Reassembler, OlderByWrapAroundMeansOlder) {
  Reassembler r;
  // Frame 1 comes 17 ids after 0xFFFFFFF0 modulo 2^32. A plain numeric comparison would take the
  // large id for a newer frame and keep it.
  push_partial(r, 0xFFFFFFF0);
  push_partial(r, 3);
  ASSERT_TRUE(push_all(r, frame_fragments(1, 2)).has_value());
  EXPECT_EQ(r.dropped_frames(), 1u) << "0xFFFFFFF0 precedes 1 across the wrap";
  EXPECT_TRUE(r.push(frame_fragments(3, 2)[1]).has_value());
}

TEST(Reassembler, FrameLengthFieldDoesNotSizeTheOutput) {
  Reassembler r;
  auto f = frame_fragments(2, 1)[0];
  f.frame_len = 0xFFFFFFFF;
  auto out = r.push(std::move(f));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->bytes, frame_bytes(2, 1));
  EXPECT_EQ(out->frame_len, 0xFFFFFFFFu);
  // The size alone would not reveal a buffer reserved from the length field; the capacity does,
  // since only 4 bytes arrived.
  EXPECT_LT(out->bytes.capacity(), 1024u);
}

}  // namespace
}  // namespace tr::proto
