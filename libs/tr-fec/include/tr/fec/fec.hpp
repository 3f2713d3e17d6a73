#pragma once
// Reed-Solomon protection of one video frame: after its k fragments the host
// sends m recovery shards, and any k of the k + m packets rebuild the frame.
//
// Geometry: shard size S = min(piece size, frame length), rounded up to an
// even number and at least 2. Data shard i is fragment i padded with zeros to
// S bytes; recovery shard j is the coder's j-th shard over the k data shards.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"

namespace tr::fec {

using tr::base::Bytes;
using tr::base::ByteView;

// The GF(2^8) coder can address at most this many shards per frame; larger
// frames go out without parity.
inline constexpr std::size_t kMaxTotalShards = 255;

struct FecError {
  enum class Kind {
    FragmentTooLong,          // index, length, shard_size
    UnsupportedShardCount,    // data_count, recovery_count
    InvalidShardSize,         // shard_size
    DifferentShardSize,       // index (parity), length, shard_size
    RecoveryIndexOutOfRange,  // index (parity), recovery_count
    NotEnoughShards,          // available, data_count
  };

  Kind kind;
  std::size_t index = 0;
  std::size_t length = 0;
  std::size_t shard_size = 0;
  std::size_t data_count = 0;
  std::size_t recovery_count = 0;
  std::size_t available = 0;

  std::string message() const;
};

// S for a frame of `frame_length` bytes cut at `piece_size` (0 cuts at 1, as
// the fragmenter does).
std::size_t shard_size(std::size_t piece_size, std::uint64_t frame_length);

// The m recovery shards of S bytes for the frame's k fragments (in index
// order); empty when m is 0. An error means the frame goes out without parity.
tr::base::Result<std::vector<Bytes>, FecError> fec_encode(std::span<const ByteView> fragments, std::size_t m,
                                                          std::size_t piece_size, std::uint64_t frame_length);

struct RecoveredFragment {
  std::size_t index;
  Bytes payload;
};

// Rebuilds the missing fragments of a frame of k = fragments.size() fragments
// from those present and the recovery shards held (by parity index, m in
// all). Restored fragment i keeps min(S, F - i * S) bytes, so a short last
// fragment comes back at its true length.
tr::base::Result<std::vector<RecoveredFragment>, FecError> fec_recover(std::span<const std::optional<Bytes>> fragments,
                                                                       const std::map<std::uint16_t, Bytes>& shards,
                                                                       std::size_t m, std::uint64_t frame_length);

}  // namespace tr::fec
