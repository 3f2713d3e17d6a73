/*
 * Compresses N inputs of equal length in lockstep, where N is the lane count of the vector type V.
 * hash_exact keeps the chaining values with one register per state word, fetches each block
 * through V::load_msg, runs seven rounds of round_fn, which calls g eight times, and folds the
 * result back into the chaining values. V must supply the arithmetic, the rotations, the aligned
 * loads and stores and a load_msg that delivers word k of each input in m[k].
 */
#pragma once
// The many-inputs-at-once compression loop, written once over a vector type.
// Included only by the per-ISA files, each compiled with its own target flags;
// everything here lives in an anonymous namespace so that no instantiation is
// shared between files built for different processors.

#include <cstdint>
#include <cstring>

#include "blake3_impl.hpp"

namespace tr::base::blake3_detail {
namespace {

// Each step uses the value the step before has just written, so the order is fixed. The rotations
// are to the right, by 16, 12, 8 and 7.
template <class V>
inline void g(typename V::T* v, int a, int b, int c, int d, typename V::T x, typename V::T y) {
  v[a] = V::add(V::add(v[a], v[b]), x);
  v[d] = V::rot16(V::xor_(v[d], v[a]));
  v[c] = V::add(v[c], v[d]);
  v[b] = V::rot12(V::xor_(v[b], v[c]));
  v[a] = V::add(V::add(v[a], v[b]), y);
  v[d] = V::rot8(V::xor_(v[d], v[a]));
  v[c] = V::add(v[c], v[d]);
  v[b] = V::rot7(V::xor_(v[b], v[c]));
}

// Seen as a 4x4 matrix, v is mixed by columns first and then by diagonals. The four calls of each
// group touch separate words, but the diagonals need the finished columns.
template <class V>
inline void round_fn(typename V::T* v, const typename V::T* m, int r) {
  const std::uint8_t* s = kSchedule.s[r];
  g<V>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g<V>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g<V>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g<V>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g<V>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g<V>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g<V>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g<V>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <class V>
void hash_exact(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                std::uint8_t flags_end, std::uint8_t* out) {
  using T = typename V::T;
  constexpr std::size_t N = V::kLanes;
  T h[8];
  for (int i = 0; i < 8; ++i) h[i] = V::set1(key[i]);
  alignas(64) std::uint32_t lo[N];
  alignas(64) std::uint32_t hi[N];
  for (std::size_t i = 0; i < N; ++i) {
    // The sum is made in 64 bits before it is split, so a carry reaches the high word: counter
    // 0xFFFFFFFF in lane 1 gives lo 0 and hi 1.
    std::uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const T counter_lo = V::load_aligned(lo);
  const T counter_hi = V::load_aligned(hi);
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    // With a single block, the start and end flags are both set on it. Otherwise the reset at the
    // loop's end drops the start flag after the first block.
    if (b + 1 == blocks) block_flags |= flags_end;
    T m[16];
    V::load_msg(inputs, b * kBlockLen, m);
    T v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               V::set1(kIv[0]),
               V::set1(kIv[1]),
               V::set1(kIv[2]),
               V::set1(kIv[3]),
               counter_lo,
               counter_hi,
               V::set1(static_cast<std::uint32_t>(kBlockLen)),
               V::set1(block_flags)};
    for (int r = 0; r < 7; ++r) round_fn<V>(v, m, r);
    for (int i = 0; i < 8; ++i) h[i] = V::xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  // The registers are grouped by word but out is grouped by input, so the copy transposes back:
  // word i of a lane lands at lane * 32 + i * 4.
  alignas(64) std::uint32_t words[8][N];
  for (int i = 0; i < 8; ++i) V::store_aligned(words[i], h[i]);
  for (std::size_t lane = 0; lane < N; ++lane)
    for (int i = 0; i < 8; ++i) std::memcpy(out + lane * 32 + i * 4, &words[i][lane], 4);  // little-endian host
}

}  // namespace
}  // namespace tr::base::blake3_detail
