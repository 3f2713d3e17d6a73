// The host's picture path at 1920x1080, each figure beside a reference
// measured in the same run:
// - capture + conversion + encode of a real X screen (an Xvfb of its own
//   with full-screen motion) per picture, against the session encoder alone
//   on the same pictures (and against libx264 alone with its own constant
//   quality rate control), in CPU time, in rounds whose ratios are each
//   printed (the median is the figure); and the conversion alone against
//   libswscale;
// - the synthetic pattern after a rate drop from 15 to 4 Mbit/s with a forced
//   keyframe: PSNR of the keyframe and of the 60 frames after it, and the
//   largest 2 s bit rate against the target, for the session encoder and for
//   libx264 set to fill the target (the reference);
// - a still desktop with one 480x270 window of moving video, streamed at
//   15 Mbit/s: bit rate, the encoder's CPU (its calling thread and its
//   worker threads) against full-screen motion, the window's PSNR, and the
//   capture thread's CPU per picture against full-screen motion's; beside
//   it, the reference: x264 alone (libx264 with its stock veryfast preset
//   and zerolatency tuning at the same 15 Mbit/s) encoding the very pictures
//   the session encoder gets, its bit rate, its window's PSNR and its CPU;
// - the encoder's CPU per picture for the same two screens on recorded
//   pictures, in alternating rounds (robust to the machine's load).

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux_x11_backend.hpp"
#include "tr/capture/nv12_convert.hpp"
#include "tr/capture/screen_source.hpp"
#include "tr/capture/synthetic_source.hpp"
#include "tr/testsupport/xvfb.hpp"
#include "tr/video/encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

namespace {

using Clock = std::chrono::steady_clock;
using tr::capture::CaptureConfig;
using tr::capture::CapturedFrame;
using tr::capture::PixelBuffer;
using tr::capture::PixelFormat;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

constexpr const char* kDrawerThreadName = "bench-drawer";
constexpr const char* kCaptureThreadName = "tr-capture-x11";
// The reference encoder's thread; the threads libx264 starts from it take
// its name.
constexpr const char* kReferenceThreadName = "bench-x264";

// On-CPU milliseconds of this process's threads whose name `counted`
// takes, from the scheduler's nanosecond figures.
template <class Counted>
double threads_cpu_ms(Counted counted) {
  double total_ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!counted(name)) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) total_ns += on_cpu_ns;
  }
  return total_ns / 1e6;
}

// CPU time of this process's threads other than the capture thread, the
// drawer and the reference encoder's (the encoder's own worker threads
// included).
double encoding_side_cpu_ms() {
  return threads_cpu_ms([](const std::string& name) {
    return name != kDrawerThreadName && name != kCaptureThreadName && name != kReferenceThreadName;
  });
}

// The /proc folder of this process's thread named `name`, if one runs.
std::optional<std::filesystem::path> task_named(const char* name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name == name) return task.path();
  }
  return std::nullopt;
}

// The CPU clock of this process's thread named `name`, found through its
// thread id (the kernel's per-thread clock, as pthread_getcpuclockid builds
// it); nothing when no such thread runs.
std::optional<clockid_t> thread_clock_named(const char* name) {
  const auto task = task_named(name);
  if (!task) return std::nullopt;
  const auto tid = static_cast<clockid_t>(std::stol(task->filename().string()));
  constexpr clockid_t kPerThreadSchedClock = 6;  // CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_SCHED
  return static_cast<clockid_t>((~tid) * 8) | kPerThreadSchedClock;
}

