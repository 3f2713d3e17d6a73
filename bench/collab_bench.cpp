// Decoding a collaboration message of about 1 MiB (decode_wire: strict parse
// plus record reading) beside a plain nlohmann parse of the same text in the
// same iterations. The counter vs_raw is raw time over our time. Shapes:
//   ops       - 256 shapeAppend ops of 200 points, the bulk of a Hello reply;
//   wide_keys - one object of 90,000 unknown keys, which a reader that
//               searches the object for every key turns into minutes.
// The goal is vs_raw of at least 0.3 for both: strictness may cost, but not
// by the shape of the input.

#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tr/collab/wire.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tr::collab;

std::string ops_message() {
  std::vector<Op> ops;
  for (u64 i = 1; i <= 256; ++i) {
    std::vector<Point> pts;
    for (int p = 0; p < 200; ++p)
      pts.push_back(Point{0.001f * static_cast<float>(p), 0.5f + 0.0001f * static_cast<float>(i)});
    ops.push_back(Op{OpId{7, i}, i, 1700000000000 + i, ShapeAppend{1, std::move(pts)}});
  }
  return encode_wire(Ops{std::move(ops)});
}

std::string wide_keys_message() {
  std::string s = R"({"w":"blobWant","id":"x")";
  for (int i = 0; i < 90000; ++i) s += ",\"k" + std::to_string(i) + "\":0";
  return s + "}";
}

void BM_DecodeWire(benchmark::State& state) {
  const std::string text = state.range(0) == 0 ? ops_message() : wide_keys_message();
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto w = decode_wire(text);
    benchmark::DoNotOptimize(w);
    if (!w.ok()) state.SkipWithError(w.error().text.c_str());
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    ours += t;
    state.SetIterationTime(t);

    auto raw_start = Clock::now();
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
    raw += std::chrono::duration<double>(Clock::now() - raw_start).count();
  }
  state.counters["vs_raw"] = ours > 0 ? raw / ours : 0;
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetLabel(state.range(0) == 0 ? "ops" : "wide_keys");
}

BENCHMARK(BM_DecodeWire)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
