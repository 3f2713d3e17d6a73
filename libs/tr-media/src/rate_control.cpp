/*
 * Turns arrival reports into a send rate and the bitrate published for the encoder. Sent packets
 * are looked up in InFlightTable; a report matches them by sequence number, yields round trip,
 * arrival samples and loss, and feeds the controller. When loss could be counted, the controller's
 * target then sets both the pacer and the budget, which allow_send consults for each packet. The
 * published bitrate is that target less the shares for repair, loss, overhead and backlog.
 */
#include "tr/media/rate_control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tr/base/clock.hpp"

namespace tr::media {
namespace {

// Starting values sit one full 32-bit turn up, so a number slightly before the first one can
// unwrap without going below zero.
constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
// Insertion sort is quicker for the usual handful of samples.
constexpr std::size_t kInsertionSortLimit = 20;
// Caps of the two slow averages in the encoder's share.
constexpr double kMaxRepairRatio = 3.0;
constexpr double kMaxSlowLoss = 0.5;
constexpr double kSlowLossShare = 0.5;

// `base` plus the signed 32-bit distance from its low bits to `value`.
std::uint64_t unwrap_near(std::uint64_t base, std::uint32_t value) {
  // The difference read as signed picks the nearer direction: base 4294967301 has low bits 5, so
  // value 4294967294 gives -7 and unwraps to 4294967294, before the wrap rather than a whole turn
  // ahead.
  const auto delta = static_cast<std::int32_t>(value - static_cast<std::uint32_t>(base));
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(base) + delta);
}

void sort_by_send_time(std::vector<quality::FeedbackSample>& samples) {
  auto earlier = [](const quality::FeedbackSample& a, const quality::FeedbackSample& b) {
    return a.send_us < b.send_us;
  };
  // Both branches leave packets with equal send times in their report order, as the swap needs a
  // strictly earlier time.
  if (samples.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < samples.size(); ++i)
      for (std::size_t j = i; j > 0 && earlier(samples[j], samples[j - 1]); --j) std::swap(samples[j], samples[j - 1]);
  } else {
    std::stable_sort(samples.begin(), samples.end(), earlier);
  }
}

}  // namespace

// A target below the cap starts at the target and may climb to the cap; one above it starts at the
// cap and may climb to the target.
RateLimits rate_limits_for(std::uint32_t target_bitrate) {
  return RateLimits{std::min<std::uint64_t>(target_bitrate, kSenderStartBitrateCap),
                    std::max<std::uint64_t>(target_bitrate, kSenderStartBitrateCap)};
}

std::uint64_t packet_wire_size(const proto::Packet& packet) { return proto::encoded_size(packet); }

// ---------------------------------------------------------------------------