double clock_ms(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double clock_ms(const std::optional<clockid_t>& clock) { return clock ? clock_ms(*clock) : 0; }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double psnr_of(double squared_error, double pixels) {
  const double mse = squared_error / pixels;
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// libx264 through libavcodec fed NV12 planes directly. `capped`: constant
// quality under a VBV ceiling (libx264's own rate control for what the
// session encoder does); otherwise the target is both the average and the
// maximum rate (filled).
class RawX264 {
 public:
  RawX264(std::uint32_t bitrate, bool capped) : capped_(capped) {
    codec_ = avcodec_find_encoder_by_name("libx264");
    ctx_ = avcodec_alloc_context3(codec_);
    ctx_->width = kWidth;
    ctx_->height = kHeight;
    ctx_->pix_fmt = AV_PIX_FMT_NV12;
    ctx_->time_base = {1, 60};
    ctx_->framerate = {60, 1};
    ctx_->gop_size = 120;
    ctx_->max_b_frames = 0;
    set_rate(bitrate);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx_->priv_data, "preset", "superfast", 0);
    av_opt_set(ctx_->priv_data, "profile", "high", 0);
    av_opt_set(ctx_->priv_data, "forced-idr", "1", 0);
    if (capped) av_opt_set_double(ctx_->priv_data, "crf", 23.0, 0);
    // The session encoder's settings (it runs libx264 itself, with the
    // damage on top), so that the comparison is of the path around it; its
    // slice threads as the session encoder takes them at this size.
    av_opt_set(ctx_->priv_data, "x264-params",
               "repeat-headers=1:annexb=1:rc-lookahead=0:sync-lookahead=0:scenecut=0:weightp=0", 0);
    avcodec_open2(ctx_, codec_, nullptr);
    frame_ = av_frame_alloc();
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = kWidth;
    frame_->height = kHeight;
    av_frame_get_buffer(frame_, 0);
    packet_ = av_packet_alloc();
  }
  ~RawX264() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  void set_rate(std::uint32_t bitrate) {
    ctx_->rc_max_rate = bitrate;
    if (capped_) {
      ctx_->rc_buffer_size = static_cast<int>(bitrate * 0.12);
    } else {
      ctx_->bit_rate = bitrate;
      ctx_->rc_buffer_size = static_cast<int>(bitrate / 2);
    }
  }
  // Copies the picture into the encoder's own frame, outside any timing.
  void load(const PixelBuffer& picture) {
    av_frame_make_writable(frame_);
    for (int p = 0; p < 2; ++p) {
      for (std::uint32_t row = 0; row < picture.plane_rows(p); ++row) {
        std::memcpy(frame_->data[p] + row * frame_->linesize[p], picture.plane(p) + row * picture.bytes_per_row(p),
                    kWidth);
      }
    }
  }
  // The Annex B bytes of the loaded picture.
  std::vector<std::uint8_t> encode(bool keyframe = false) {
    frame_->pts = pts_++;
    frame_->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    avcodec_send_frame(ctx_, frame_);
    std::vector<std::uint8_t> out;
    while (avcodec_receive_packet(ctx_, packet_) == 0) {
      out.insert(out.end(), packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_);
    }
    return out;
  }

 private:
  bool capped_;
  const AVCodec* codec_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::int64_t pts_ = 0;
};

// An H.264 decoder for what a viewer would see.
class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    avcodec_open2(ctx_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // Luma PSNR of the decoded picture against `source` inside the rectangle,
  // or -1 when nothing was decoded.
  double psnr(const std::vector<std::uint8_t>& unit, const PixelBuffer& source, std::uint32_t x0, std::uint32_t y0,
              std::uint32_t w, std::uint32_t h) {
    av_new_packet(packet_, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), packet_->data);
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return -1;
    double sum = 0;
    for (std::uint32_t y = y0; y < y0 + h; ++y) {
      const std::uint8_t* a = source.plane(0) + y * source.bytes_per_row(0);
      const std::uint8_t* b = frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0];
      for (std::uint32_t x = x0; x < x0 + w; ++x) {
        const double d = double(a[x]) - b[x];
        sum += d * d;
      }
    }
    av_frame_unref(frame_);
    return psnr_of(sum, double(w) * h);
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// A video-like BGRX texture: smooth waves in each channel whose phase moves
// with `phase`, and grain of +-`grain` levels drawn from `grain_seed`.
std::vector<std::uint8_t> texture(std::uint32_t w, std::uint32_t h, std::uint32_t phase, std::uint32_t grain_seed,
                                  std::uint32_t grain) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  const std::uint32_t seed = phase;
  std::uint32_t state = grain_seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      for (int c = 0; c < 3; ++c) {
        state = state * 1664525u + 1013904223u;
        const double noise = static_cast<double>((state >> 16) % (2 * grain + 1)) - grain;
        const double v = 128 + 60 * std::sin(x * 0.013 + y * 0.021 + c * 1.7 + seed * 0.05) +
                         35 * std::sin(x * 0.071 - y * 0.043 + c) + noise;
        p[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
      p[3] = 0;
    }
  }
  return px;
}

// What moves: a panning picture whose waves drift and whose fine grain
// moves with it (like filmed video), or one with heavy grain that is new on
// every frame (noisy footage: it needs more bits than any target).
enum class Motion { Video, Grain };

// Draws on the Xvfb's root window from its own thread: a still desktop once,
// then every frame time a moving region (textures cycled and panned).
class ScreenDrawer {
 public:
  struct Region {
    std::int16_t x, y;
    std::uint16_t w, h;
  };

