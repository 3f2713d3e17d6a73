#pragma once
// Internals of BLAKE3 shared by the portable code and the SIMD backends.

#include <cstddef>
#include <cstdint>

namespace tr::base::blake3_detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kMaxSimdDegree = 16;

enum Flags : std::uint8_t {
  kChunkStart = 1,
  kChunkEnd = 2,
  kParent = 4,
  kRoot = 8,
};

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The message word order of each of the 7 rounds: each row is the previous one
// permuted by {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8}.
struct Schedule {
  std::uint8_t s[7][16];
};
constexpr Schedule make_schedule() {
  constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule sch{};
  for (std::uint8_t i = 0; i < 16; ++i) sch.s[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) sch.s[r][i] = sch.s[r - 1][perm[i]];
  return sch;
}
inline constexpr Schedule kSchedule = make_schedule();

// Hashes `count` inputs of `blocks` whole blocks each, independently, writing
// one 32-byte chaining value per input to `out`. Chunk inputs get counters
// counter, counter+1, ... (increment_counter) and parents all get counter.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                            const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                            std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);

// One backend hashes exactly its degree of inputs at once.
using HashExactFn = void (*)(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                             std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                             std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);

void hash4_sse41(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                 std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                 std::uint8_t flags_end, std::uint8_t* out);
void hash8_avx2(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                std::uint8_t flags_end, std::uint8_t* out);
void hash16_avx512(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                   std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                   std::uint8_t flags_end, std::uint8_t* out);

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len, std::uint64_t counter,
                       std::uint8_t flags);
void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]);

// Which implementation wide inputs use. Tests and benchmarks pin one;
// Auto is the best the processor supports.
enum class Backend { Auto, Portable, Sse41, Avx2, Avx512 };
bool backend_supported(Backend b);
// Returns false (and changes nothing) when the processor lacks it.
bool set_backend(Backend b);
Backend active_backend();
const char* backend_name(Backend b);

}  // namespace tr::base::blake3_detail
