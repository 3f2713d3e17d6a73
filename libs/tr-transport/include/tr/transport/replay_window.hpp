#pragma once
// 64-bit extension of the 32-bit wire sequence numbers, and the receive side's
// window of the last 8192 extended numbers seen.

#include <array>
#include <cstdint>
#include <optional>

namespace tr::transport {

// The first extended value of a sequence (no reference yet) is s + 2^32, so
// extensions never go below zero.
inline constexpr std::uint64_t kFirstSequenceEra = std::uint64_t{1} << 32;

// The 64-bit value nearest `reference` (signed 32-bit difference) whose low
// 32 bits are `sequence`; sequence + 2^32 without a reference.
std::uint64_t extend_sequence(std::optional<std::uint64_t> reference, std::uint32_t sequence);

// Which extended numbers have been accepted among the 8192 up to the highest.
// The bit of number e is bit (e mod 64) of word ((e div 64) mod 128).
class ReplayWindow {
 public:
  static constexpr std::uint64_t kSize = 8192;

  std::optional<std::uint64_t> highest() const { return highest_; }

  // True when `e` must be refused: at least kSize below the highest, or at
  // or below it with its bit already set. Never true before the first accept.
  bool is_replay(std::uint64_t e) const;

  // Records `e` as seen; moving the highest forward clears the bits it passes.
  void accept(std::uint64_t e);

 private:
  static constexpr std::size_t kWords = kSize / 64;

  bool bit(std::uint64_t e) const { return (words_[(e / 64) % kWords] >> (e % 64)) & 1; }
  void clear_bit(std::uint64_t e) { words_[(e / 64) % kWords] &= ~(std::uint64_t{1} << (e % 64)); }

  std::array<std::uint64_t, kWords> words_{};
  std::optional<std::uint64_t> highest_;
};

}  // namespace tr::transport
