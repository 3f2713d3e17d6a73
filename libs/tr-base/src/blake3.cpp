/*
 * Computes BLAKE3 digests of any length from input given in pieces. Input fills one chunk at a
 * time or, when more than a chunk is at hand, goes as whole subtrees through a recursive path that
 * hashes many chunks at once with the widest vector code chosen. The resulting chaining values
 * wait on a stack of finished subtrees, which finalizing folds from right to left into the root.
 * The root compression differs from all others by a flag, so merges that might turn out to be the
 * root are put off until more input arrives. The chosen backend is shared by the whole process.
 */
#include "tr/base/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "blake3_impl.hpp"
#include "tr/base/hex.hpp"

namespace tr::base {
namespace blake3_detail {
namespace {

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);  // little-endian host (x86-64)
  return v;
}
// Writes in the host's byte order, which must be little-endian as in load32.
inline void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline std::uint32_t rotr(std::uint32_t x, int n) { return std::rotr(x, n); }

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// Builds the 16-word state (chaining value, four constant words, counter, length, flags) and runs
// the seven rounds. The state is left unfolded, because compress_in_place and compress_xof combine
// its halves differently.
void compress_pre(std::uint32_t state[16], const std::uint32_t cv[8], const std::uint8_t block[64],
                  std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) state[i] = cv[i];
  for (int i = 0; i < 4; ++i) state[8 + i] = kIv[i];
  state[12] = static_cast<std::uint32_t>(counter);
  state[13] = static_cast<std::uint32_t>(counter >> 32);
  state[14] = block_len;
  state[15] = flags;
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* s = kSchedule.s[r];
    // Four calls mix the columns of the 4 by 4 state, the next four its diagonals; the schedule
    // row picks which message words each round uses.
    g(state, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(state, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(state, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(state, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(state, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(state, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(state, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(state, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

// Hashes one input of full 64-byte blocks. The start flag goes on the first block and the end flag
// on the last, so a single block gets both.
void hash_one_portable(const std::uint8_t* input, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                       std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t out[32]) {
  std::uint32_t cv[8];
  std::memcpy(cv, key, 32);
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    compress_in_place(cv, input + b * kBlockLen, kBlockLen, counter, block_flags);
    block_flags = flags;
  }
  for (int i = 0; i < 8; ++i) store32(out + 4 * i, cv[i]);
}

bool cpu_has(Backend b) {
  switch (b) {
    case Backend::Auto:
    case Backend::Portable: return true;
    case Backend::Sse41: return __builtin_cpu_supports("sse4.1");
    case Backend::Avx2: return __builtin_cpu_supports("avx2");
    case Backend::Avx512: return __builtin_cpu_supports("avx512f");
  }
  return false;
}

Backend best_backend() {
  // Widest first: the first backend the processor supports is taken.
  for (Backend b : {Backend::Avx512, Backend::Avx2, Backend::Sse41})
    if (cpu_has(b)) return b;
  return Backend::Portable;
}

// Auto means not chosen yet. Relaxed order is enough, since no other data is published through
// this value, and threads racing through current() for the first time work out the same answer.
std::atomic<Backend> g_backend{Backend::Auto};

Backend current() {
  Backend b = g_backend.load(std::memory_order_relaxed);
  if (b == Backend::Auto) {
    b = best_backend();
    g_backend.store(b, std::memory_order_relaxed);
  }
  return b;
}

// How many inputs the widest unit of hash_many takes at once; compress_subtree_wide sizes its
// leaves by it.
std::size_t simd_degree() {
  switch (current()) {
    case Backend::Avx512: return 16;
    case Backend::Avx2: return 8;
    case Backend::Sse41: return 4;
    default: return 1;
  }
}

// Hashes any number of inputs, widest unit first, the remainder on narrower ones.
void hash_many(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks, const std::uint32_t key[8],
               std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
               std::uint8_t flags_end, std::uint8_t* out) {
  struct Unit {
    std::size_t lanes;
    HashExactFn fn;
  };
  Unit units[3];
  std::size_t n_units = 0;
  Backend b = current();
  // Units must be listed from wide to narrow, because the loop below moves to the next one when
  // too few inputs remain. With AVX-512 in use, 29 inputs go as 16, 8 and 4, and the last one
  // through the portable code.
  if (b == Backend::Avx512) units[n_units++] = {16, hash16_avx512};
  if (b == Backend::Avx512 || b == Backend::Avx2) units[n_units++] = {8, hash8_avx2};
  if (b != Backend::Portable) units[n_units++] = {4, hash4_sse41};
  for (std::size_t u = 0; u < n_units; ++u) {
    while (count >= units[u].lanes) {
      units[u].fn(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
      inputs += units[u].lanes;
      count -= units[u].lanes;
      // Chunks are numbered by their place in the input, so the counter moves on with them; parent
      // nodes all use the same counter.
      if (increment_counter) counter += units[u].lanes;
      out += units[u].lanes * 32;
    }
  }
  while (count > 0) {
    hash_one_portable(*inputs, blocks, key, counter, flags, flags_start, flags_end, out);
    ++inputs;
    --count;
    if (increment_counter) ++counter;
    out += 32;
  }
}

// One compression whose result is either a chaining value or root output.
struct Output {
  std::uint32_t input_cv[8];
  std::uint8_t block[64];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  // Works on a copy of input_cv, so the same Output can still give root bytes or be asked again.
  void chaining_value(std::uint8_t out[32]) const {
    std::uint32_t cv[8];
    std::memcpy(cv, input_cv, 32);
    compress_in_place(cv, block, block_len, counter, flags);
    for (int i = 0; i < 8; ++i) store32(out + 4 * i, cv[i]);
  }
  // The root is compressed again for every 64 bytes wanted, with the output block's index in place
  // of the stored counter. 100 bytes take two compressions, 64 bytes from the first and 36 from
  // the second.
  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    std::size_t pos = 0;
    std::uint8_t wide[64];
    while (pos < out.size()) {
      compress_xof(input_cv, block, block_len, output_block, flags | kRoot, wide);
      std::size_t take = std::min<std::size_t>(64, out.size() - pos);
      std::memcpy(out.data() + pos, wide, take);
      pos += take;
      ++output_block;
    }
  }
};

// The block holds the left child's value, then the right child's. It is copied, so the caller may
// overwrite its own buffer afterwards.
Output parent_output(const std::uint8_t block[64], const std::uint32_t key[8]) {
  Output o{};
  std::memcpy(o.input_cv, key, 32);
  std::memcpy(o.block, block, 64);
  o.block_len = 64;
  o.counter = 0;
  o.flags = kParent;
  return o;
}

// A chunk hashed block by block (the chunk being filled, or a short one).
using Chunk = Blake3::ChunkState;

std::size_t chunk_len(const Chunk& c) { return kBlockLen * c.blocks_compressed + c.buf_len; }
std::uint8_t start_flag(const Chunk& c) { return c.blocks_compressed == 0 ? kChunkStart : 0; }

// Adds input to a chunk but holds back its latest block, even a full one, because the last block
// needs the end flag and perhaps the root flag, which chunk_output and its callers add. The caller
// must not push the chunk past kChunkLen.
void chunk_update(Chunk& c, const std::uint8_t* in, std::size_t n) {
  if (c.buf_len > 0) {
    std::size_t take = std::min<std::size_t>(kBlockLen - c.buf_len, n);
    std::memcpy(c.buf + c.buf_len, in, take);
    c.buf_len = static_cast<std::uint8_t>(c.buf_len + take);
    in += take;
    n -= take;
    // A full buffer is compressed only once more bytes follow it; until then it may be the chunk's
    // last block.
    if (n > 0) {
      compress_in_place(c.cv, c.buf, kBlockLen, c.chunk_counter, start_flag(c));
      ++c.blocks_compressed;
      c.buf_len = 0;
    }
  }
  // Strictly greater, for the same reason: 128 bytes into an empty chunk compress one block and
  // keep 64 bytes in the buffer.
  while (n > kBlockLen) {
    compress_in_place(c.cv, in, kBlockLen, c.chunk_counter, start_flag(c));
    ++c.blocks_compressed;
    in += kBlockLen;
    n -= kBlockLen;
  }
  if (n > 0) {
    // The buffer is empty whenever bytes are left here, so at most 64 of them fit.
    std::memcpy(c.buf + c.buf_len, in, n);
    c.buf_len = static_cast<std::uint8_t>(c.buf_len + n);
  }
}

// Describes the chunk's last compression without changing the chunk, so a hash can be finalized
// and then updated further. The zeroed Output pads a short block, and an untouched chunk gives a
// block of length 0 with both start and end flags.
Output chunk_output(const Chunk& c) {
  Output o{};
  std::memcpy(o.input_cv, c.cv, 32);
  std::memcpy(o.block, c.buf, c.buf_len);
  o.block_len = c.buf_len;
  o.counter = c.chunk_counter;
  o.flags = static_cast<std::uint8_t>(start_flag(c) | kChunkEnd);
  return o;
}

Chunk new_chunk(const std::uint32_t key[8], std::uint64_t counter) {
  Chunk c{};
  std::memcpy(c.cv, key, 32);
  c.chunk_counter = counter;
  return c;
}

// Largest power of two not above x (x > 0).
std::uint64_t round_down_pow2(std::uint64_t x) { return std::uint64_t{1} << (63 - std::countl_zero(x)); }

// The left subtree of an input of more than one chunk: the largest power of
// two of chunks that leaves at least one byte on the right.
std::size_t left_len(std::size_t len) {
  // Needs len above kChunkLen, or the rounding would get 0. The - 1 keeps the right side from
  // being empty: exactly four chunks count as three and put two on the left, while four chunks and
  // a byte put four there.
  std::size_t full_chunks = (len - 1) / kChunkLen;
  return round_down_pow2(full_chunks) * kChunkLen;
}

// Writes one chaining value per chunk, in input order, and returns their number. len must not
// exceed kMaxSimdDegree chunks, which the caller ensures by checking against simd_degree.
std::size_t compress_chunks_parallel(const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                                     std::uint64_t counter, std::uint8_t* out) {
  const std::uint8_t* chunks[kMaxSimdDegree];
  std::size_t n = 0;
  std::size_t pos = 0;
  while (len - pos >= kChunkLen) {
    chunks[n++] = in + pos;
    pos += kChunkLen;
  }
  hash_many(chunks, n, kChunkLen / kBlockLen, key, counter, true, 0, kChunkStart, kChunkEnd, out);
  if (len > pos) {
    // The partial chunk at the end cannot join the fixed-length batch, so it is hashed alone under
    // the next chunk number.
    Chunk c = new_chunk(key, counter + n);
    chunk_update(c, in + pos, len - pos);
    chunk_output(c).chaining_value(out + n * 32);
    return n + 1;
  }
  return n;
}

// Joins neighbouring values into parents, one tree level per call, and returns how many remain. An
// odd last value moves up unchanged: five values become three.
std::size_t compress_parents_parallel(const std::uint8_t* cvs, std::size_t n_cvs, const std::uint32_t key[8],
                                      std::uint8_t* out) {
  const std::uint8_t* parents[kMaxSimdDegree];
  std::size_t n = 0;
  while (n_cvs - 2 * n >= 2) {
    parents[n] = cvs + 2 * n * 32;
    ++n;
  }
  hash_many(parents, n, 1, key, 0, false, kParent, 0, 0, out);
  if (n_cvs > 2 * n) {
    std::memcpy(out + n * 32, cvs + 2 * n * 32, 32);
    return n + 1;
  }
  return n;
}

// Hashes a subtree of whole chunks (plus at most one partial chunk at its end)
// into at most simd_degree (at least 2 when there is more than one chunk)
// chaining values, written to `out`.
std::size_t compress_subtree_wide(const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                                  std::uint64_t counter, std::uint8_t* out) {
  std::size_t degree = simd_degree();
  if (len <= degree * kChunkLen) return compress_chunks_parallel(in, len, key, counter, out);
  std::size_t left = left_len(len);
  std::uint64_t right_counter = counter + left / kChunkLen;
  // A left side of several chunks gives at least two values even on the portable path, so the
  // right side's values must start after two slots, not one. The left side fills its slots
  // exactly, which keeps all values contiguous for the parents step.
  if (left > kChunkLen && degree == 1) degree = 2;
  std::uint8_t cv_array[2 * kMaxSimdDegree * 32];
  std::size_t left_n = compress_subtree_wide(in, left, key, counter, cv_array);
  std::size_t right_n = compress_subtree_wide(in + left, len - left, key, right_counter, cv_array + degree * 32);
  // Happens just when the degree is 1 and each side is one chunk. The two values are returned
  // unjoined, since their parent might be the root.
  if (left_n == 1) {
    std::memcpy(out, cv_array, 64);
    return 2;
  }
  return compress_parents_parallel(cv_array, left_n + right_n, key, out);
}

// A subtree of more than one chunk condensed to its two children's values.
void compress_subtree_to_parent_node(const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                                     std::uint64_t counter, std::uint8_t out[64]) {
  std::uint8_t cv_array[2 * kMaxSimdDegree * 32];
  std::size_t n = compress_subtree_wide(in, len, key, counter, cv_array);
  std::uint8_t out_array[kMaxSimdDegree * 32];
  // Stops at two values rather than one, because joining them might be the root compression. 16
  // values shrink to 8, 4 and then 2. The input must exceed one chunk, or there would be no second
  // value to copy.
  while (n > 2) {
    n = compress_parents_parallel(cv_array, n, key, out_array);
    std::memcpy(cv_array, out_array, n * 32);
  }
  std::memcpy(out, cv_array, 64);
}

}  // namespace

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len, std::uint64_t counter,
                       std::uint8_t flags) {
  std::uint32_t s[16];
  compress_pre(s, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

// The first 32 bytes equal the chaining value compress_in_place would give; the other 32 mix the
// input chaining value back into the second half of the state.
void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  std::uint32_t s[16];
  compress_pre(s, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, s[i] ^ s[i + 8]);
    store32(out + 32 + 4 * i, s[i + 8] ^ cv[i]);
  }
}

bool backend_supported(Backend b) { return cpu_has(b); }

// Changes the backend for every hash in the process. An unsupported choice returns false and
// leaves the current one; Auto is resolved at once to the best supported.
bool set_backend(Backend b) {
  if (!cpu_has(b)) return false;
  g_backend.store(b == Backend::Auto ? best_backend() : b, std::memory_order_relaxed);
  return true;
}

Backend active_backend() { return current(); }

const char* backend_name(Backend b) {
  switch (b) {
    case Backend::Auto: return "auto";
    case Backend::Portable: return "portable";
    case Backend::Sse41: return "sse4.1";
    case Backend::Avx2: return "avx2";
    case Backend::Avx512: return "avx512";
  }
  return "?";
}

}  // namespace blake3_detail

using namespace blake3_detail;

// The standard initial words serve as the key, which is BLAKE3's plain unkeyed mode.
Blake3::Blake3() {
  std::memcpy(key_, kIv, 32);
  chunk_ = {};
  std::memcpy(chunk_.cv, key_, 32);
  std::memset(cv_stack_, 0, sizeof cv_stack_);
}

// Joins the top two entries until there are as many as total_chunks has one bits, one per complete
// subtree. Entries for 2, 1 and 1 chunks with a total of 4 (binary 100) join twice into one.
void Blake3::merge_cv_stack(std::uint64_t total_chunks) {
  std::size_t post = static_cast<std::size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > post) {
    std::uint8_t* node = cv_stack_ + (cv_stack_len_ - 2) * 32;
    // Reads and writes the same place: parent_output has copied both children before the result
    // replaces the left one.
    parent_output(node, key_).chaining_value(node);
    --cv_stack_len_;
  }
}

// chunk_counter is the number of chunks before this value. Merging by that count, without the new
// value, puts off joins that involve it until more input shows they are not the root.
void Blake3::push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter) {
  merge_cv_stack(chunk_counter);
  std::memcpy(cv_stack_ + cv_stack_len_ * 32, cv, 32);
  ++cv_stack_len_;
}

void Blake3::update(ByteView data) {
  const std::uint8_t* in = data.data();
  std::size_t n = data.size();
  if (n == 0) return;
  Chunk& ch = chunk_;
  if (chunk_len(ch) > 0) {
    std::size_t take = std::min(kChunkLen - chunk_len(ch), n);
    chunk_update(ch, in, take);
    in += take;
    n -= take;
    // A chunk that has just become full stays in place, since without further input it may be the
    // root.
    if (n == 0) return;
    std::uint8_t cv[32];
    chunk_output(ch).chaining_value(cv);
    push_cv(cv, ch.chunk_counter);
    ch = new_chunk(key_, ch.chunk_counter + 1);
  }
  // Whole subtrees, aligned to the chunk counter, go through the wide path.
  while (n > kChunkLen) {
    // A subtree must start at a multiple of its own length, so the largest power of two that fits
    // is halved until it does. With two chunks done and five left, four becomes two.
    std::uint64_t subtree_len = round_down_pow2(n);
    std::uint64_t so_far = ch.chunk_counter * kChunkLen;
    while (((subtree_len - 1) & so_far) != 0) subtree_len /= 2;
    std::uint64_t subtree_chunks = subtree_len / kChunkLen;
    // The length is exactly one chunk here, and more input follows it, so it cannot be the root.
    if (subtree_len <= kChunkLen) {
      Chunk one = new_chunk(key_, ch.chunk_counter);
      chunk_update(one, in, subtree_len);
      std::uint8_t cv[32];
      chunk_output(one).chaining_value(cv);
      push_cv(cv, one.chunk_counter);
    } else {
      std::uint8_t pair[64];
      compress_subtree_to_parent_node(in, subtree_len, key_, ch.chunk_counter, pair);
      push_cv(pair, ch.chunk_counter);
      // The halves are pushed separately because their parent may be the root. The second half's
      // counter is advanced by the chunks in the first, so the merge before it sees the right
      // total.
      push_cv(pair + 32, ch.chunk_counter + subtree_chunks / 2);
    }
    ch.chunk_counter += subtree_chunks;
    in += subtree_len;
    n -= subtree_len;
  }
  if (n > 0) {
    chunk_update(ch, in, n);
    // The tail proves that no waiting join is the root, so they are done now. finalize_xof relies
    // on this: with bytes in the chunk it takes each stack entry as one complete left subtree.
    merge_cv_stack(ch.chunk_counter);
  }
}

void Blake3::finalize_xof(std::span<std::uint8_t> out) const {
  const Chunk& ch = chunk_;
  // Nothing on the stack means the input fits in one chunk, empty input included, and that chunk
  // is itself the root.
  if (cv_stack_len_ == 0) {
    chunk_output(ch).root_bytes(out);
    return;
  }
  Output output;
  std::size_t remaining;
  if (chunk_len(ch) > 0) {
    remaining = cv_stack_len_;
    output = chunk_output(ch);
  } else {
    // An empty chunk with a filled stack means the input ended with a subtree pushed as two
    // halves, so at least two entries exist and the top two form the rightmost parent.
    remaining = cv_stack_len_ - 2;
    output = parent_output(cv_stack_ + remaining * 32, key_);
  }
  // Each entry becomes the left child of everything to its right. The last parent is not condensed
  // to a chaining value but gives the root bytes below.
  while (remaining > 0) {
    --remaining;
    std::uint8_t block[64];
    std::memcpy(block, cv_stack_ + remaining * 32, 32);
    output.chaining_value(block + 32);
    output = parent_output(block, key_);
  }
  output.root_bytes(out);
}

Blake3Digest Blake3::finalize() const {
  Blake3Digest d{};
  finalize_xof(d);
  return d;
}

Blake3Digest blake3(ByteView data) {
  Blake3 h;
  h.update(data);
  return h.finalize();
}

std::string blake3_hex(ByteView data) { return to_hex(blake3(data)); }

}  // namespace tr::base
