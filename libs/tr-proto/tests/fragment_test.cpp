/*
 * Checks how fragment_frame cuts an encoded frame into VideoFragment packets: piece sizes, index
 * order, copied metadata, sequence numbers and refusal of oversized input. The sequence counter is
 * passed in by the caller and moved on by the call, so several tests check its final value as well
 * as the packets. Small frames are rejoined and compared byte for byte. Frames near the limits
 * come from a reserved mapping instead of a filled buffer, and the last test sends real fragments
 * through the packet encoder and decoder.
 */
#include "tr/proto/fragment.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace tr::proto {
namespace {

// Byte i holds i mod 256, so pieces joined in the wrong order show up: with pieces of 1140 bytes
// the second one starts at value 116, not 0.
Bytes counting_bytes(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

// The numbers all differ, so a mix-up between the timestamps and the frame id fails the field
// checks.
const FrameMeta kMeta{111, 222, 9, kFrameFlagKeyframe | kFrameFlagLtr, kCodecIdH264};

TEST(FragmentFrame, CutsFramesIntoPiecesInIndexOrder) {
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t piece_size;
    std::vector<std::size_t> payload_sizes;
  };
  // The sizes sit around the rounding edges: 2281 is 2 * 1140 + 1 and needs a third piece of one
  // byte, while 2280 divides evenly and must stop at two.
  const std::vector<Case> cases = {
      {"empty frame gives one empty fragment", 0, 1140, {0}},
      {"short frame fits one piece", 10, 1140, {10}},
      {"last piece carries the remainder", 2281, 1140, {1140, 1140, 1}},
      {"exact multiple has no empty tail", 2280, 1140, {1140, 1140}},
      {"piece size 0 behaves as 1", 3, 0, {1, 1, 1}},
      {"loopback piece size", 1157, kLoopbackPieceSize, {1156, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = counting_bytes(c.length);
    // Starting away from zero separates the sequence number from the fragment index; three pieces
    // take 500 to 502 and leave the counter at 503.
    std::uint32_t seq = 500;
    auto result = fragment_frame(kMeta, frame, c.piece_size, seq);
    ASSERT_TRUE(result.ok());
    const auto& packets = *result;
    ASSERT_EQ(packets.size(), c.payload_sizes.size());
    EXPECT_EQ(seq, 500u + packets.size());
    Bytes joined;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const VideoFragment* f = packets[i].get<VideoFragment>();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(packets[i].sequence, 500u + i);
      EXPECT_EQ(f->index, i);
      EXPECT_EQ(f->count, packets.size());
      EXPECT_EQ(f->frame_len, c.length);
      EXPECT_EQ(f->parity_count, 0);
      EXPECT_EQ(f->frame_id, kMeta.frame_id);
      EXPECT_EQ(f->capture_us, kMeta.capture_us);
      EXPECT_EQ(f->encode_done_us, kMeta.encode_done_us);
      EXPECT_EQ(f->flags, kMeta.flags);
      EXPECT_EQ(f->codec, kMeta.codec);
      EXPECT_EQ(f->payload.size(), c.payload_sizes[i]);
      joined.insert(joined.end(), f->payload.begin(), f->payload.end());
    }
    EXPECT_EQ(joined, frame);
  }
}

// Unsigned overflow is part of the contract: three pieces starting at 0xFFFFFFFE take that number,
// 0xFFFFFFFF and 0, and the counter ends at 1.
TEST(FragmentFrame, SequenceCounterWrapsAroundZero) {
  std::uint32_t seq = 0xFFFFFFFE;
  auto result = fragment_frame(kMeta, counting_bytes(30), 10, seq);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ((*result)[0].sequence, 0xFFFFFFFEu);
  EXPECT_EQ((*result)[1].sequence, 0xFFFFFFFFu);
  EXPECT_EQ((*result)[2].sequence, 0u);
  EXPECT_EQ(seq, 1u);
}

// A readable address range of any length that costs no memory: fragment_frame
// refuses oversized frames before reading them.
class ReservedRange {
 public:
  explicit ReservedRange(std::size_t size) : size_(size) {
    addr_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~ReservedRange() {
    if (addr_ != MAP_FAILED) munmap(addr_, size_);
  }
  // The destructor unmaps the range, so a copy would unmap the same addresses a second time.
  ReservedRange(const ReservedRange&) = delete;
  ReservedRange& operator=(const ReservedRange&) = delete;
  bool ok() const { return addr_ != MAP_FAILED; }
  ByteView view() const { return {static_cast<const std::uint8_t*>(addr_), size_}; }

 private:
  std::size_t size_;
  void* addr_;
};

TEST(FragmentFrame, RefusesFramesBeyondTheWireLimits) {
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t piece_size;
    std::optional<std::string> error;
  };
  // The 4 GiB case uses pieces of 1 MiB, which makes only 4096 of them, so the length check alone
  // can refuse it. The frame one byte longer with pieces of 1 byte breaks both limits, and the
  // message shows which check runs first.
  const std::vector<Case> cases = {
      {"65535 pieces are allowed", 65535, 1, std::nullopt},
      {"65536 pieces are too many", 65536, 1, "frame too large to fragment"},
      {"65535 video pieces are allowed", 65535 * kVideoPieceSize, kVideoPieceSize, std::nullopt},
      {"one byte more is too many", 65535 * kVideoPieceSize + 1, kVideoPieceSize, "frame too large to fragment"},
      {"piece count is checked before length", 0x1'0000'0001ull, 1, "frame too large to fragment"},
      {"4 GiB exactly is too long", 0x1'0000'0000ull, 1u << 20, "frame larger than 4 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReservedRange frame(c.length);
    ASSERT_TRUE(frame.ok());
    std::uint32_t seq = 7;
    auto result = fragment_frame(kMeta, frame.view(), c.piece_size, seq);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), *c.error);
      EXPECT_EQ(seq, 7u) << "a refused frame takes no sequence numbers";
    } else {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->size(), 65535u);
      EXPECT_EQ(result->back().get<VideoFragment>()->index, 65534);
    }
  }
}

TEST(FragmentFrame, FragmentsSurviveTheCodec) {
  std::uint32_t seq = 1;
  auto result = fragment_frame(kMeta, counting_bytes(2500), kVideoPieceSize, seq);
  ASSERT_TRUE(result.ok());
  for (const Packet& p : *result) {
    Bytes wire = encode_packet_to_vec(p);
    // A fragment has 44 bytes ahead of its payload, which bounds the datagram at 44 plus one
    // piece.
    EXPECT_LE(wire.size(), 44u + kVideoPieceSize);
    auto back = decode_packet(wire);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, p);
  }
}

}  // namespace
}  // namespace tr::proto
