// Frames through a window's video channel to a page that takes each a fixed
// time after it arrives (a stand-in for the page's decode and paint), over
// the loopback bridge on the real clock: a 60 fps host that follows what the
// channel asks (a keyframe, or no picture sooner than the page can take),
// the channel's sink, the bridge, libsoup's WebSocket, and the page's word
// back on what it took. Reported per page: frames a second the page took,
// their age when it took them (p50, p95, oldest), the host's keyframes and
// the frames the channel dropped. The reference, measured in the same run:
// a page that takes each frame at once.
//
//   TR_BENCH_PACE_SECONDS (default 25) per page, the first 12 s left out (a
//   slow page's first backlog: what went before it took its first frame).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "bridge_fixture_util.hpp"
#include "command_binding.hpp"
#include "loopback_client_util.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/json.hpp"
#include "tr/ipc/video_channel.hpp"

namespace {

using namespace tr;
using namespace tr::app;

// A 1080p frame at the balanced rate (15 Mbit/s, 60 fps) is about 31 KB; a keyframe a few hundred.
constexpr std::size_t kFrameBytes = 32 * 1024;
constexpr std::size_t kKeyframeBytes = 256 * 1024;
constexpr std::uint64_t kFrameUs = 1'000'000 / 60;
constexpr std::uint64_t kWarmUpUs = 12'000'000;

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::uint64_t seconds_per_page() {
  const char* v = std::getenv("TR_BENCH_PACE_SECONDS");
  const long s = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return s > 12 ? static_cast<std::uint64_t>(s) : 25;
}

// args: the page's time per frame (ms), whether it takes one at a time.
void BM_VideoChannelToASlowPage(benchmark::State& state) {
  const auto delay_us = static_cast<std::uint64_t>(state.range(0)) * 1000;
  const bool one_at_a_time = state.range(1) != 0;
  const std::uint64_t run_us = seconds_per_page() * 1'000'000;
  for (auto _ : state) {
    testing::BridgeThread server(BridgeOptions{}, [](const InvokeCall&, Reply reply) { reply({true, "null"}); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    testing::WsClient ws(server.port(), "/bridge", {{"Origin", origin}});
    ws.send_text(R"({"key":)" + base::dump_json(base::Json(server.bridge().run_key())) +
                 R"(,"window":"viewer-bench-0"})");
    if (ws.read().payload != R"({"ready":true})") {
      state.SkipWithError("the bridge did not accept the socket");
      return;
    }
    constexpr std::uint32_t kChannel = 1;
    auto sink = std::make_shared<ipc::ChannelVideoSink>(
        "bench", command_channel(server.bridge().open_channel("viewer-bench-0", kChannel)));

    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<double> ages_ms;  // of the frames taken after the warm-up
    const std::uint64_t start_us = base::uptime_us();
    // The page: takes each message `delay_us` after it arrives (one at a
    // time: after it is done with the one before) and says so.
    std::thread page([&] {
      struct Held {
        std::uint64_t due_us;
        std::uint64_t frame_time_us;
        std::uint32_t bytes;
      };
      std::deque<Held> held;
      while (!done.load()) {
        const std::uint64_t now = base::uptime_us();
        while (!held.empty() && held.front().due_us <= now) {
          std::string took(8, '\0');
          base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(took.data()), kChannel);
          base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(took.data()) + 4, held.front().bytes);
          ws.send_frame(2, true, took);
          if (now - start_us >= kWarmUpUs) {
            std::lock_guard lock(mutex);
            ages_ms.push_back(static_cast<double>(now - held.front().frame_time_us) / 1000.0);
          }
          held.pop_front();
        }
        const int wait_ms =
            held.empty() ? 5 : static_cast<int>(std::min<std::uint64_t>(5, (held.front().due_us - now) / 1000));
        auto f = ws.read(std::max(wait_ms, 1));
        if (f.opcode != 2 || f.payload.size() < 4 + ipc::kVideoFrameHeaderSize) continue;
        auto m = ipc::decode_video_frame_message(
            {reinterpret_cast<const std::uint8_t*>(f.payload.data()) + 4, f.payload.size() - 4});
        if (!m) continue;
        const std::uint64_t arrived = base::uptime_us();
        const std::uint64_t starts = one_at_a_time && !held.empty() ? std::max(arrived, held.back().due_us) : arrived;
        held.push_back({starts + delay_us, m->header.frame_time_us, static_cast<std::uint32_t>(f.payload.size())});
      }
    });

    // The host: a picture every 1/60 s, encoded when the channel lets it.
    const base::Bytes delta(kFrameBytes, 0x41), key(kKeyframeBytes, 0x4B);
    bool keyframe = true;
    std::uint64_t last_us = 0, frames = 0, keyframes = 0, number = 0;
    for (std::uint64_t t = start_us; t < start_us + run_us; t += kFrameUs) {
      std::this_thread::sleep_for(std::chrono::microseconds(t - std::min(t, base::uptime_us())));
      if (!keyframe && frames > 0 && t - last_us < sink->frame_interval_us()) continue;
      media::ReceivedFrame f;
      f.bytes = keyframe ? key : delta;
      f.keyframe = keyframe;
      f.frame_number = static_cast<std::uint32_t>(++number);
      f.frame_time_us = t;
      f.arrival_time_us = base::uptime_us();
      sink->take(f);
      last_us = t;
      frames += 1;
      keyframes += keyframe ? 1 : 0;
      keyframe = sink->wants_keyframe();
    }
    done = true;
    page.join();
    std::lock_guard lock(mutex);
    const double measured_s = static_cast<double>(run_us - kWarmUpUs) / 1e6;
    state.counters["page_fps"] = static_cast<double>(ages_ms.size()) / measured_s;
    state.counters["age_p50_ms"] = quantile(ages_ms, 0.5);
    state.counters["age_p95_ms"] = quantile(ages_ms, 0.95);
    state.counters["age_max_ms"] = ages_ms.empty() ? 0 : *std::max_element(ages_ms.begin(), ages_ms.end());
    state.counters["host_frames"] = static_cast<double>(frames);
    state.counters["keyframes"] = static_cast<double>(keyframes);
    state.counters["dropped"] = static_cast<double>(sink->dropped());
  }
}
BENCHMARK(BM_VideoChannelToASlowPage)
    ->ArgNames({"page_ms", "one_at_a_time"})
    ->Args({0, 0})  // the reference: a page that takes each frame at once
    ->Args({80, 0})
    ->Args({200, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
