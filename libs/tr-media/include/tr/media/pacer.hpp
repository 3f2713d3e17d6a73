#pragma once
// The video sender's pacer: a byte bucket refilled at the pacing rate (2.5
// times the rate controller's target) that spreads a frame's packets instead
// of bursting them onto the path.

#include <algorithm>
#include <cstdint>

namespace tr::media {

inline constexpr double kPacingFactor = 2.5;
inline constexpr std::uint64_t kPacingBurstWindowUs = 16'000;
// The bucket always holds at least two full datagrams.
inline constexpr double kMinBucketBytes = 2400;

// The pacing rate for a controller target, bit/s.
std::uint64_t pacing_rate_for(double target_bps);

class Pacer {
 public:
  explicit Pacer(std::uint64_t start_bitrate);

  // Refills for the time since the last check; lets the packet go while the
  // balance is positive (the balance may then go negative).
  bool allow(std::uint64_t now_us, std::uint64_t wire_size);

  // Microseconds until the balance is back to +1 byte, 50..1000; 50 when it
  // already is positive.
  std::uint64_t wait_us() const;

  void set_rate(std::uint64_t pacing_rate) { rate_ = pacing_rate; }
  std::uint64_t rate() const { return rate_; }
  double balance() const { return balance_; }

 private:
  double bytes_per_second() const { return static_cast<double>(rate_) / 8.0; }
  double capacity() const;

  bool refilled_ = false;
  std::uint64_t last_refill_us_ = 0;
  std::uint64_t rate_;
  std::uint64_t window_us_ = kPacingBurstWindowUs;
  double balance_;
};

// What the path is believed to carry: a byte bucket refilled at the rate
// controller's target itself, against which every packet counts (fragments,
// repair shards and retransmissions alike), so that repair and resends never
// push the sender past the rate it measured. The pacer spreads packets within
// it; a frame larger than the bucket leaves at the target rate.
//
// The bucket is small. Whatever a burst lets out above the path's rate
// waits in the bottleneck's queue, and a queue made before the delay trend
// has any history (the session's first keyframe), or one that then stays
// level, never shows as a rising delay: it would stay for the whole session.
// The window only has to cover the sender's own scheduling gaps.
inline constexpr std::uint64_t kSendBudgetWindowUs = 50'000;
// The budget runs this much above the target: the encoder's share is below
// the target by the repair overhead, and a backlog (a keyframe) must drain.
inline constexpr double kSendBudgetFactor = 1.1;

class SendBudget {
 public:
  // `target_bps` is the controller's target.
  explicit SendBudget(std::uint64_t target_bps);

  // Refills for the time since the last call; whether a packet may go now.
  bool allows(std::uint64_t now_us);
  // A packet went.
  void take(std::uint64_t wire_size) { balance_ -= static_cast<double>(wire_size); }
  // Microseconds until the balance is back to +1 byte, 50..1000.
  std::uint64_t wait_us() const;

  void set_rate(std::uint64_t target_bps);
  std::uint64_t rate() const { return rate_; }

 private:
  double bytes_per_second() const { return static_cast<double>(rate_) / 8.0; }
  double capacity() const;

  bool refilled_ = false;
  std::uint64_t last_refill_us_ = 0;
  std::uint64_t rate_;
  double balance_;
};

}  // namespace tr::media
