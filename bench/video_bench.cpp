// Per-frame cost at 1920x1080 of the host's video path (capture, any
// conversion, encode) beside libx264 alone on the same pictures, measured
// alternately in the same run, in CPU time (the process's: the encoders'
// slice threads included), so the ratio holds on a busy machine, where wall
// time mostly measures waiting for cores.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "tr/capture/nv12_convert.hpp"
#include "tr/capture/synthetic_source.hpp"
#include "tr/video/encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

using Clock = std::chrono::steady_clock;
using tr::capture::CaptureConfig;
using tr::capture::CapturedFrame;
using tr::capture::PixelBuffer;
using tr::capture::PixelFormat;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kBitrate = 8'000'000;
// Far above any real rate, so the source never waits for a due time.
constexpr std::uint32_t kUnpacedFps = 1'000'000;

// libx264 through libavcodec with the session's settings, fed the planes
// directly: the reference the whole path is measured against.
class RawX264 {
 public:
  RawX264() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->width = kWidth;
    ctx_->height = kHeight;
    ctx_->pix_fmt = AV_PIX_FMT_NV12;
    ctx_->time_base = {1, 60};
    ctx_->framerate = {60, 1};
    ctx_->gop_size = 120;
    ctx_->max_b_frames = 0;
    // Constant quality under the target as a ceiling, as the session encoder.
    ctx_->rc_max_rate = kBitrate;
    ctx_->rc_buffer_size = static_cast<int>(kBitrate * 0.12);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set_double(ctx_->priv_data, "crf", 23.0, 0);
    av_opt_set(ctx_->priv_data, "preset", "superfast", 0);
    av_opt_set(ctx_->priv_data, "profile", "high", 0);
    // The slice threads the session encoder takes at this size.
    av_opt_set(ctx_->priv_data, "x264-params", "repeat-headers=1:rc-lookahead=0:sync-lookahead=0:threads=4", 0);
    avcodec_open2(ctx_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~RawX264() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // Copies the picture into the encoder's own frame, outside the timing.
  void load(const PixelBuffer& picture) {
    if (!frame_->buf[0]) {
      frame_->format = AV_PIX_FMT_NV12;
      frame_->width = kWidth;
      frame_->height = kHeight;
      av_frame_get_buffer(frame_, 0);
    }
    av_frame_make_writable(frame_);
    for (int p = 0; p < 2; ++p) {
      for (std::uint32_t row = 0; row < picture.plane_rows(p); ++row) {
        std::memcpy(frame_->data[p] + row * frame_->linesize[p], picture.plane(p) + row * picture.bytes_per_row(p),
                    kWidth);
      }
    }
  }
  std::size_t encode() {
    frame_->pts = pts_++;
    avcodec_send_frame(ctx_, frame_);
    std::size_t bytes = 0;
    while (avcodec_receive_packet(ctx_, packet_) == 0) {
      bytes += static_cast<std::size_t>(packet_->size);
      av_packet_unref(packet_);
    }
    return bytes;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::int64_t pts_ = 0;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void report(benchmark::State& state, double path_ms, double x264_ms) {
  const double n = static_cast<double>(state.iterations());
  state.counters["path_ms"] = path_ms / n;
  state.counters["x264_ms"] = x264_ms / n;
  state.counters["ratio"] = x264_ms > 0 ? path_ms / x264_ms : 0;
}

// Synthetic capture (drawing the NV12 pattern) + encode, per frame.
void BM_SyntheticCaptureEncode(benchmark::State& state) {
  tr::capture::SyntheticSource source(CaptureConfig{kWidth, kHeight, kUnpacedFps, true});
  if (!source.start()) return state.SkipWithError("source did not start");
  auto encoder = tr::video::create_video_encoder(kBitrate, false);
  if (!encoder) return state.SkipWithError(encoder.error().c_str());
  RawX264 reference;
  double path_ms = 0, x264_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = cpu_ms();
    auto frame = source.next_frame(std::chrono::microseconds(0));
    if (!frame || !frame->has_value()) return state.SkipWithError("no frame");
    auto out = (*encoder)->encode(**frame, false);
    benchmark::DoNotOptimize(out);
    path_ms += cpu_ms() - c0;
    state.SetIterationTime(ms_since(t0) / 1000);

    reference.load(*(*frame)->pixel_buffer);
    const double c1 = cpu_ms();
    benchmark::DoNotOptimize(reference.encode());
    x264_ms += cpu_ms() - c1;
  }
  report(state, path_ms, x264_ms);
}

// A BGRA screen picture converted to NV12 and encoded, per frame: the cost
// the screen source's conversion adds, with the same pictures for x264 alone.
void BM_BgraConvertEncode(benchmark::State& state) {
  auto encoder = tr::video::create_video_encoder(kBitrate, false);
  if (!encoder) return state.SkipWithError(encoder.error().c_str());
  constexpr int kPictures = 8;
  std::vector<std::shared_ptr<PixelBuffer>> bgra;
  std::vector<std::shared_ptr<PixelBuffer>> nv12;
  for (int i = 0; i < kPictures; ++i) {
    auto pattern = std::make_shared<PixelBuffer>(PixelFormat::Nv12, kWidth, kHeight);
    tr::capture::draw_test_pattern(*pattern, static_cast<std::uint64_t>(i), tr::capture::synthetic_caption(i, 0));
    auto screen = std::make_shared<PixelBuffer>(PixelFormat::Bgra, kWidth, kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* px = screen->plane(0) + y * screen->bytes_per_row(0) + x * 4;
        const std::uint8_t v = pattern->plane(0)[y * pattern->bytes_per_row(0) + x];
        px[0] = v;
        px[1] = static_cast<std::uint8_t>(v + x);
        px[2] = static_cast<std::uint8_t>(v + y);
        px[3] = 255;
      }
    }
    bgra.push_back(screen);
    // The reference encodes the same screen pictures, converted untimed.
    auto converted = std::make_shared<PixelBuffer>(PixelFormat::Nv12, kWidth, kHeight);
    tr::capture::bgra_to_nv12_rows(screen->plane(0), screen->bytes_per_row(0), kWidth, kHeight, 0, kHeight, *converted);
    nv12.push_back(converted);
  }
  RawX264 reference;
  double path_ms = 0, x264_ms = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto& picture = bgra[n % kPictures];
    const CapturedFrame frame{picture, n, static_cast<std::int64_t>(n), n, kWidth, kHeight, true};
    const auto t0 = Clock::now();
    const double c0 = cpu_ms();
    auto out = (*encoder)->encode(frame, false);
    benchmark::DoNotOptimize(out);
    path_ms += cpu_ms() - c0;
    state.SetIterationTime(ms_since(t0) / 1000);

    reference.load(*nv12[n % kPictures]);
    const double c1 = cpu_ms();
    benchmark::DoNotOptimize(reference.encode());
    x264_ms += cpu_ms() - c1;
    ++n;
  }
  report(state, path_ms, x264_ms);
}

BENCHMARK(BM_SyntheticCaptureEncode)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BgraConvertEncode)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
