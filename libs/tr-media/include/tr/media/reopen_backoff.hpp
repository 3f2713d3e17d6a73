#pragma once
// When to try again to open a sound stream whose server went away: 250 ms
// after it was lost, then twice as long after each failed try, at most every
// 2 s; from the start again once a stream opens.

#include <algorithm>
#include <cstdint>

namespace tr::media {

class ReopenBackoff {
 public:
  static constexpr std::uint64_t kFirstUs = 250'000;
  static constexpr std::uint64_t kMostUs = 2'000'000;

  // A stream was lost, or a try failed, at `now_us`.
  void failed(std::uint64_t now_us) {
    next_us_ = now_us + wait_us_;
    wait_us_ = std::min(wait_us_ * 2, kMostUs);
  }
  void opened() { wait_us_ = kFirstUs; }
  bool due(std::uint64_t now_us) const { return now_us >= next_us_; }
  std::uint64_t next_us() const { return next_us_; }

 private:
  std::uint64_t wait_us_ = kFirstUs;
  std::uint64_t next_us_ = 0;
};

}  // namespace tr::media
