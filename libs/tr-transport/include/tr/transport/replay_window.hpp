#pragma once
// 64-bit extension of the 32-bit wire sequence numbers, and the receive side's
// window of the last extended numbers seen (8192 for the session lanes, 512
// for the audio lanes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tr::transport {

// The first extended value of a sequence (no reference yet) is s + 2^32, so
// extensions never go below zero.
inline constexpr std::uint64_t kFirstSequenceEra = std::uint64_t{1} << 32;

// The 64-bit value nearest `reference` (signed 32-bit difference) whose low
// 32 bits are `sequence`; sequence + 2^32 without a reference.
std::uint64_t extend_sequence(std::optional<std::uint64_t> reference, std::uint32_t sequence);

// The audio lanes' extension: without a reference the index itself (era 0).
// Otherwise b is the reference with its low 32 bits replaced by `index`, and
// the result is whichever of b - 2^32, b, b + 2^32 (wrapping) lies nearest the
// reference, b on a tie. Unlike extend_sequence it never wraps below zero: at
// era 0 an index far above the reference stays in era 0.
std::uint64_t extend_index_nearest(std::optional<std::uint64_t> reference, std::uint32_t index);

// Which extended numbers have been accepted among the Size up to the highest.
// The bit of number e is bit (e mod 64) of word ((e div 64) mod (Size / 64)).
template <std::uint64_t Size>
class BasicReplayWindow {
  static_assert(Size >= 64 && Size % 64 == 0);

 public:
  static constexpr std::uint64_t kSize = Size;

  std::optional<std::uint64_t> highest() const { return highest_; }

  // True when `e` must be refused: at least kSize below the highest, or at
  // or below it with its bit already set. Never true before the first accept.
  bool is_replay(std::uint64_t e) const {
    if (!highest_) return false;
    const std::uint64_t h = *highest_;
    if (e + kSize <= h) return true;
    return e <= h && bit(e);
  }

  // Records `e` as seen; moving the highest forward clears the bits it passes.
  void accept(std::uint64_t e) {
    if (!highest_) {
      highest_ = e;
    } else if (e + kSize <= *highest_) {
      return;  // its slot now belongs to a newer number
    } else if (e > *highest_) {
      if (e - *highest_ >= kSize) {
        words_.fill(0);
      } else {
        for (std::uint64_t n = *highest_ + 1; n <= e; ++n) clear_bit(n);
      }
      highest_ = e;
    }
    words_[(e / 64) % kWords] |= std::uint64_t{1} << (e % 64);
  }

 private:
  static constexpr std::size_t kWords = kSize / 64;

  bool bit(std::uint64_t e) const { return (words_[(e / 64) % kWords] >> (e % 64)) & 1; }
  void clear_bit(std::uint64_t e) { words_[(e / 64) % kWords] &= ~(std::uint64_t{1} << (e % 64)); }

  std::array<std::uint64_t, kWords> words_{};
  std::optional<std::uint64_t> highest_;
};

using ReplayWindow = BasicReplayWindow<8192>;

}  // namespace tr::transport