  ScreenDrawer(const std::string& display, Region moving, std::uint32_t fps, Motion motion) : moving_(moving) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, screen_->root, 0, nullptr);
    for (std::uint32_t i = 0; i < kTextures; ++i) {
      textures_.push_back(
          upload(motion == Motion::Grain ? texture(kTexW, kTexH, i, i, 30) : texture(kTexW, kTexH, i, 0, 8)));
    }
    draw_desktop();
    thread_ = std::thread([this, fps] {
      pthread_setname_np(pthread_self(), kDrawerThreadName);
      run(fps);
    });
  }
  ~ScreenDrawer() {
    stop_ = true;
    thread_.join();
    for (xcb_pixmap_t p : textures_) xcb_free_pixmap(conn_, p);
    xcb_free_gc(conn_, gc_);
    xcb_disconnect(conn_);
  }
  ScreenDrawer(const ScreenDrawer&) = delete;
  ScreenDrawer& operator=(const ScreenDrawer&) = delete;

 private:
  static constexpr std::uint32_t kTextures = 8;
  static constexpr std::uint16_t kTexW = 2048, kTexH = 1152;

  xcb_pixmap_t upload(const std::vector<std::uint8_t>& px) {
    const xcb_pixmap_t pixmap = xcb_generate_id(conn_);
    xcb_create_pixmap(conn_, screen_->root_depth, pixmap, screen_->root, kTexW, kTexH);
    constexpr std::uint16_t kRows = 16;
    for (std::uint16_t y = 0; y < kTexH; y += kRows) {
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, kTexW, kRows, 0, static_cast<std::int16_t>(y), 0,
                    screen_->root_depth, std::uint32_t{kTexW} * kRows * 4, px.data() + std::size_t{y} * kTexW * 4);
    }
    sync();
    return pixmap;
  }

  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  // Grey background, a few still "windows" showing part of a texture.
  void draw_desktop() {
    const std::uint32_t grey = 0x3C4650;
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &grey);
    const xcb_rectangle_t all{0, 0, kWidth, kHeight};
    xcb_poly_fill_rectangle(conn_, screen_->root, gc_, 1, &all);
    const Region still[] = {{60, 60, 700, 500}, {1100, 120, 700, 800}, {200, 640, 600, 380}};
    for (const Region& r : still) {
      xcb_copy_area(conn_, textures_[0], screen_->root, gc_, r.x, r.y, r.x, r.y, r.w, r.h);
    }
    sync();
  }

  void run(std::uint32_t fps) {
    const auto period = std::chrono::microseconds(1'000'000 / fps);
    auto next = Clock::now();
    for (std::uint32_t n = 0; !stop_; ++n) {
      const auto ox = static_cast<std::int16_t>((n * 5) % (kTexW - moving_.w));
      const auto oy = static_cast<std::int16_t>((n * 3) % (kTexH - moving_.h));
      // Back and forth through the textures, so the waves drift smoothly.
      const std::uint32_t step = n % (2 * kTextures - 2);
      const std::uint32_t index = step < kTextures ? step : 2 * kTextures - 2 - step;
      xcb_copy_area(conn_, textures_[index], screen_->root, gc_, ox, oy, moving_.x, moving_.y, moving_.w, moving_.h);
      sync();
      next += period;
      std::this_thread::sleep_until(next);
    }
  }

  Region moving_;
  xcb_connection_t* conn_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
  std::vector<xcb_pixmap_t> textures_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

tr::testsupport::Xvfb* full_hd_server() {
  static std::unique_ptr<tr::testsupport::Xvfb> server = tr::testsupport::Xvfb::start(kWidth, kHeight);
  return server.get();
}

std::unique_ptr<tr::capture::ScreenCaptureSource> screen_source(const std::string& display, std::uint32_t fps) {
  return std::make_unique<tr::capture::ScreenCaptureSource>(CaptureConfig{kWidth, kHeight, fps, true},
                                                            tr::capture::make_x11_backend(display));
}

// On-CPU milliseconds of this process's threads named `name`, all of them.
double thread_named_cpu_ms(const char* name) {
  return threads_cpu_ms([name](const std::string& comm) { return comm == name; });
}

