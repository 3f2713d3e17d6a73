/*
 * Maps a frame's fragments onto equal-sized shards for the erasure coder and maps the coder's
 * output back to fragments. Both directions have the coder check the geometry before any pointer
 * table is filled, and pad just the fragments shorter than S. Encoding derives S from the piece
 * size and frame length, while recovery reads it off the shards it holds and uses the frame length
 * to trim what it restores. Both ends must therefore agree on m and the frame length.
 */
#include "tr/fec/fec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "erasure_coder.hpp"
#include "tr/base/text.hpp"

namespace tr::fec {
namespace {

using tr::base::Err;
using tr::base::fill;
using tr::base::Result;

std::string num(std::size_t v) { return std::to_string(v); }

// The length fragment i of a frame must have when the frame was cut at S:
// the receiver restores exactly this many bytes.
std::size_t expected_fragment_length(std::size_t index, std::size_t s, std::uint64_t frame_length) {
  // Widened to 64 bits before multiplying. With S = 1140 and a 5000-byte frame, index 4 starts at
  // 4560 and gets the remaining 440 bytes.
  const std::uint64_t offset = static_cast<std::uint64_t>(index) * s;
  // Keeps the unsigned subtraction below from wrapping. Fragment 0 of an empty frame also gets its
  // length 0 here.
  if (frame_length <= offset) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(s, frame_length - offset));
}

// Points at the fragment itself when it already fills the shard, else at a
// zero-padded copy in `scratch`.
const std::uint8_t* shard_source(ByteView fragment, std::size_t s, std::uint8_t* scratch) {
  // A full fragment is not copied and scratch is not touched, so the caller may pass null for it.
  // The returned pointer lives only as long as the fragment's buffer.
  if (fragment.size() == s) return fragment.data();
  // An empty fragment may have a null data pointer, which memcpy must not be given. The tail is
  // not cleared here, so scratch must arrive zeroed.
  if (!fragment.empty()) std::memcpy(scratch, fragment.data(), fragment.size());
  return scratch;
}

}  // namespace

std::string FecError::message() const {
  switch (kind) {
    case Kind::FragmentTooLong:
      return fill(fill(fill("fragment {} longer than shard ({} > {})", num(index)), num(length)), num(shard_size));
    case Kind::UnsupportedShardCount:
      return fill(fill("unsupported shard count ({} data, {} recovery)", num(data_count)), num(recovery_count));
    case Kind::InvalidShardSize: return fill("invalid shard size {}", num(shard_size));
    case Kind::DifferentShardSize:
      return fill(fill(fill("recovery shard {} has a different size ({} != {})", num(index)), num(length)),
                  num(shard_size));
    case Kind::RecoveryIndexOutOfRange:
      return fill(fill("recovery index {} out of range for {} recovery shards", num(index)), num(recovery_count));
    case Kind::NotEnoughShards: return fill(fill("not enough shards ({} of {})", num(available)), num(data_count));
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return "forward error correction failed";
}

std::size_t shard_size(std::size_t piece_size, std::uint64_t frame_length) {
  const std::uint64_t piece = piece_size == 0 ? 1 : piece_size;
  std::uint64_t s = std::min<std::uint64_t>(piece, frame_length);
  // Rounding comes after the minimum, so S can exceed the frame by one byte: 999 becomes 1000. A
  // length of 0 stays 0 here and is lifted to 2 below.
  s += s % 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(s, 2));
}

