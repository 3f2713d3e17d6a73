/*
 * Widens 32-bit counters from the wire to 64 bits by choosing the value closest to a reference, so
 * ordering survives a wrap.
 */
#include "tr/transport/replay_window.hpp"

namespace tr::transport {

std::uint64_t extend_sequence(std::optional<std::uint64_t> reference, std::uint32_t sequence) {
  if (!reference) return kFirstSequenceEra + sequence;
  // The signed difference gives the shorter way round: reference 0x1FFFFFFFE and sequence 1 give d
  // = 3, hence 0x200000001.
  const auto d = static_cast<std::int32_t>(sequence - static_cast<std::uint32_t>(*reference));
  return *reference + static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
}

std::uint64_t extend_index_nearest(std::optional<std::uint64_t> reference, std::uint32_t index) {
  if (!reference) return index;
  const std::uint64_t h = *reference;
  auto distance = [h](std::uint64_t v) { return v > h ? v - h : h - v; };
  const std::uint64_t b = (h & ~std::uint64_t{0xFFFFFFFF}) | index;
  std::uint64_t pick = b;
  // May wrap below zero; the huge result then loses on distance.
  const std::uint64_t lower = b - kFirstSequenceEra;
  if (distance(lower) < distance(pick)) pick = lower;
  const std::uint64_t upper = b + kFirstSequenceEra;
  if (distance(upper) < distance(pick)) pick = upper;
  return pick;
}

}  // namespace tr::transport