// The screen streamed as the host does (60 pictures a second, full-screen
// motion): per picture, the capture thread's work (grab, cursor, conversion;
// its CPU time over the pictures it took) plus the session encoder's, against
// a second session encoder alone encoding the same pictures (and libx264
// alone, for reference). CPU time, not wall time: on a loaded machine the
// encoders wait for cores at random, but the work they do stays. Each
// encoder's CPU is the process's minus the capture thread's and the
// drawer's (the encoders' own worker threads included); they take turns
// going first, and the figures are kept per round of pictures, so a burst
// of load lands on all sides of one round's ratio. Every round's ratio is
// printed, the median is the figure.
void BM_ScreenCaptureEncode(benchmark::State& state) {
  auto* server = full_hd_server();
  if (!server) return state.SkipWithError("Xvfb did not start");
  ScreenDrawer drawer(server->display(), {0, 0, kWidth, kHeight}, 60, Motion::Grain);
  auto source = screen_source(server->display(), 60);
  if (!source->start()) return state.SkipWithError("screen source did not start");
  constexpr std::uint32_t kBitrate = 8'000'000;
  auto encoder = tr::video::create_video_encoder(kBitrate, false);
  if (!encoder) return state.SkipWithError(encoder.error().c_str());
  auto alone_encoder = tr::video::create_video_encoder(kBitrate, false);
  if (!alone_encoder) return state.SkipWithError(alone_encoder.error().c_str());
  RawX264 reference(kBitrate, true);
  const auto capture_clock = thread_clock_named(kCaptureThreadName);
  const auto drawer_clock = thread_clock_named(kDrawerThreadName);
  if (!capture_clock || !drawer_clock) return state.SkipWithError("capture or drawer thread not found");
  const auto encode_side_ms = [&] {
    return clock_ms(CLOCK_PROCESS_CPUTIME_ID) - clock_ms(capture_clock) - clock_ms(drawer_clock);
  };
  constexpr std::uint32_t kPicturesPerRound = 20;
  struct Round {
    double encode_ms = 0, alone_ms = 0, x264_ms = 0, capture_ms = 0, capture_at_start = 0;
    std::uint64_t seq_at_start = 0;
    std::uint32_t pictures = 0;
  } round;
  std::vector<double> ratios, x264_ratios, capture_per_picture, encode_per_picture, alone_per_picture, x264_per_picture;
  bool warmed_up = false;
  for (auto _ : state) {
    auto frame = source->next_frame(std::chrono::seconds(5));
    if (!frame || !frame->has_value()) return state.SkipWithError("no frame");
    // One frame time apart, as the reference counts them: when this loop falls
    // behind the screen, the session encoder would otherwise give each picture
    // the bits of the pictures it missed, and more bits cost more time.
    CapturedFrame picture = **frame;
    picture.pts_us = static_cast<std::int64_t>(state.iterations()) * 16'667;
    reference.load(*(*frame)->pixel_buffer);
    if (!warmed_up) {
      // The first pictures are keyframes on both sides: outside the figures.
      warmed_up = true;
      benchmark::DoNotOptimize((*encoder)->encode(picture, false));
      benchmark::DoNotOptimize((*alone_encoder)->encode(picture, false));
      benchmark::DoNotOptimize(reference.encode());
      round.capture_at_start = clock_ms(capture_clock);
      round.seq_at_start = picture.seq;
      continue;
    }
    double wall_ms = 0;
    const auto session = [&] {
      const double cpu0 = encode_side_ms();
      const auto t0 = Clock::now();
      auto out = (*encoder)->encode(picture, false);
      benchmark::DoNotOptimize(out);
      wall_ms = ms_since(t0);
      round.encode_ms += encode_side_ms() - cpu0;
    };
    const auto alone = [&] {
      double cpu0 = encode_side_ms();
      benchmark::DoNotOptimize((*alone_encoder)->encode(picture, false));
      round.alone_ms += encode_side_ms() - cpu0;
      cpu0 = encode_side_ms();
      benchmark::DoNotOptimize(reference.encode());
      round.x264_ms += encode_side_ms() - cpu0;
    };
    if (ratios.size() % 2 == 0) {
      session();
      alone();
    } else {
      alone();
      session();
    }
    state.SetIterationTime(wall_ms / 1000);
    if (++round.pictures < kPicturesPerRound) continue;
    // Pictures the capture thread took in the round, also those the channel
    // dropped because the encoders fell behind.
    const double captured = static_cast<double>(picture.seq - round.seq_at_start);
    const double capture_now = clock_ms(capture_clock);
    const double capture_ms = captured > 0 ? (capture_now - round.capture_at_start) / captured : 0;
    const double n = round.pictures;
    capture_per_picture.push_back(capture_ms);
    encode_per_picture.push_back(round.encode_ms / n);
    alone_per_picture.push_back(round.alone_ms / n);
    x264_per_picture.push_back(round.x264_ms / n);
    const double path_ms = capture_ms + round.encode_ms / n;
    ratios.push_back(round.alone_ms > 0 ? path_ms / (round.alone_ms / n) : 0);
    x264_ratios.push_back(round.x264_ms > 0 ? path_ms / (round.x264_ms / n) : 0);
    std::fprintf(stderr,
                 "capture+encode round %zu: capture %.2f ms + encode %.2f ms against the encoder alone %.2f ms: %.3f "
                 "(libx264 alone %.2f ms: %.3f)\n",
                 ratios.size(), capture_ms, round.encode_ms / n, round.alone_ms / n, ratios.back(), round.x264_ms / n,
                 x264_ratios.back());
    round = Round{};
    round.capture_at_start = capture_now;
    round.seq_at_start = picture.seq;
  }
  source->stop();
  state.counters["rounds"] = static_cast<double>(ratios.size());
  state.counters["capture_ms"] = median(capture_per_picture);
  state.counters["encode_ms"] = median(encode_per_picture);
  state.counters["alone_ms"] = median(alone_per_picture);
  state.counters["x264_ms"] = median(x264_per_picture);
  state.counters["ratio_x264"] = median(x264_ratios);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
}

// The screen conversion alone against libswscale's (exact rounding, as the
// capture used before).
void BM_ScreenConversion(benchmark::State& state) {
  const auto px = texture(kWidth, kHeight, 3, 3, 8);
  PixelBuffer out(PixelFormat::Nv12, kWidth, kHeight);
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_NV12,
                                   SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  double ours_ms = 0, sws_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tr::capture::bgra_to_nv12_rows(px.data(), kWidth * 4, kWidth, kHeight, 0, kHeight, out);
    const double ours = ms_since(t0);
    ours_ms += ours;
    state.SetIterationTime(ours / 1000);
    const std::uint8_t* src[1] = {px.data()};
    const int src_stride[1] = {static_cast<int>(kWidth * 4)};
    std::uint8_t* dst[2] = {out.plane(0), out.plane(1)};
    const int dst_stride[2] = {static_cast<int>(out.bytes_per_row(0)), static_cast<int>(out.bytes_per_row(1))};
    const auto t1 = Clock::now();
    sws_scale(sws, src, src_stride, 0, kHeight, dst, dst_stride);
    sws_ms += ms_since(t1);
  }
  sws_freeContext(sws);
  const double n = static_cast<double>(state.iterations());
  state.counters["convert_ms"] = ours_ms / n;
  state.counters["swscale_ms"] = sws_ms / n;
  state.counters["ratio"] = sws_ms > 0 ? ours_ms / sws_ms : 0;
  state.counters["avx2"] = tr::capture::nv12_simd_available() ? 1 : 0;
}

