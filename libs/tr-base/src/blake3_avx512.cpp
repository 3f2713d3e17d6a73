// AVX-512 backend: 16 inputs at once, one 64-byte block per register. Built
// with -mavx512f (see CMakeLists.txt); only called after the processor was
// seen to support it.
#include <immintrin.h>

#include "blake3_simd.hpp"

namespace tr::base::blake3_detail {
namespace {

// Gives the shared hash_exact loop its AVX-512 operations, so that one pass compresses sixteen
// inputs. A register holds either one input's whole block, as loaded, or one 32-bit word of
// sixteen inputs, as the rounds need it; transpose turns the first form into the second.
// hash16_avx512 binds these operations to the loop.
struct Avx512 {
  using T = __m512i;
  static constexpr std::size_t kLanes = 16;
  static T add(T a, T b) { return _mm512_add_epi32(a, b); }
  static T xor_(T a, T b) { return _mm512_xor_si512(a, b); }
  static T set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  // AVX-512F rotates 32-bit lanes in one instruction. The byte shuffle the narrower backends use
  // would need AVX-512BW at this width, which -mavx512f does not enable.
  static T rot16(T x) { return _mm512_ror_epi32(x, 16); }
  static T rot12(T x) { return _mm512_ror_epi32(x, 12); }
  static T rot8(T x) { return _mm512_ror_epi32(x, 8); }
  static T rot7(T x) { return _mm512_ror_epi32(x, 7); }
  static T load_aligned(const std::uint32_t* p) { return _mm512_load_si512(p); }
  static void store_aligned(std::uint32_t* p, T x) { _mm512_store_si512(p, x); }

  // 16x16 transpose: v[i] is input i's block; afterwards v[k] = word k of all.
  static void transpose(T* v) {
    // Unpacking stays within each 128-bit lane: lane L of ab0 holds words 4L and 4L+1 of inputs 0
    // and 1, interleaved, and ab2 holds words 4L+2 and 4L+3.
    T ab0 = _mm512_unpacklo_epi32(v[0], v[1]), ab2 = _mm512_unpackhi_epi32(v[0], v[1]);
    T cd0 = _mm512_unpacklo_epi32(v[2], v[3]), cd2 = _mm512_unpackhi_epi32(v[2], v[3]);
    T ef0 = _mm512_unpacklo_epi32(v[4], v[5]), ef2 = _mm512_unpackhi_epi32(v[4], v[5]);
    T gh0 = _mm512_unpacklo_epi32(v[6], v[7]), gh2 = _mm512_unpackhi_epi32(v[6], v[7]);
    T ij0 = _mm512_unpacklo_epi32(v[8], v[9]), ij2 = _mm512_unpackhi_epi32(v[8], v[9]);
    T kl0 = _mm512_unpacklo_epi32(v[10], v[11]), kl2 = _mm512_unpackhi_epi32(v[10], v[11]);
    T mn0 = _mm512_unpacklo_epi32(v[12], v[13]), mn2 = _mm512_unpackhi_epi32(v[12], v[13]);
    T op0 = _mm512_unpacklo_epi32(v[14], v[15]), op2 = _mm512_unpackhi_epi32(v[14], v[15]);
    // q[g][k]: 128-bit lane L holds word 4L+k of the four inputs of group g.
    T q[4][4] = {
        {_mm512_unpacklo_epi64(ab0, cd0), _mm512_unpackhi_epi64(ab0, cd0), _mm512_unpacklo_epi64(ab2, cd2),
         _mm512_unpackhi_epi64(ab2, cd2)},
        {_mm512_unpacklo_epi64(ef0, gh0), _mm512_unpackhi_epi64(ef0, gh0), _mm512_unpacklo_epi64(ef2, gh2),
         _mm512_unpackhi_epi64(ef2, gh2)},
        {_mm512_unpacklo_epi64(ij0, kl0), _mm512_unpackhi_epi64(ij0, kl0), _mm512_unpacklo_epi64(ij2, kl2),
         _mm512_unpackhi_epi64(ij2, kl2)},
        {_mm512_unpacklo_epi64(mn0, op0), _mm512_unpackhi_epi64(mn0, op0), _mm512_unpacklo_epi64(mn2, op2),
         _mm512_unpackhi_epi64(mn2, op2)},
    };
    // What remains is to move whole 128-bit lanes. q already holds the complete data, so v can be
    // overwritten as the loop goes.
    for (int k = 0; k < 4; ++k) {
      T x = _mm512_shuffle_i32x4(q[0][k], q[1][k], 0x44);  // lanes 0,1 of group 0 then of group 1
      T y = _mm512_shuffle_i32x4(q[0][k], q[1][k], 0xEE);  // lanes 2,3
      T z = _mm512_shuffle_i32x4(q[2][k], q[3][k], 0x44);
      T w = _mm512_shuffle_i32x4(q[2][k], q[3][k], 0xEE);
      // 0x88 takes lanes 0 and 2 of each source, 0xDD lanes 1 and 3. For k = 1, x and z carry
      // words 1 and 5, so v[1] gets word 1 and v[5] word 5 of inputs 0 to 15 in order; y and w
      // give words 9 and 13 the same way.
      v[k] = _mm512_shuffle_i32x4(x, z, 0x88);
      v[4 + k] = _mm512_shuffle_i32x4(x, z, 0xDD);
      v[8 + k] = _mm512_shuffle_i32x4(y, w, 0x88);
      v[12 + k] = _mm512_shuffle_i32x4(y, w, 0xDD);
    }
  }
  static void load_msg(const std::uint8_t* const* in, std::size_t off, T* m) {
    // One unaligned load takes a whole 64-byte block, so a single transpose yields the sixteen
    // message words.
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(in[i] + off);
    transpose(m);
  }
};

}  // namespace

// Needs sixteen input pointers, each to blocks * 64 readable bytes, and writes 16 * 32 = 512 bytes
// to out.
void hash16_avx512(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                   std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                   std::uint8_t flags_end, std::uint8_t* out) {
  hash_exact<Avx512>(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace tr::base::blake3_detail
