#pragma once
// The input-latency bench: a sender thread plays the viewer and sends
// synthetic input as pad-state datagrams over loopback UDP at a fixed rate; a
// host thread receives, decodes and applies them (receiver rules, a virtual
// pad set) and notes, per message, how long after its send stamp it was
// received and how long until it was handled. Two runs: "pad_state" and
// "relative_move". Both threads use the same uptime clock.

#include <stop_token>
#include <string_view>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tr/base/stop.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/gamepad/virtual_pad.hpp"

namespace tr::gamepad {

inline constexpr std::uint64_t kBenchDefaultCount = 4000;
inline constexpr std::uint64_t kBenchMinCount = 100;
inline constexpr std::uint64_t kBenchMaxCount = 50'000;
inline constexpr std::uint32_t kBenchDefaultRate = 1000;
inline constexpr std::uint32_t kBenchMinRate = 10;
inline constexpr std::uint32_t kBenchMaxRate = 10'000;

enum class BenchKind { PadState, RelativeMove };

struct LatencyStats {
  std::uint64_t n = 0;
  std::uint64_t p50_us = 0, p95_us = 0, p99_us = 0, max_us = 0;
  bool operator==(const LatencyStats&) const = default;
};
// Nearest rank: index ceil(n * p) - 1 of the ascending values.
LatencyStats latency_stats(std::vector<std::uint64_t> values);
base::Json latency_stats_json(const LatencyStats& stats);

struct BenchRun {
  BenchKind kind = BenchKind::PadState;
  std::uint32_t rate_hz = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::size_t wire_bytes = 0;
  LatencyStats recv, applied;
};
base::Json bench_run_json(const BenchRun& run);

struct BenchOptions {
  // Real virtual pads behind the host's pad set; none keeps them in the log only.
  std::shared_ptr<PadDeviceFactory> devices;
  // Receives the host's pad log, for callers that look at what was applied.
  std::shared_ptr<PadLog> log;
  // A run ends early, as a failure, once this is asked to stop (by default:
  // when the program closes).
  std::stop_token stop = base::process_stop_token();
};

// One run; the system error's text when a socket cannot be made, configured
// or used, or the host thread cannot be started.
base::Result<BenchRun, std::string> run_bench_once(BenchKind kind, std::uint64_t count, std::uint32_t rate_hz,
                                                   const BenchOptions& options = {});
// Both runs in order, as the JSON array of their results; stops at the first failure.
base::Result<base::Json, std::string> run_bench(std::uint64_t count, std::uint32_t rate_hz,
                                                const BenchOptions& options = {});

// The sender's pacing: sleeps until about 200 µs before `deadline_us`, spins
// the rest. False, at once, when `stop` is asked to stop.
bool wait_until_us(std::uint64_t deadline_us, const std::stop_token& stop = {});

inline constexpr std::string_view kBenchStoppedText = "The benchmark was stopped.";

}  // namespace tr::gamepad