Result<std::vector<Bytes>, FecError> fec_encode(std::span<const ByteView> fragments, std::size_t m,
                                                std::size_t piece_size, std::uint64_t frame_length) {
  // Must precede the coder's check, which refuses m = 0 as an unsupported count.
  if (m == 0) return std::vector<Bytes>{};
  const ErasureCoder& coder = default_erasure_coder();
  const std::size_t k = fragments.size();
  const std::size_t s = shard_size(piece_size, frame_length);
  if (auto checked = coder.check(k, m, s); !checked) return Err{checked.error()};

  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t length = fragments[i].size();
    if (length > s) {
      return Err{FecError{.kind = FecError::Kind::FragmentTooLong, .index = i, .length = length, .shard_size = s}};
    }
    // The receiver cuts restored shards at S; parity over fragments cut any
    // other way (an odd piece size) would rebuild them at the wrong length.
    if (length != expected_fragment_length(i, s, frame_length)) {
      // For example, piece size 1141 gives S = 1142, but fragment 0 has 1141 bytes where 1142 are
      // expected.
      return Err{FecError{.kind = FecError::Kind::InvalidShardSize, .shard_size = s}};
    }
  }

  // Only the short last fragment (or a frame shorter than S) needs padding.
  const std::size_t short_count = static_cast<std::size_t>(
      std::count_if(fragments.begin(), fragments.end(), [s](ByteView f) { return f.size() != s; }));
  Bytes scratch(short_count * s, 0);
  // The coder's limit keeps k + m small enough for pointer tables on the stack.
  std::array<const std::uint8_t*, kMaxTotalShards> data{};
  std::size_t next_scratch = 0;
  for (std::size_t i = 0; i < k; ++i) {
    // Slots are handed out to short fragments alone, by the same test that counted them, so the
    // index stays below short_count.
    std::uint8_t* slot = fragments[i].size() == s ? nullptr : scratch.data() + s * next_scratch++;
    data[i] = shard_source(fragments[i], s, slot);
  }
  std::vector<Bytes> recovery(m, Bytes(s));
  std::array<std::uint8_t*, kMaxTotalShards> outputs{};
  for (std::size_t j = 0; j < m; ++j) outputs[j] = recovery[j].data();
  // The coder takes k and m from the span lengths, so the fixed-size tables are cut down to the
  // entries in use.
  coder.encode(s, std::span(data).first(k), std::span(outputs).first(m));
  return recovery;
}

Result<std::vector<RecoveredFragment>, FecError> fec_recover(std::span<const std::optional<Bytes>> fragments,
                                                             const std::map<std::uint16_t, Bytes>& shards,
                                                             std::size_t m, std::uint64_t frame_length) {
  const std::size_t k = fragments.size();
  const std::size_t present = static_cast<std::size_t>(
      std::count_if(fragments.begin(), fragments.end(), [](const auto& f) { return f.has_value(); }));
  // Nothing to rebuild, so the shards are not looked at and may be empty.
  if (present == k) return std::vector<RecoveredFragment>{};
  // Past this test at least one shard is held, because present is below k. Reading the first map
  // entry below depends on that.
  if (present + shards.size() < k) {
    return Err{
        FecError{.kind = FecError::Kind::NotEnoughShards, .data_count = k, .available = present + shards.size()}};
  }

  const ErasureCoder& coder = default_erasure_coder();
  const std::size_t s = shards.begin()->second.size();
  if (auto checked = coder.check(k, m, s); !checked) return Err{checked.error()};

  // A fragment longer than S would overrun its slot when it is copied into the block below.
  for (std::size_t i = 0; i < k; ++i) {
    if (fragments[i] && fragments[i]->size() > s) {
      return Err{FecError{
          .kind = FecError::Kind::FragmentTooLong, .index = i, .length = fragments[i]->size(), .shard_size = s}};
    }
  }
  std::vector<const std::uint8_t*> recovery(m, nullptr);
  for (const auto& [j, shard] : shards) {
    // The index must be checked before it is used to write into the table of m entries.
    if (j >= m) {
      return Err{FecError{.kind = FecError::Kind::RecoveryIndexOutOfRange, .index = j, .recovery_count = m}};
    }
    if (shard.size() != s) {
      return Err{
          FecError{.kind = FecError::Kind::DifferentShardSize, .index = j, .length = shard.size(), .shard_size = s}};
    }
    recovery[j] = shard.data();
  }

  // One zeroed block holds the padded short fragments and the restored ones.
  Bytes block(k * s, 0);
  std::vector<const std::uint8_t*> data(k, nullptr);
  std::vector<std::uint8_t*> restored(k, nullptr);
  // Each index fills exactly one table: data when the fragment is present, restored when it is
  // missing. The coder reads the nulls in data as the list of what to rebuild.
  for (std::size_t i = 0; i < k; ++i) {
    std::uint8_t* slot = block.data() + i * s;
    if (fragments[i]) {
      data[i] = shard_source(*fragments[i], s, slot);
    } else {
      restored[i] = slot;
    }
  }
  if (auto rebuilt = coder.reconstruct(s, data, recovery, restored); !rebuilt) return Err{rebuilt.error()};

  std::vector<RecoveredFragment> out;
  out.reserve(k - present);
  for (std::size_t i = 0; i < k; ++i) {
    if (restored[i] == nullptr) continue;
    // Cuts off the padding, and the payload is copied out because the block is freed on return.
    const std::size_t length = expected_fragment_length(i, s, frame_length);
    out.push_back(RecoveredFragment{i, Bytes(restored[i], restored[i] + length)});
  }
  return out;
}

}  // namespace tr::fec
