#pragma once
// The systematic erasure coder under fec_encode/fec_recover. Both ends must
// use the same one; a coder with a wider shard limit can replace it here.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tr/base/result.hpp"
#include "tr/fec/fec.hpp"

namespace tr::fec {

class ErasureCoder {
 public:
  virtual ~ErasureCoder() = default;

  // Refuses geometries outside the coder's limits before any work is done.
  virtual tr::base::Result<void, FecError> check(std::size_t data_count, std::size_t recovery_count,
                                                 std::size_t shard_size) const = 0;

  // Computes recovery.size() recovery shards from data.size() data shards;
  // every buffer is shard_size bytes. The geometry must have passed check().
  virtual void encode(std::size_t shard_size, std::span<const std::uint8_t* const> data,
                      std::span<std::uint8_t* const> recovery) const = 0;

  // Rebuilds the missing data shards. data has k entries, null where the
  // shard is missing; recovery has m entries, null for shards not held;
  // restored has k entries, the output buffer of each missing data shard.
  virtual tr::base::Result<void, FecError> reconstruct(std::size_t shard_size,
                                                       std::span<const std::uint8_t* const> data,
                                                       std::span<const std::uint8_t* const> recovery,
                                                       std::span<std::uint8_t* const> restored) const = 0;
};

const ErasureCoder& default_erasure_coder();

}  // namespace tr::fec
