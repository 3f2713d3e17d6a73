#pragma once
// BLAKE3 (default hash mode, with extendable output). Wide inputs are hashed
// many chunks at a time with the widest SIMD unit the processor offers
// (AVX-512, AVX2 or SSE4.1, picked once at run time); everything else runs on
// the portable compression function. All paths give identical digests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tr/base/bytes.hpp"

namespace tr::base {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental hasher; update() may be called with pieces of any size.
class Blake3 {
 public:
  Blake3();
  void update(ByteView data);
  // The first 32 output bytes. The hasher stays usable: more input may follow.
  Blake3Digest finalize() const;
  // Any number of output bytes (the extendable output).
  void finalize_xof(std::span<std::uint8_t> out) const;

  // The chunk being filled (layout shared with the implementation).
  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t chunk_counter;
    std::uint8_t buf[64];
    std::uint8_t buf_len;
    std::uint8_t blocks_compressed;
  };

 private:
  void push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter);
  void merge_cv_stack(std::uint64_t total_chunks);

  std::uint32_t key_[8];
  ChunkState chunk_;
  std::uint8_t cv_stack_len_ = 0;
  // One entry per level of the tree: 54 levels cover 2^64 bytes.
  std::uint8_t cv_stack_[(54 + 1) * 32];
};

Blake3Digest blake3(ByteView data);
// 64 lower-case hexadecimal characters.
std::string blake3_hex(ByteView data);

}  // namespace tr::base