struct DropFigures {
  double keyframe_psnr = 0;
  double keyframe_bytes = 0;
  double after_mean_psnr = 0;
  double worst_2s_ratio = 0;
};

// 30 frames of the pattern at 15 Mbit/s, then 4 Mbit/s with a keyframe forced
// on the first frame, 150 frames more.
template <class Encode>
DropFigures rate_drop(Encode&& encode) {
  constexpr std::uint32_t kLow = 4'000'000;
  Decoder decoder;
  DropFigures figures;
  std::vector<std::size_t> sizes;
  PixelBuffer picture(PixelFormat::Nv12, kWidth, kHeight);
  for (std::uint64_t n = 0; n < 180; ++n) {
    tr::capture::draw_test_pattern(picture, n, tr::capture::synthetic_caption(n, 1000 + n * 16'667));
    const int phase = n < 30 ? 0 : (n == 30 ? 1 : 2);
    const std::vector<std::uint8_t> unit = encode(picture, n, phase);
    const double psnr = decoder.psnr(unit, picture, 0, 0, kWidth, kHeight);
    if (phase == 0) continue;
    sizes.push_back(unit.size());
    if (phase == 1) {
      figures.keyframe_psnr = psnr;
      figures.keyframe_bytes = static_cast<double>(unit.size());
    } else if (sizes.size() <= 61) {
      figures.after_mean_psnr += psnr / 60;
    }
  }
  for (std::size_t first = 0; first + 120 <= sizes.size(); ++first) {
    std::size_t bytes = 0;
    for (std::size_t i = first; i < first + 120; ++i) bytes += sizes[i];
    figures.worst_2s_ratio = std::max(figures.worst_2s_ratio, static_cast<double>(bytes) * 8 / 2 / kLow);
  }
  return figures;
}

void BM_KeyframeAfterRateDrop(benchmark::State& state) {
  DropFigures ours, fill;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto made = tr::video::create_video_encoder(15'000'000, false);
    if (!made) return state.SkipWithError(made.error().c_str());
    tr::video::VideoEncoder& encoder = **made;
    ours = rate_drop([&](const PixelBuffer& picture, std::uint64_t n, int phase) {
      if (phase == 1) (void)encoder.set_bitrate(4'000'000);
      auto buffer = std::make_shared<PixelBuffer>(picture);
      const CapturedFrame frame{buffer, n, static_cast<std::int64_t>(n * 16'667), n * 16'667, kWidth, kHeight, false};
      auto out = encoder.encode_with(frame, tr::video::EncodeOptions{{}, phase == 1, false});
      return out && out->has_value() ? (**out).data : std::vector<std::uint8_t>{};
    });
    state.SetIterationTime(ms_since(t0) / 1000);
    RawX264 reference(15'000'000, false);
    fill = rate_drop([&](const PixelBuffer& picture, std::uint64_t, int phase) {
      if (phase == 1) reference.set_rate(4'000'000);
      reference.load(picture);
      return reference.encode(phase == 1);
    });
  }
  state.counters["key_psnr"] = ours.keyframe_psnr;
  state.counters["key_kB"] = ours.keyframe_bytes / 1000;
  state.counters["next60_psnr"] = ours.after_mean_psnr;
  state.counters["max2s_x_target"] = ours.worst_2s_ratio;
  state.counters["fill_key_psnr"] = fill.keyframe_psnr;
  state.counters["fill_key_kB"] = fill.keyframe_bytes / 1000;
  state.counters["fill_next60_psnr"] = fill.after_mean_psnr;
  state.counters["fill_max2s_x_target"] = fill.worst_2s_ratio;
}

struct StreamFigures {
  double mbps = 0;
  double encode_cpu_ms_per_s = 0;
  double region_psnr = 0;
  double fps = 0;
  // The capture thread's CPU (grab, cursor, conversion) per picture it took.
  double capture_ms_per_picture = 0;
  double capture_cpu_ms_per_s = 0;
};

// The reference for the still desktop: x264 alone, through libx264 itself
// with its stock settings for live streaming (the veryfast preset, the
// zerolatency tuning: no lookahead, no B-frames, slice threads) and its own
// average rate control at the session's target rate. It has no damage to go
// by: it encodes every picture it is given whole. It runs on a thread of its
// own (kReferenceThreadName, as do libx264's slice threads started from it),
// fed the pictures the stream captured, so that the stream keeps its pace
// and each side's CPU is its own; the window's PSNR is taken there too.
class StockX264 {
 public:
  StockX264(std::uint32_t bitrate, ScreenDrawer::Region window) : window_(window) {
    thread_ = std::thread([this, bitrate] {
      pthread_setname_np(pthread_self(), kReferenceThreadName);
      run(bitrate);
    });
  }
  ~StockX264() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  StockX264(const StockX264&) = delete;
  StockX264& operator=(const StockX264&) = delete;

  // Queues a copy of the picture (the captured buffer goes back to the
  // capture when the stream is done with it, as without the reference);
  // `counted`: it goes into the figures. Waits while the encoder is a
  // second of pictures behind, so that it encodes every one.
  void push(const CapturedFrame& frame, bool counted) {
    std::unique_ptr<PixelBuffer> copy;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return queue_.size() < kMostQueued || failed_; });
      if (failed_) return;
      if (!free_.empty()) {
        copy = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (copy)
      *copy = *frame.pixel_buffer;
    else
      copy = std::make_unique<PixelBuffer>(*frame.pixel_buffer);
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(copy), counted});
    changed_.notify_all();
  }

  // Once every queued picture is encoded: bit rate, CPU (encoding only) and
  // the window's PSNR over `seconds`; nothing when libx264 would not open.
  StreamFigures finish(double seconds) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || failed_; });
    StreamFigures figures;
    if (failed_ || !counting_) return figures;
    const double cpu_ms = thread_named_cpu_ms(kReferenceThreadName) - cpu_at_count_ - decode_cpu_ms_;
    figures.mbps = static_cast<double>(bytes_) * 8 / seconds / 1e6;
    figures.encode_cpu_ms_per_s = cpu_ms / seconds;
    figures.region_psnr = frames_ ? psnr_sum_ / frames_ : 0;
    figures.fps = frames_ / seconds;
    return figures;
  }

 private:
  static constexpr std::size_t kMostQueued = 60;
  struct Queued {
    std::unique_ptr<PixelBuffer> picture;
    bool counted;
  };

  void run(std::uint32_t bitrate) {
    x264_param_t param;
    x264_t* encoder = nullptr;
    if (x264_param_default_preset(&param, "veryfast", "zerolatency") == 0) {
      param.i_log_level = X264_LOG_ERROR;
      param.i_width = kWidth;
      param.i_height = kHeight;
      param.i_csp = X264_CSP_NV12;
      param.i_fps_num = 60;
      param.i_fps_den = 1;
      param.rc.i_rc_method = X264_RC_ABR;
      param.rc.i_bitrate = static_cast<int>(bitrate / 1000);
      encoder = x264_encoder_open(&param);
    }
    Decoder decoder;
    std::unique_lock lock(mu_);
    if (!encoder) {
      failed_ = true;
      changed_.notify_all();
      return;
    }
    for (std::int64_t pts = 0;; ++pts) {
      changed_.wait(lock, [&] { return !queue_.empty() || stop_; });
      if (stop_) break;
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      changed_.notify_all();
      if (next.counted && !counting_) {
        counting_ = true;
        cpu_at_count_ = thread_named_cpu_ms(kReferenceThreadName);
      }
      lock.unlock();
      const std::vector<std::uint8_t> unit = encode(encoder, *next.picture, pts);
      const double cpu0 = thread_cpu_ms();
      const double psnr = decoder.psnr(unit, *next.picture, static_cast<std::uint32_t>(window_.x),
                                       static_cast<std::uint32_t>(window_.y), window_.w, window_.h);
      const double decode_ms = thread_cpu_ms() - cpu0;
      lock.lock();
      if (next.counted) {
        decode_cpu_ms_ += decode_ms;
        bytes_ += unit.size();
        psnr_sum_ += psnr;
        ++frames_;
      }
      free_.push_back(std::move(next.picture));
      busy_ = false;
      changed_.notify_all();
    }
    lock.unlock();
    x264_encoder_close(encoder);
  }

  // The Annex B bytes of `picture` (the tuning hands each picture back at once).
  static std::vector<std::uint8_t> encode(x264_t* encoder, const PixelBuffer& picture, std::int64_t pts) {
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    for (int p = 0; p < 2; ++p) {
      in.img.plane[p] = const_cast<std::uint8_t*>(picture.plane(p));
      in.img.i_stride[p] = static_cast<int>(picture.bytes_per_row(p));
    }
    in.i_pts = pts;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
    // The payloads of one picture's units lie one after another.
    return size > 0 ? std::vector<std::uint8_t>(nals[0].p_payload, nals[0].p_payload + size)
                    : std::vector<std::uint8_t>{};
  }

  const ScreenDrawer::Region window_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  std::vector<std::unique_ptr<PixelBuffer>> free_;
  bool stop_ = false, busy_ = false, failed_ = false, counting_ = false;
  double cpu_at_count_ = 0, decode_cpu_ms_ = 0, psnr_sum_ = 0;
  std::size_t bytes_ = 0;
  int frames_ = 0;
  std::thread thread_;
};

