#pragma once
// Pieces the benchmarks share: fixed pseudo-random input, the time one call
// of a reference takes, and a counter that reads as a share of that
// reference's speed (1.0: as fast; 0.5: twice as long).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "tr/base/bytes.hpp"

namespace tr::bench {

// `size` bytes from a generator seeded with `seed`: the same bytes every run.
inline base::Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  base::Bytes b(size);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < b.size(); i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(b.data() + i, &r, std::min<std::size_t>(8, b.size() - i));
  }
  return b;
}

// The mean time of one call of `f`, over about 300 ms of calls.
template <class F>
double seconds_per_call(F f) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::uint64_t n = 0;
  while (Clock::now() - start < std::chrono::milliseconds(300)) {
    f();
    ++n;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(n);
}

// Sets counter `name` to this benchmark's speed as a share of the reference's,
// one call of which takes `reference_seconds`.
inline void share_of_reference(benchmark::State& state, const char* name, double reference_seconds) {
  state.counters[name] =
      benchmark::Counter(static_cast<double>(state.iterations()) * reference_seconds, benchmark::Counter::kIsRate);
}

}  // namespace tr::bench
