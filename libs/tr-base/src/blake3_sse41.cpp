// SSE4.1 backend: 4 inputs at once. Built with -msse4.1 (see CMakeLists.txt);
// only called after the processor was seen to support it.
#include <immintrin.h>

#include "blake3_simd.hpp"

namespace tr::base::blake3_detail {
namespace {

// Gives the shared hash_exact loop its SSE4.1 operations, so that one pass compresses four inputs.
// Each state register holds one 32-bit word of four inputs, load_msg brings message bytes into
// that layout, and hash4_sse41 binds these operations to the loop.
struct Sse41 {
  using T = __m128i;
  static constexpr std::size_t kLanes = 4;
  static T add(T a, T b) { return _mm_add_epi32(a, b); }
  static T xor_(T a, T b) { return _mm_xor_si128(a, b); }
  static T set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static T rot16(T x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  // 12 bits is not a whole number of bytes, so a shuffle cannot do it; the two shifts add up to 32
  // and leave no overlapping bits for the or.
  static T rot12(T x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static T rot8(T x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static T rot7(T x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
  static T load_aligned(const std::uint32_t* p) { return _mm_load_si128(reinterpret_cast<const T*>(p)); }
  static void store_aligned(std::uint32_t* p, T x) { _mm_store_si128(reinterpret_cast<T*>(p), x); }

  // Rows are inputs, columns words: afterwards v[k] holds word k of every input.
  static void transpose(T* v) {
    // ab01 is a0 b0 a1 b1 and cd01 is c0 d0 c1 d1; joining their low 64 bits gives a0 b0 c0 d0,
    // word 0 of the four inputs.
    T ab01 = _mm_unpacklo_epi32(v[0], v[1]);
    T ab23 = _mm_unpackhi_epi32(v[0], v[1]);
    T cd01 = _mm_unpacklo_epi32(v[2], v[3]);
    T cd23 = _mm_unpackhi_epi32(v[2], v[3]);
    v[0] = _mm_unpacklo_epi64(ab01, cd01);
    v[1] = _mm_unpackhi_epi64(ab01, cd01);
    v[2] = _mm_unpacklo_epi64(ab23, cd23);
    v[3] = _mm_unpackhi_epi64(ab23, cd23);
  }
  static void load_msg(const std::uint8_t* const* in, std::size_t off, T* m) {
    // A register holds a quarter of a block, so four transposes are needed: q = 2 reads bytes 32
    // to 47 of each block and fills m[8..11].
    for (int q = 0; q < 4; ++q) {
      for (int i = 0; i < 4; ++i) m[4 * q + i] = _mm_loadu_si128(reinterpret_cast<const T*>(in[i] + off + 16 * q));
      transpose(m + 4 * q);
    }
  }
};

}  // namespace

// Needs four input pointers, each to blocks * 64 readable bytes, and writes 4 * 32 = 128 bytes to
// out.
void hash4_sse41(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                 std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                 std::uint8_t flags_end, std::uint8_t* out) {
  hash_exact<Sse41>(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace tr::base::blake3_detail