// Streams the screen at 60 frames per second for `seconds` through the
// session encoder at 15 Mbit/s while the drawer moves `moving`. The PSNR of
// the moving region is taken when `decode` (decoding on this thread would
// hold up full-screen frames). With `reference`, every captured picture also
// goes to x264 alone (StockX264) at the same rate; its figures land there.
StreamFigures stream(const std::string& display, ScreenDrawer::Region moving, Motion motion, bool decode,
                     double seconds, StreamFigures* reference = nullptr) {
  ScreenDrawer drawer(display, moving, 60, motion);
  auto source = screen_source(display, 60);
  StreamFigures figures;
  if (!source->start()) return figures;
  auto made = tr::video::create_video_encoder(15'000'000, false);
  if (!made) return figures;
  tr::video::VideoEncoder& encoder = **made;
  Decoder decoder;
  std::optional<StockX264> x264;
  if (reference) x264.emplace(15'000'000, moving);
  std::size_t bytes = 0;
  // This thread's CPU on what is not encoding: decoding for the PSNR, the
  // reference's copies.
  double aside_cpu_ms = 0, psnr_sum = 0, cpu_at_count = 0, capture_cpu_at_count = 0;
  std::uint64_t seq_at_count = 0, last_seq = 0;
  bool counting = false;
  int frames = 0;
  const auto start = Clock::now();
  // The first second settles the desktop's first keyframe out of the figures.
  const auto counted_from = start + std::chrono::seconds(1);
  while (Clock::now() - start < std::chrono::duration<double>(seconds + 1)) {
    auto frame = source->next_frame(std::chrono::milliseconds(100));
    if (!frame || !frame->has_value()) continue;
    last_seq = (*frame)->seq;
    if (!counting && Clock::now() >= counted_from) {
      counting = true;
      cpu_at_count = encoding_side_cpu_ms();
      capture_cpu_at_count = thread_named_cpu_ms(kCaptureThreadName);
      seq_at_count = last_seq;
    }
    auto out = encoder.encode(**frame, false);
    if (x264) {
      // The copy for the reference is not the stream's work.
      const double cpu0 = thread_cpu_ms();
      x264->push(**frame, counting);
      if (counting) aside_cpu_ms += thread_cpu_ms() - cpu0;
    }
    if (!out || !out->has_value()) continue;
    const double cpu0 = thread_cpu_ms();
    const double psnr = !decode
                            ? 0
                            : decoder.psnr((**out).data, *(*frame)->pixel_buffer, static_cast<std::uint32_t>(moving.x),
                                           static_cast<std::uint32_t>(moving.y), moving.w, moving.h);
    if (!counting) continue;
    aside_cpu_ms += thread_cpu_ms() - cpu0;
    bytes += (**out).data.size();
    psnr_sum += psnr;
    ++frames;
  }
  const double cpu_ms = encoding_side_cpu_ms() - cpu_at_count - aside_cpu_ms;
  const double capture_cpu_ms = thread_named_cpu_ms(kCaptureThreadName) - capture_cpu_at_count;
  source->stop();
  if (last_seq > seq_at_count)
    figures.capture_ms_per_picture = capture_cpu_ms / static_cast<double>(last_seq - seq_at_count);
  figures.mbps = static_cast<double>(bytes) * 8 / seconds / 1e6;
  figures.encode_cpu_ms_per_s = cpu_ms / seconds;
  figures.capture_cpu_ms_per_s = capture_cpu_ms / seconds;
  figures.region_psnr = frames ? psnr_sum / frames : 0;
  figures.fps = frames / seconds;
  if (x264) *reference = x264->finish(seconds);
  return figures;
}

