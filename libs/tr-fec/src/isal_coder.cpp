// Reed-Solomon over GF(2^8) with a Cauchy generator (ISA-L): every k-row
// subset of its (k + m) x k matrix is invertible, so any k shards decode.

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "erasure_coder.hpp"

namespace tr::fec {
namespace {

using tr::base::Err;
using tr::base::Result;

// ec_init_tables expands each matrix coefficient into 32 bytes of tables.
constexpr std::size_t kTableBytesPerCoefficient = 32;
// ISA-L takes the shard length as an int.
constexpr std::size_t kMaxShardSize = static_cast<std::size_t>(std::numeric_limits<int>::max()) - 1;

std::vector<unsigned char> cauchy_matrix(std::size_t k, std::size_t m) {
  std::vector<unsigned char> matrix((k + m) * k);
  gf_gen_cauchy1_matrix(matrix.data(), static_cast<int>(k + m), static_cast<int>(k));
  return matrix;
}

class IsalCoder final : public ErasureCoder {
 public:
  Result<void, FecError> check(std::size_t k, std::size_t m, std::size_t shard_size) const override {
    if (k == 0 || m == 0 || k + m > kMaxTotalShards) {
      return Err{FecError{.kind = FecError::Kind::UnsupportedShardCount, .data_count = k, .recovery_count = m}};
    }
    if (shard_size == 0 || shard_size % 2 != 0 || shard_size > kMaxShardSize) {
      return Err{FecError{.kind = FecError::Kind::InvalidShardSize, .shard_size = shard_size}};
    }
    return tr::base::ok_result;
  }

  void encode(std::size_t shard_size, std::span<const std::uint8_t* const> data,
              std::span<std::uint8_t* const> recovery) const override {
    const std::size_t k = data.size();
    const std::size_t m = recovery.size();
    // Generator and expanded tables share one allocation: a frame's encode is
    // only a few microseconds, so allocations show.
    std::vector<unsigned char> scratch((k + m) * k + k * m * kTableBytesPerCoefficient);
    unsigned char* matrix = scratch.data();
    unsigned char* tables = matrix + (k + m) * k;
    gf_gen_cauchy1_matrix(matrix, static_cast<int>(k + m), static_cast<int>(k));
    ec_init_tables(static_cast<int>(k), static_cast<int>(m), matrix + k * k, tables);
    // ISA-L's signatures are not const-correct; sources are only read.
    ec_encode_data(static_cast<int>(shard_size), static_cast<int>(k), static_cast<int>(m), tables,
                   const_cast<unsigned char**>(data.data()), const_cast<unsigned char**>(recovery.data()));
  }

  Result<void, FecError> reconstruct(std::size_t shard_size, std::span<const std::uint8_t* const> data,
                                     std::span<const std::uint8_t* const> recovery,
                                     std::span<std::uint8_t* const> restored) const override {
    const std::size_t k = data.size();
    const std::size_t m = recovery.size();
    if (auto checked = check(k, m, shard_size); !checked) return checked;

    std::vector<std::size_t> missing;
    std::vector<std::size_t> present;
    for (std::size_t i = 0; i < k; ++i) (data[i] == nullptr ? missing : present).push_back(i);
    if (missing.empty()) return tr::base::ok_result;
    std::vector<std::size_t> parity_rows;
    for (std::size_t j = 0; j < m && parity_rows.size() < missing.size(); ++j) {
      if (recovery[j] != nullptr) parity_rows.push_back(j);
    }
    if (parity_rows.size() < missing.size()) {
      return Err{FecError{
          .kind = FecError::Kind::NotEnoughShards, .data_count = k, .available = present.size() + parity_rows.size()}};
    }

    // Data rows of the generator are the identity, so only the square block
    // of the chosen parity rows over the missing columns needs inverting:
    //   d_missing = B^-1 (p_chosen + A_present d_present)
    // which costs |missing|^3 instead of k^3 for the whole k x k system.
    const std::size_t n = missing.size();
    const std::vector<unsigned char> matrix = cauchy_matrix(k, m);
    auto generator = [&](std::size_t parity, std::size_t column) { return matrix[(k + parity) * k + column]; };
    std::vector<unsigned char> block(n * n);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < n; ++c) block[r * n + c] = generator(parity_rows[r], missing[c]);
    }
    std::vector<unsigned char> inverse(n * n);
    if (gf_invert_matrix(block.data(), inverse.data(), static_cast<int>(n)) != 0) {
      // Cannot happen with a Cauchy generator; refuse rather than emit garbage.
      return Err{FecError{.kind = FecError::Kind::NotEnoughShards, .data_count = k, .available = 0}};
    }

    // Sources: the present data shards in index order, then the chosen parity.
    std::vector<unsigned char*> sources;
    sources.reserve(k);
    for (std::size_t i : present) sources.push_back(const_cast<unsigned char*>(data[i]));
    for (std::size_t j : parity_rows) sources.push_back(const_cast<unsigned char*>(recovery[j]));
    std::vector<unsigned char> decode_rows(n * k);
    std::vector<unsigned char*> outputs(n);
    for (std::size_t r = 0; r < n; ++r) {
      unsigned char* row = decode_rows.data() + r * k;
      for (std::size_t p = 0; p < present.size(); ++p) {
        unsigned char coefficient = 0;
        for (std::size_t c = 0; c < n; ++c)
          coefficient ^= gf_mul(inverse[r * n + c], generator(parity_rows[c], present[p]));
        row[p] = coefficient;
      }
      for (std::size_t c = 0; c < n; ++c) row[present.size() + c] = inverse[r * n + c];
      outputs[r] = restored[missing[r]];
    }
    std::vector<unsigned char> tables(k * n * kTableBytesPerCoefficient);
    ec_init_tables(static_cast<int>(k), static_cast<int>(n), decode_rows.data(), tables.data());
    ec_encode_data(static_cast<int>(shard_size), static_cast<int>(k), static_cast<int>(n), tables.data(),
                   sources.data(), outputs.data());
    return tr::base::ok_result;
  }
};

}  // namespace

const ErasureCoder& default_erasure_coder() {
  static const IsalCoder coder;
  return coder;
}

}  // namespace tr::fec
