#pragma once
// The video sender's side of congestion control: the packets in flight, the
// round-trip estimate, the viewer's arrival reports turned into delay samples
// and loss counts for the send-rate controller, the pacing rate, and the bit
// rate published to the encoder.

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "tr/media/loss_tracker.hpp"
#include "tr/media/pacer.hpp"
#include "tr/proto/packet.hpp"
#include "tr/quality/send_rate.hpp"

namespace tr::media {

inline constexpr std::uint64_t kSenderMinBitrate = 500'000;
// The controller starts no higher than this, and may always climb to it.
inline constexpr std::uint64_t kSenderStartBitrateCap = 8'000'000;
// A send backlog (a keyframe, a burst of resends) leaves at the send budget's
// margin over the encoder; the encoder makes room for it to go within this.
inline constexpr std::uint64_t kBacklogDrainUs = 500'000;

// Start and ceiling of the controller for the session's target at thread start.
struct RateLimits {
  std::uint64_t start = 0;
  std::uint64_t max = 0;
};
RateLimits rate_limits_for(std::uint32_t target_bitrate);

// Wire size of a packet as the pacer counts it: the 12-byte header in, the
// seal's tag out.
std::uint64_t packet_wire_size(const proto::Packet& packet);

// New packets by sequence number, with when they left and their size.
class InFlightTable {
 public:
  static constexpr std::size_t kCapacity = 8192;

  struct Entry {
    std::uint64_t send_us = 0;
    std::uint64_t wire_size = 0;
  };

  void insert(std::uint32_t sequence, std::uint64_t send_us, std::uint64_t wire_size);
  std::optional<Entry> find(std::uint32_t sequence) const;
  std::optional<Entry> take(std::uint32_t sequence);
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::deque<std::uint32_t> order_;
};

// What one arrival report counted for loss.
struct ReportLoss {
  bool counted = false;  // the report covered sequence numbers not counted before
  std::uint64_t lost = 0;
  std::uint64_t expected = 0;
  std::uint64_t bursts = 0;
};

// Unwraps the viewer's 32-bit arrival times and sequence numbers across
// reports and counts each sequence number once.
class ArrivalReportState {
 public:
  std::uint64_t unwrap_arrival(std::uint32_t arrival);
  // Loss over the report's sequence numbers (in report order).
  ReportLoss count_loss(const std::vector<proto::ArrivalEntry>& entries);

 private:
  bool arrival_base_set_ = false;
  std::uint64_t highest_arrival_ = 0;
  bool sequence_base_set_ = false;
  std::uint64_t next_expected_ = 0;
};

// Repair and retransmission bytes sent lately, as a bit rate over the last
// half second. The slow repair average behind the encoder's share takes
// seconds to follow a change, and retransmissions are not in it at all; a
// capped path that starts losing needs the encoder to make room at once.
class OverheadMeter {
 public:
  static constexpr std::uint64_t kWindowUs = 500'000;
  static constexpr std::uint64_t kSlotUs = 10'000;

  void add(std::uint64_t now_us, std::uint64_t bytes);
  double rate_bps(std::uint64_t now_us) const;

 private:
  std::deque<std::pair<std::uint64_t, std::uint64_t>> slots_;  // slot start, bytes
};

// Everything of rate control the sender thread keeps.
class RateControl {
 public:
  explicit RateControl(std::uint32_t target_bitrate_at_start);

  // A new packet left at `now_us`.
  void on_sent(std::uint32_t sequence, std::uint64_t now_us, std::uint64_t wire_size) {
    in_flight_.insert(sequence, now_us, wire_size);
  }

  // One arrival report from the viewer: round trip, delay samples, loss
  // figures (into `loss` and `averages`), the controller and the pacing rate.
  void on_report(const proto::Feedback& report, std::uint64_t now_us, LossTracker& loss, SlowAverages& averages);

  // The encoder's bit rate: the controller's target with the repair overhead
  // and the slow loss taken off.
  std::uint32_t published_bitrate(const SlowAverages& averages) const;
  // The same, never above the target less the repair and retransmission
  // rate of the last half second, and never above what lets `backlog_bytes`
  // still waiting to be sent drain within kBacklogDrainUs.
  std::uint32_t published_bitrate(const SlowAverages& averages, std::uint64_t now_us,
                                  std::uint64_t backlog_bytes = 0) const;
  // A repair shard or a retransmission left.
  void on_overhead_sent(std::uint64_t now_us, std::uint64_t wire_size) { overhead_.add(now_us, wire_size); }
  const OverheadMeter& overhead() const { return overhead_; }

  // Whether the send budget and the pacer both let a packet of this size go
  // now; when they do, it is counted against both.
  bool allow_send(std::uint64_t now_us, std::uint64_t wire_size);
  // Microseconds until allow_send may say yes again.
  std::uint64_t send_wait_us() const { return std::max(pacer_.wait_us(), budget_.wait_us()); }
  const SendBudget& budget() const { return budget_; }

  Pacer& pacer() { return pacer_; }
  const Pacer& pacer() const { return pacer_; }
  const quality::SendRateController& controller() const { return controller_; }
  std::uint64_t srtt_us() const { return srtt_us_; }
  std::uint64_t reports() const { return reports_; }
  std::uint64_t lost_total() const { return lost_total_; }
  std::uint64_t expected_total() const { return expected_total_; }
  const InFlightTable& in_flight() const { return in_flight_; }

 private:
  quality::SendRateController controller_;
  Pacer pacer_;
  SendBudget budget_;
  InFlightTable in_flight_;
  OverheadMeter overhead_;
  ArrivalReportState arrivals_;
  std::uint64_t srtt_us_ = 0;
  std::uint64_t reports_ = 0;
  std::uint64_t lost_total_ = 0;
  std::uint64_t expected_total_ = 0;
};

// The encoder's share of a controller target; see RateControl::published_bitrate.
std::uint32_t encoder_bitrate(double target_bps, const SlowAverages& averages);

}  // namespace tr::media