void BM_StillDesktopWithVideoWindow(benchmark::State& state) {
  auto* server = full_hd_server();
  if (!server) return state.SkipWithError("Xvfb did not start");
  constexpr double kSeconds = 3;
  constexpr ScreenDrawer::Region kWindow{720, 400, 480, 270};
  constexpr ScreenDrawer::Region kFull{0, 0, kWidth, kHeight};
  StreamFigures window, x264, grain_window, full, full_video;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    window = stream(server->display(), kWindow, Motion::Video, true, kSeconds, &x264);
    state.SetIterationTime(ms_since(t0) / 1000);
    grain_window = stream(server->display(), kWindow, Motion::Grain, true, kSeconds);
    full = stream(server->display(), kFull, Motion::Grain, false, kSeconds);
    full_video = stream(server->display(), kFull, Motion::Video, false, kSeconds);
  }
  auto cpu_share = [](const StreamFigures& a, const StreamFigures& b) {
    return b.encode_cpu_ms_per_s > 0 ? a.encode_cpu_ms_per_s / b.encode_cpu_ms_per_s : 0;
  };
  state.counters["window_mbps"] = window.mbps;
  state.counters["window_psnr"] = window.region_psnr;
  state.counters["window_fps"] = window.fps;
  state.counters["window_cpu_x_full"] = cpu_share(window, full);
  // Per encoded picture: where full-screen motion cannot reach 60 pictures a
  // second on a loaded machine, the per-second figure understates its cost.
  state.counters["window_cpu_per_picture_x_full"] =
      window.fps > 0 && full.fps > 0 && full.encode_cpu_ms_per_s > 0
          ? (window.encode_cpu_ms_per_s / window.fps) / (full.encode_cpu_ms_per_s / full.fps)
          : 0;
  state.counters["grain_window_mbps"] = grain_window.mbps;
  state.counters["grain_window_psnr"] = grain_window.region_psnr;
  state.counters["grain_window_cpu_x_full"] = cpu_share(grain_window, full);
  state.counters["full_mbps"] = full.mbps;
  state.counters["full_x_target"] = full.mbps / 15.0;
  state.counters["full_fps"] = full.fps;
  state.counters["full_cpu_ms_per_s"] = full.encode_cpu_ms_per_s;
  state.counters["window_capture_ms"] = window.capture_ms_per_picture;
  state.counters["full_capture_ms"] = full.capture_ms_per_picture;
  state.counters["full_video_mbps"] = full_video.mbps;
  state.counters["full_video_fps"] = full_video.fps;
  // Ours (encoder, and encoder with the capture thread) beside x264 alone on
  // the same pictures, in % of a core.
  state.counters["window_encode_cpu_pct"] = window.encode_cpu_ms_per_s / 10;
  state.counters["window_cpu_pct"] = (window.encode_cpu_ms_per_s + window.capture_cpu_ms_per_s) / 10;
  state.counters["x264_mbps"] = x264.mbps;
  state.counters["x264_window_psnr"] = x264.region_psnr;
  state.counters["x264_fps"] = x264.fps;
  state.counters["x264_cpu_pct"] = x264.encode_cpu_ms_per_s / 10;
  std::fprintf(stderr,
               "still desktop: ours %.2f Mbit/s, window PSNR %.1f dB, %.1f %% of a core (%.1f %% encoding, the rest "
               "capture); x264 alone (veryfast, zerolatency, 15 Mbit/s) on the same pictures %.2f Mbit/s, window "
               "PSNR %.1f dB, %.1f %% of a core\n",
               window.mbps, window.region_psnr, (window.encode_cpu_ms_per_s + window.capture_cpu_ms_per_s) / 10,
               window.encode_cpu_ms_per_s / 10, x264.mbps, x264.region_psnr, x264.encode_cpu_ms_per_s / 10);
}

