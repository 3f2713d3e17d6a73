#include "tr/transport/replay_window.hpp"

namespace tr::transport {

std::uint64_t extend_sequence(std::optional<std::uint64_t> reference, std::uint32_t sequence) {
  if (!reference) return kFirstSequenceEra + sequence;
  const auto d = static_cast<std::int32_t>(sequence - static_cast<std::uint32_t>(*reference));
  return *reference + static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
}

bool ReplayWindow::is_replay(std::uint64_t e) const {
  if (!highest_) return false;
  const std::uint64_t h = *highest_;
  if (e + kSize <= h) return true;
  return e <= h && bit(e);
}

void ReplayWindow::accept(std::uint64_t e) {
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

}  // namespace tr::transport
