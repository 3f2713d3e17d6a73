// AVX2 backend: 8 inputs at once. Built with -mavx2 (see CMakeLists.txt);
// only called after the processor was seen to support it.
#include <immintrin.h>

#include "blake3_simd.hpp"

namespace tr::base::blake3_detail {
namespace {

// Gives the shared hash_exact loop its AVX2 operations, so that one pass compresses eight inputs.
// Each state register holds the same 32-bit word of eight inputs, one per lane, and the arithmetic
// never mixes lanes. Message bytes enter through load_msg, which turns them from input order into
// word order, and hash8_avx2 binds these operations to the loop.
struct Avx2 {
  using T = __m256i;
  static constexpr std::size_t kLanes = 8;
  static T add(T a, T b) { return _mm256_add_epi32(a, b); }
  static T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
  static T set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  // A rotation by 16 moves whole bytes, so one byte shuffle replaces two shifts and an or. The
  // shuffle works within each 128-bit half, which is why the sixteen indices appear twice.
  static T rot16(T x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                   7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static T rot12(T x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static T rot8(T x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5,
                                                   6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static T rot7(T x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
  static T load_aligned(const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const T*>(p)); }
  static void store_aligned(std::uint32_t* p, T x) { _mm256_store_si256(reinterpret_cast<T*>(p), x); }

  // 8x8 transpose of 32-bit words: rows are inputs, afterwards v[k] = word k.
  static void transpose(T* v) {
    // Unpacking interleaves within each 128-bit half, giving a0 b0 a1 b1 | a4 b4 a5 b5. In the
    // names, letters are inputs and digits are the word numbers held.
    T ab0145 = _mm256_unpacklo_epi32(v[0], v[1]);
    T ab2367 = _mm256_unpackhi_epi32(v[0], v[1]);
    T cd0145 = _mm256_unpacklo_epi32(v[2], v[3]);
    T cd2367 = _mm256_unpackhi_epi32(v[2], v[3]);
    T ef0145 = _mm256_unpacklo_epi32(v[4], v[5]);
    T ef2367 = _mm256_unpackhi_epi32(v[4], v[5]);
    T gh0145 = _mm256_unpacklo_epi32(v[6], v[7]);
    T gh2367 = _mm256_unpackhi_epi32(v[6], v[7]);
    T abcd04 = _mm256_unpacklo_epi64(ab0145, cd0145);
    T abcd15 = _mm256_unpackhi_epi64(ab0145, cd0145);
    T abcd26 = _mm256_unpacklo_epi64(ab2367, cd2367);
    T abcd37 = _mm256_unpackhi_epi64(ab2367, cd2367);
    T efgh04 = _mm256_unpacklo_epi64(ef0145, gh0145);
    T efgh15 = _mm256_unpackhi_epi64(ef0145, gh0145);
    T efgh26 = _mm256_unpacklo_epi64(ef2367, gh2367);
    T efgh37 = _mm256_unpackhi_epi64(ef2367, gh2367);
    // 0x20 joins the low halves and 0x31 the high halves: abcd04 with efgh04 gives word 0 of the
    // eight inputs here and word 4 in v[4].
    v[0] = _mm256_permute2x128_si256(abcd04, efgh04, 0x20);
    v[1] = _mm256_permute2x128_si256(abcd15, efgh15, 0x20);
    v[2] = _mm256_permute2x128_si256(abcd26, efgh26, 0x20);
    v[3] = _mm256_permute2x128_si256(abcd37, efgh37, 0x20);
    v[4] = _mm256_permute2x128_si256(abcd04, efgh04, 0x31);
    v[5] = _mm256_permute2x128_si256(abcd15, efgh15, 0x31);
    v[6] = _mm256_permute2x128_si256(abcd26, efgh26, 0x31);
    v[7] = _mm256_permute2x128_si256(abcd37, efgh37, 0x31);
  }
  static void load_msg(const std::uint8_t* const* in, std::size_t off, T* m) {
    // A 64-byte block spans two registers per input, so its halves are transposed separately: h =
    // 1 reads from 32 bytes further on and fills m[8..15] with words 8 to 15.
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < 8; ++i) m[8 * h + i] = _mm256_loadu_si256(reinterpret_cast<const T*>(in[i] + off + 32 * h));
      transpose(m + 8 * h);
    }
  }
};

}  // namespace

// Needs eight input pointers, each to blocks * 64 readable bytes, and writes 8 * 32 = 256 bytes to
// out.
void hash8_avx2(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                std::uint8_t flags_end, std::uint8_t* out) {
  hash_exact<Avx2>(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace tr::base::blake3_detail