// Pictures as the screen source hands them out while the drawer moves
// `moving`, after a second that settles the desktop.
std::vector<CapturedFrame> record_screen(const std::string& display, ScreenDrawer::Region moving, Motion motion,
                                         std::size_t count) {
  ScreenDrawer drawer(display, moving, 60, motion);
  auto source = screen_source(display, 60);
  std::vector<CapturedFrame> frames;
  if (!source->start()) return frames;
  const auto start = Clock::now();
  while (frames.size() < count && Clock::now() - start < std::chrono::seconds(30)) {
    auto frame = source->next_frame(std::chrono::milliseconds(100));
    if (!frame || !frame->has_value() || Clock::now() - start < std::chrono::seconds(1)) continue;
    frames.push_back(std::move(**frame));
  }
  source->stop();
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) gaps += frames[i].seq != frames[i - 1].seq + 1;
  // A gap makes the encoder take the picture after it whole.
  std::fprintf(stderr, "recorded %zu pictures, %zu after a gap in the numbering\n", frames.size(), gaps);
  return frames;
}

// CPU time of this process per picture while a fresh session encoder at
// 15 Mbit/s takes `frames` one frame time apart (the first picture, a
// keyframe, outside the figure). Nothing else runs in the process meanwhile.
double encode_cpu_per_picture(const std::vector<CapturedFrame>& frames) {
  auto made = tr::video::create_video_encoder(15'000'000, false);
  if (!made || frames.size() < 2) return 0;
  double cpu_at_second = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i == 1) cpu_at_second = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
    CapturedFrame picture = frames[i];
    picture.pts_us = static_cast<std::int64_t>(i) * 16'667;
    benchmark::DoNotOptimize((*made)->encode(picture, false));
  }
  return (clock_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_at_second) / static_cast<double>(frames.size() - 1);
}

// The encoder's CPU per picture for the still desktop with one 480x270 video
// window against full-screen motion, on the same captured pictures encoded
// again in rounds that alternate which goes first: the live streams' figure
// (BM_StillDesktopWithVideoWindow) moves with the machine's load, since a
// loaded machine cannot keep full-screen motion at 60 pictures a second.
// Every round's ratio is printed, the median is the figure.
void BM_StillDesktopEncodeCpu(benchmark::State& state) {
  auto* server = full_hd_server();
  if (!server) return state.SkipWithError("Xvfb did not start");
  constexpr std::size_t kPictures = 60;
  const std::vector<CapturedFrame> window =
      record_screen(server->display(), {720, 400, 480, 270}, Motion::Video, kPictures);
  const std::vector<CapturedFrame> full =
      record_screen(server->display(), {0, 0, kWidth, kHeight}, Motion::Grain, kPictures);
  if (window.size() < kPictures || full.size() < kPictures) return state.SkipWithError("too few pictures captured");
  std::vector<double> ratios, window_ms, full_ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    double w = 0, f = 0;
    if (ratios.size() % 2 == 0) {
      w = encode_cpu_per_picture(window);
      f = encode_cpu_per_picture(full);
    } else {
      f = encode_cpu_per_picture(full);
      w = encode_cpu_per_picture(window);
    }
    state.SetIterationTime(ms_since(t0) / 1000);
    window_ms.push_back(w);
    full_ms.push_back(f);
    ratios.push_back(f > 0 ? w / f : 0);
    std::fprintf(stderr,
                 "still desktop round %zu: window %.2f ms against full-screen motion %.2f ms per picture: %.3f\n",
                 ratios.size(), w, f, ratios.back());
  }
  state.counters["window_ms"] = median(window_ms);
  state.counters["full_ms"] = median(full_ms);
  state.counters["window_x_full"] = median(ratios);
  state.counters["window_x_full_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["window_x_full_max"] = *std::max_element(ratios.begin(), ratios.end());
}

BENCHMARK(BM_ScreenConversion)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScreenCaptureEncode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(301);
BENCHMARK(BM_KeyframeAfterRateDrop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StillDesktopWithVideoWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StillDesktopEncodeCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
