#pragma once
// How many Reed-Solomon repair shards the host's video sender adds to a frame,
// and the repair packets themselves. The choice asks an explicit loss model
// for the smallest repair count that keeps the chance of an unrepairable
// frame at or below a target.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tr/proto/packet.hpp"

namespace tr::media {

struct FecConfig {
  double small_frame_target = 0.01;    // highest accepted failure chance of small, unimportant frames
  double large_frame_target = 0.001;   // the same for important or large frames
  std::size_t small_frame_limit = 16;  // fewer data fragments than this: small
  double min_ratio = 0.05;             // minimum repair shards per data fragment, large frames
  std::size_t important_minimum = 2;
  double low_loss_ratio = 0.6;   // cap per data fragment below the loss threshold
  double high_loss_ratio = 3.0;  // and at or above it
  double loss_threshold = 0.1;
  std::size_t low_loss_cap_floor = 1;
  std::size_t high_loss_cap_floor = 6;
  std::uint64_t rtt_threshold_us = 60'000;  // above it small frames use the high-RTT target
  double high_rtt_target = 0.001;
  double ewma_weight = 0.1;  // weight of a new sample in the loss and burst averages
};

// The chance (at least 0) that more than k of the n + k shards of a block are
// lost, when a loss event starts at each shard with chance q and loses a run
// of shards of mean length b (b <= 1 means independent single losses).
double fec_failure_probability(std::size_t n, std::size_t k, double q, double b);

// Keyframes and reference refreshes matter more than other frames; the
// recording (0x04) and reference-token (0x08) bits do not count.
inline constexpr std::uint8_t kImportantFrameFlags = 0xF1;

// The loss figures the choice reads.
struct LossFigures {
  double loss = 0;           // loss rate
  double burst = 1.0;        // mean loss-burst length, packets
  std::uint64_t rtt_us = 0;  // smoothed round-trip time
};

// Repair shards for a frame of n data fragments with the given flags byte.
std::size_t choose_repair_count(std::size_t n, std::uint8_t flags, const LossFigures& figures,
                                const FecConfig& config = {});

// The k FecParity packets (sequence numbers unset) for a frame cut into
// `fragments`, whose fields they copy. Empty when k is 0 or the coder refuses
// the block shape; the frame then goes without repair.
std::vector<proto::Packet> build_repair_packets(const std::vector<proto::Packet>& fragments, std::size_t k,
                                                std::size_t piece_size);

}  // namespace tr::media