void InFlightTable::insert(std::uint32_t sequence, std::uint64_t send_us, std::uint64_t wire_size) {
  entries_[sequence] = Entry{send_us, wire_size};
  order_.push_back(sequence);
  // take leaves its number in order_, so capacity counts numbers inserted rather than entries
  // still held, and the erase may find nothing.
  while (order_.size() > kCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<InFlightTable::Entry> InFlightTable::find(std::uint32_t sequence) const {
  auto it = entries_.find(sequence);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<InFlightTable::Entry> InFlightTable::take(std::uint32_t sequence) {
  auto it = entries_.find(sequence);
  if (it == entries_.end()) return std::nullopt;
  Entry entry = it->second;
  entries_.erase(it);
  return entry;
}

// ---------------------------------------------------------------------------

std::uint64_t ArrivalReportState::unwrap_arrival(std::uint32_t arrival) {
  if (!arrival_base_set_) {
    arrival_base_set_ = true;
    highest_arrival_ = arrival + kWrap;
    return highest_arrival_;
  }
  const std::uint64_t unwrapped = unwrap_near(highest_arrival_, arrival);
  // The reference moves upward only, so an arrival reported out of order is placed correctly
  // without dragging later ones back.
  highest_arrival_ = std::max(highest_arrival_, unwrapped);
  return unwrapped;
}

// Counts the numbers missing from a report without counting a range twice across reports. Leaving
// out the wrap offset: with next_expected_ 101, a report of 100, 101, 104, 105 starts at 101,
// expects 5, and finds 102 and 103 lost in one burst.
ReportLoss ArrivalReportState::count_loss(const std::vector<proto::ArrivalEntry>& entries) {
  if (entries.empty()) return {};
  const std::uint64_t base = sequence_base_set_ ? (next_expected_ == 0 ? 0 : next_expected_ - 1) : kWrap;
  std::vector<std::uint64_t> numbers;
  numbers.reserve(entries.size());
  for (const auto& e : entries) numbers.push_back(unwrap_near(base, e.sequence));
  // Read before sorting, because the anchor is recognised by its place at the head of the report.
  const std::uint64_t first = numbers.front();
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  const std::uint64_t highest = numbers.back();

  std::uint64_t start = 0;
  if (!sequence_base_set_) {
    start = numbers.front();
  } else if (first + 1 == next_expected_) {
    // The report repeats the last number of the one before as its anchor.
    start = next_expected_;
  } else {
    // Without the anchor, the gap since the previous report is not taken as loss: with
    // next_expected_ 101, a report of 110 and 112 starts at 110, expects 3 and finds 1 lost. If
    // nothing reaches next_expected_, start ends up above highest.
    auto at_or_above = std::lower_bound(numbers.begin(), numbers.end(), next_expected_);
    start = std::max(next_expected_, at_or_above == numbers.end() ? highest + 1 : *at_or_above);
  }
  // Old numbers alone leave the state untouched, and counted stays false to tell this apart from a
  // report with zero loss.
  if (highest < start) return {};

  // Lost numbers are the gaps between reported ones; each gap is one burst.
  // Counting gaps rather than walking every number keeps a report with a far
  // jump in its numbers cheap.
  ReportLoss loss;
  loss.counted = true;
  loss.expected = highest - start + 1;
  std::uint64_t next = start;
  for (auto it = std::lower_bound(numbers.begin(), numbers.end(), start); it != numbers.end(); ++it) {
    if (*it > next) {
      loss.lost += *it - next;
      ++loss.bursts;
    }
    next = *it + 1;
  }
  sequence_base_set_ = true;
  next_expected_ = highest + 1;
  return loss;
}

// ---------------------------------------------------------------------------

RateControl::RateControl(std::uint32_t target_bitrate_at_start)
    : controller_(rate_limits_for(target_bitrate_at_start).start, rate_limits_for(target_bitrate_at_start).max),
      pacer_(rate_limits_for(target_bitrate_at_start).start),
      budget_(rate_limits_for(target_bitrate_at_start).start) {}

// The budget is asked first because the pacer charges as it agrees; the budget is charged last, so
// a refusal by either costs neither any bytes.
bool RateControl::allow_send(std::uint64_t now_us, std::uint64_t wire_size) {
  if (!budget_.allows(now_us)) return false;
  if (!pacer_.allow(now_us, wire_size)) return false;
  budget_.take(wire_size);
  return true;
}

void RateControl::on_report(const proto::Feedback& report, std::uint64_t now_us, LossTracker& loss,
                            SlowAverages& averages) {
  ++reports_;
  if (report.entries.empty()) return;

  // The round trip comes from the report's last entry. It uses find, not take, since the loop
  // below still needs that entry for its sample.
  if (auto last = in_flight_.find(report.entries.back().sequence)) {
    const auto sample = static_cast<std::int64_t>(base::saturating_sub(now_us, last->send_us)) -
                        static_cast<std::int64_t>(report.build_delay_us);
    if (sample > 0) {
      const auto s = static_cast<std::uint64_t>(sample);
      // One eighth of the new sample is mixed in: 40000 with a sample of 48000 gives 41000. Zero
      // means no sample yet, so the first is taken whole.
      srtt_us_ = srtt_us_ == 0 ? s : (7 * srtt_us_ + s) / 8;
      loss.rtt_us = srtt_us_;
    }
  }

  std::vector<quality::FeedbackSample> samples;
  samples.reserve(report.entries.size());
  for (const auto& entry : report.entries) {
    const std::uint64_t arrival = arrivals_.unwrap_arrival(entry.arrival_us);
    // Taking the entry out means a packet named again, as an anchor is, adds no second sample.
    if (auto sent = in_flight_.take(entry.sequence))
      samples.push_back(quality::FeedbackSample{sent->send_us, arrival, sent->wire_size});
  }
  sort_by_send_time(samples);

  const ReportLoss counted = arrivals_.count_loss(report.entries);
  // A report with nothing new still gives its arrival samples to the controller, but must not pull
  // the loss averages towards zero.
  if (!counted.counted) {
    quality::send_rate_update(controller_, now_us, samples, 0, 0);
    return;
  }
  lost_total_ += counted.lost;
  expected_total_ += counted.expected;
  loss_update(loss, averages, counted.lost, counted.expected, counted.bursts);
  // Needs the burst length just updated by loss_update, and has to be in place before the
  // controller runs.
  controller_.dispersion = std::max(loss.burst, 1.0);
  quality::send_rate_update(controller_, now_us, samples, counted.lost, counted.expected);
  pacer_.set_rate(pacing_rate_for(controller_.target_rate));
  budget_.set_rate(static_cast<std::uint64_t>(std::max(controller_.target_rate, 0.0)));
}

std::uint32_t RateControl::published_bitrate(const SlowAverages& averages) const {
  return encoder_bitrate(controller_.target_rate, averages);
}

std::uint32_t RateControl::published_bitrate(const SlowAverages& averages, std::uint64_t now_us,
                                             std::uint64_t backlog_bytes) const {
  const std::uint32_t share = published_bitrate(averages);
  // Without this the backlog drains only at the budget's small margin over
  // the encoder, and every frame behind it waits as long.
  const double drain_bps = static_cast<double>(backlog_bytes) * 8.0 * 1e6 / static_cast<double>(kBacklogDrainUs);
  const double room =
      std::min(controller_.target_rate - overhead_.rate_bps(now_us), static_cast<double>(budget_.rate()) - drain_bps);
  // The minimum applies to the room alone; an encoder share that is already lower is still
  // published as it is.
  const double bounded = std::floor(std::max(room, static_cast<double>(kSenderMinBitrate)));
  return static_cast<std::uint32_t>(std::min(static_cast<double>(share), bounded));
}

void OverheadMeter::add(std::uint64_t now_us, std::uint64_t bytes) {
  const std::uint64_t slot = now_us - now_us % kSlotUs;
  // Compares with the newest slot alone, so times are expected not to go backwards.
  if (!slots_.empty() && slots_.back().first == slot) {
    slots_.back().second += bytes;
  } else {
    slots_.emplace_back(slot, bytes);
  }
  while (!slots_.empty() && slots_.front().first + kWindowUs <= slot) slots_.pop_front();
}

double OverheadMeter::rate_bps(std::uint64_t now_us) const {
  std::uint64_t bytes = 0;
  // Slots are removed in add alone, so old ones must be skipped here once traffic stops. The sum
  // is spread over the whole window, so the rate reads low until a window has passed.
  for (const auto& [slot, n] : slots_)
    if (slot + kWindowUs > now_us) bytes += n;
  return static_cast<double>(bytes) * 8.0 * 1e6 / static_cast<double>(kWindowUs);
}

// Splits the target between media and its protection: 10,000,000 with repair ratio 0.2 and loss
// 0.1 gives a divisor of 1.25 and 8,000,000 for the encoder. The caps hold the divisor to 4.25 at
// most.
std::uint32_t encoder_bitrate(double target_bps, const SlowAverages& averages) {
  const double divisor =
      1.0 + std::min(averages.repair_ratio, kMaxRepairRatio) + kSlowLossShare * std::min(averages.loss, kMaxSlowLoss);
  const double media = std::floor(std::floor(std::max(target_bps, 0.0)) / divisor);
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(std::min(media, kMax));
}

}  // namespace tr::media
