// Packet codec and frame fragmentation throughput. Each figure is read against
// BM_MemcpyReference, a plain copy of the same bytes in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "tr/proto/fragment.hpp"
#include "tr/proto/packet.hpp"
#include "tr/proto/reassembly.hpp"

namespace {

using namespace tr::proto;

// Not a multiple of the 1,140-byte piece: 87 full pieces cover 99,180 bytes and an 88th carries
// the last 820, so the loops below also run a short tail.
constexpr std::size_t kFrameBytes = 100'000;

// The cast keeps the low byte of i * 7, so i = 37 gives 259 - 256 = 3; the pattern repeats every
// 256 bytes and is the same in each run.
Bytes test_frame() {
  Bytes b(kFrameBytes);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

// A frame that fits in one fragment: index 0 of count 1, with frame_len equal to the payload size.
// These fields must stay in agreement.
Packet full_fragment() {
  VideoFragment f;
  f.frame_id = 1;
  f.index = 0;
  f.count = 1;
  f.codec = 1;
  f.frame_len = kVideoPieceSize;
  f.payload = Bytes(kVideoPieceSize, 0x5A);
  return Packet{1, std::move(f)};
}

// Bytes per second of the memcpy reference, measured once per run; every
// benchmark reports its own throughput as a fraction of it ("vs_memcpy").
double memcpy_reference_bps() {
  // The lambda runs on the first call only. That call comes from report(), after the caller's
  // timed loop has ended, so the 200 ms spent here don't enter its figures.
  static const double bps = [] {
    const Bytes frame = test_frame();
    Bytes out(kFrameBytes);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::uint64_t rounds = 0;
    while (Clock::now() - start < std::chrono::milliseconds(200)) {
      for (std::size_t at = 0; at < kFrameBytes; at += kVideoPieceSize) {
        std::memcpy(out.data() + at, frame.data() + at, std::min(kVideoPieceSize, kFrameBytes - at));
      }
      // Makes the compiler assume the copied bytes are read; without this pair it could drop the
      // copies.
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
      ++rounds;
    }
    // Reads the clock again because the last round ends past the 200 ms mark.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(rounds * kFrameBytes) / seconds;
  }();
  return bps;
}

void report(benchmark::State& state, std::size_t bytes_per_iteration) {
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // bytes / reference is the time memcpy would need, and kIsRate divides it by the time measured:
  // 1 GB at 10 GB/s is 0.1 s, so a 0.5 s run reports 0.2.
  state.counters["vs_memcpy"] = benchmark::Counter(bytes / memcpy_reference_bps(), benchmark::Counter::kIsRate);
}

// The same 100 kB moved as 1,140-byte pieces by memcpy only.
void BM_MemcpyReference(benchmark::State& state) {
  const Bytes frame = test_frame();
  Bytes out(kFrameBytes);
  for (auto _ : state) {
    for (std::size_t at = 0; at < kFrameBytes; at += kVideoPieceSize) {
      const std::size_t n = std::min(kVideoPieceSize, kFrameBytes - at);
      std::memcpy(out.data() + at, frame.data() + at, n);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, kFrameBytes);
}
BENCHMARK(BM_MemcpyReference);

void BM_EncodeFragment(benchmark::State& state) {
  const Packet p = full_fragment();
  Bytes out;
  out.reserve(2048);
  for (auto _ : state) {
    // Keeps the reserved capacity, so a packet within 2048 bytes is encoded without a new
    // allocation.
    out.clear();
    encode_packet(p, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Computed by hand rather than taken from out.size(), so a change to the encoded layout has to
  // be repeated here.
  report(state, kHeaderSize + 32 + kVideoPieceSize);
}
BENCHMARK(BM_EncodeFragment);

void BM_DecodeFragment(benchmark::State& state) {
  const Bytes wire = encode_packet_to_vec(full_fragment());
  for (auto _ : state) {
    auto p = decode_packet(wire);
    benchmark::DoNotOptimize(p);
  }
  report(state, wire.size());
}
BENCHMARK(BM_DecodeFragment);

void BM_DecodeFeedback(benchmark::State& state) {
  Feedback fb;
  for (std::uint32_t i = 0; i < kMaxFeedbackEntries; ++i) fb.entries.push_back({i, i * 100});
  const Bytes wire = encode_packet_to_vec(Packet{1, fb});
  for (auto _ : state) {
    auto p = decode_packet(wire);
    benchmark::DoNotOptimize(p);
  }
  report(state, wire.size());
}
BENCHMARK(BM_DecodeFeedback);

void BM_FragmentFrame(benchmark::State& state) {
  const Bytes frame = test_frame();
  std::uint32_t seq = 0;
  for (auto _ : state) {
    auto packets = fragment_frame(FrameMeta{1, 2, 3, 0, 1}, frame, kVideoPieceSize, seq);
    benchmark::DoNotOptimize(packets);
  }
  report(state, kFrameBytes);
}
BENCHMARK(BM_FragmentFrame);

// Sender and receiver halves together: fragment, then reassemble.
void BM_FragmentAndReassemble(benchmark::State& state) {
  const Bytes frame = test_frame();
  std::uint32_t seq = 0;
  std::uint32_t frame_id = 0;
  // Outlives the iterations, which is why each frame below gets a new frame_id.
  Reassembler r;
  for (auto _ : state) {
    auto packets = fragment_frame(FrameMeta{1, 2, ++frame_id, 0, 1}, frame, kVideoPieceSize, seq);
    std::optional<CompleteFrame> done;
    // Each push overwrites done, so the frame must complete on the last fragment. Payloads are
    // moved out, leaving packets spent.
    for (Packet& p : packets.value()) done = r.push(std::move(*p.get<VideoFragment>()));
    if (!done || done->bytes.size() != kFrameBytes) state.SkipWithError("frame not reassembled");
    benchmark::DoNotOptimize(done);
  }
  report(state, kFrameBytes);
}
BENCHMARK(BM_FragmentAndReassemble);

}  // namespace

BENCHMARK_MAIN();
