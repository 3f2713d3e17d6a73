// The byte ring's storage: bytes keep their order when it moves to smaller
// or reused storage, wrapped round or not, and the store stays in bounds.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "byte_ring.hpp"

namespace tr::stream {
namespace {

using tr::base::Bytes;
using tr::base::ByteView;

Bytes counting(std::size_t n, std::uint8_t from) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

Bytes contents(const ByteRing& ring) {
  Bytes out(ring.size());
  ring.copy_out(0, out.data(), out.size());
  return out;
}

TEST(ByteRing, ShrinkKeepsTheBytesInOrder) {
  struct Case {
    const char* name;
    std::size_t grow_to;   // bytes appended first (sets the storage)
    std::size_t dropped;   // then dropped from the front
    std::size_t appended;  // then appended again (wraps when past the end)
    std::size_t want;
    std::size_t capacity_after;
  };
  const Case cases[] = {
      {"wrapped_round", 65'536, 60'000, 6'000, 4'096, 16'384},
      {"not_wrapped", 65'536, 62'000, 0, 1'000, 4'096},
      {"less_than_four_times_the_want_stays", 65'536, 60'000, 0, 16'385, 65'536},
      {"never_below_what_it_holds", 65'536, 1'000, 0, 4'096, 65'536},
  };
  for (const Case& c : cases) {
    ByteRing ring;
    ring.append(counting(c.grow_to, 0));
    ring.drop_front(c.dropped);
    ring.append(counting(c.appended, 7));
    const Bytes before = contents(ring);
    ring.shrink_to(c.want);
    EXPECT_EQ(ring.capacity(), c.capacity_after) << c.name;
    EXPECT_EQ(contents(ring), before) << c.name;
    ring.append(counting(100, 3));  // still a working ring after the move
    Bytes expected = before;
    const Bytes tail = counting(100, 3);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(contents(ring), expected) << c.name;
  }
}

TEST(ByteRing, StorageGoesBackToTheStoreAndComesOutAgain) {
  auto store = std::make_shared<RingStore>(100'000);
  {
    ByteRing ring(store);
    ring.append(counting(60'000, 0));  // 4 KiB .. 64 KiB on the way
  }
  // The 64 KiB block and the smaller ones it outgrew, within the bound.
  EXPECT_LE(store->bytes(), 100'000u);
  EXPECT_GE(store->bytes(), 65'536u);
  ByteRing again(store);
  again.append(counting(60'000, 9));
  EXPECT_EQ(contents(again), counting(60'000, 9));
  EXPECT_LT(store->bytes(), 65'536u) << "the 64 KiB block was taken again";

  RingStore small(10'000);
  small.give(std::make_unique<std::uint8_t[]>(16'384), 16'384);
  EXPECT_EQ(small.bytes(), 0u) << "a block larger than the bound is freed";
  small.give(std::make_unique<std::uint8_t[]>(8'192), 8'192);
  small.give(std::make_unique<std::uint8_t[]>(4'096), 4'096);
  EXPECT_EQ(small.bytes(), 4'096u) << "older blocks make way for the newest";
  EXPECT_EQ(small.take(8'192).buf, nullptr);
  EXPECT_EQ(small.take(4'096).cap, 4'096u);
}

TEST(ByteRing, TakesTheSmallestKeptBlockThatHoldsItAndGrowsWithinIt) {
  auto store = std::make_shared<RingStore>(1u << 20);
  for (std::size_t cap : {262'144u, 16'384u, 65'536u}) store->give(std::make_unique<std::uint8_t[]>(cap), cap);
  ByteRing ring(store);
  ring.append(counting(20'000, 0));
  EXPECT_EQ(ring.held(), 65'536u) << "the smallest block of at least 32 KiB";
  EXPECT_EQ(ring.capacity(), 32'768u);
  EXPECT_EQ(store->bytes(), 262'144u + 16'384u);

  // Wrapped round its 32 KiB, then grown to 64 KiB within the same block:
  // the bytes keep their order and the store is not asked again.
  ring.drop_front(18'000);
  Bytes expected = counting(20'000, 0);
  expected.erase(expected.begin(), expected.begin() + 18'000);
  const Bytes more = counting(40'000, 5);
  ring.append(ByteView(more).first(14'000));
  ring.append(ByteView(more).subspan(14'000));
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(ring.held(), 65'536u);
  EXPECT_EQ(ring.capacity(), 65'536u);
  EXPECT_EQ(contents(ring), expected);
  EXPECT_EQ(store->bytes(), 262'144u + 16'384u);

  // Past its block it moves to the next that holds it, and gives this one back.
  ring.append(counting(30'000, 9));
  const Bytes tail = counting(30'000, 9);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(ring.held(), 262'144u);
  EXPECT_EQ(contents(ring), expected);
  EXPECT_EQ(store->bytes(), 65'536u + 16'384u);
}

TEST(ByteRing, StorageOfAStoreThatIsGoneServesTheNextOne) {
  constexpr std::size_t kBlock = 524'288;
  {
    auto gone = std::make_shared<RingStore>(1u << 20, 0, true);
    ByteRing ring(gone);
    ring.append(counting(300'000, 0));
    ASSERT_EQ(ring.held(), kBlock);
  }
  const std::size_t spare = SpareRingBlocks::get().bytes();
  ASSERT_GE(spare, kBlock);
  auto next = std::make_shared<RingStore>(1u << 20, 0, true);
  ByteRing ring(next);
  ring.append(counting(300'000, 1));
  EXPECT_EQ(ring.held(), kBlock);
  EXPECT_EQ(SpareRingBlocks::get().bytes(), spare - kBlock);
  EXPECT_EQ(contents(ring), counting(300'000, 1));

  // A store of its own keeps its blocks to itself.
  RingStore own(1u << 20);
  EXPECT_EQ(own.take(4'096).buf, nullptr);
}

TEST(ByteRing, ShrinkingKeepsTheBlockToGrowInAgain) {
  ByteRing ring;
  ring.append(counting(65'536, 0));
  ring.drop_front(62'000);
  ring.append(counting(1'000, 7));  // wraps round
  const Bytes before = contents(ring);
  ring.shrink_to(4'096);
  EXPECT_EQ(ring.capacity(), 8'192u);
  EXPECT_EQ(ring.held(), 65'536u);
  EXPECT_EQ(contents(ring), before);
  ring.append(counting(50'000, 1));
  Bytes expected = before;
  const Bytes tail = counting(50'000, 1);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(ring.capacity(), 65'536u);
  EXPECT_EQ(ring.held(), 65'536u);
  EXPECT_EQ(contents(ring), expected);
}

}  // namespace
}  // namespace tr::stream
