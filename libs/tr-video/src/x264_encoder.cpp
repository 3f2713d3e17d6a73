// H.264 on libx264 itself (not through libavcodec), in its zero-latency
// tuning: every picture handed in comes back out before the next one is
// submitted. libx264 directly, because only its own interface takes what
// the capture knows: which macroblocks did not change since the previous
// picture (skipped without analysis), a QP per picture (chosen by our own
// rate control, qp_rate_control.hpp) and settings changed between pictures.

#include <cstdint>
// x264.h needs the fixed-width types first.
#include <x264.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

#include "encoders.hpp"
#include "picture_change.hpp"
#include "qp_rate_control.hpp"
#include "rate_policy.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/text.hpp"
#include "tr/capture/capture_source.hpp"
#include "tr/capture/nv12_convert.hpp"
#include "tr/video/annexb.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tr::video::detail {
namespace {

using tr::capture::CapturedFrame;
using tr::capture::CaptureRegion;
using tr::capture::PixelBuffer;
using tr::capture::PixelBufferRef;
using tr::capture::PixelFormat;

constexpr std::uint32_t kMacroblock = 16;
// Status given when libx264 fails without one of its own.
constexpr int kFailed = -1;
// Picture area per slice thread. Every slice thread costs a wake-up and a
// wait on every picture, whatever changed, and libx264's own choice (one and
// a half per core) made that a large part of a mostly still screen's cost;
// about half a million pixels a thread (4 at 1920x1080) still encodes
// full-screen motion at 1080p60 in well under a frame time.
constexpr std::uint64_t kPixelsPerThread = 520'000;
// See make_x264_encoder.
constexpr int kCentreQp = 45;
constexpr float kQpFactor = 0.01F;
// Pictures whose changed macroblocks are at most this share of the picture
// skip the deblocking pass: on a still screen it walks every macroblock for
// nothing, and the few changed ones lose little without it. Full-screen
// motion keeps it.
constexpr double kLightShare = 0.25;

struct EncoderDeleter {
  void operator()(x264_t* h) const { x264_encoder_close(h); }
};
using EncoderPtr = std::unique_ptr<x264_t, EncoderDeleter>;

int slice_threads(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const auto cores = static_cast<std::uint64_t>(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<int>(std::clamp<std::uint64_t>((pixels + kPixelsPerThread - 1) / kPixelsPerThread, 1, cores));
}

// The rate the encoder holds to: the target up to the largest signed 32-bit value.
std::uint32_t ceiling_of(std::uint32_t bitrate) { return std::min<std::uint32_t>(bitrate, INT32_MAX); }

class X264Encoder final : public VideoEncoder {
 public:
  X264Encoder(const EncoderConfig& config, const x264_param_t& param, EncoderPtr encoder)
      : param_(param),
        encoder_(std::move(encoder)),
        rate_(ceiling_of(config.bitrate), config.fps, param.rc.i_qp_min, param.rc.i_qp_max),
        history_(config.width, config.height),
        box_width_(config.width),
        box_height_(config.height) {
    info_.config = config;
    info_.name = "libx264";
    info_.hardware_accelerated = false;
    mb_cols_ = (config.width + kMacroblock - 1) / kMacroblock;
    mb_rows_ = (config.height + kMacroblock - 1) / kMacroblock;
  }
  ~X264Encoder() override { sws_freeContext(sws_); }

  EncoderInfo& mutable_info() { return info_; }

  tr::base::Result<std::optional<EncodedFrame>, EncoderError> encode_with(const CapturedFrame& frame,
                                                                          const EncodeOptions& options) override {
    if (!frame.pixel_buffer) return tr::base::Err{EncoderError::platform_call("x264_encoder_encode", kFailed)};
    if (auto fitted = fit_shape(frame.pixel_buffer->width(), frame.pixel_buffer->height()); !fitted)
      return tr::base::Err{std::move(fitted).error()};
    const bool native =
        frame.pixel_buffer->width() == info_.config.width && frame.pixel_buffer->height() == info_.config.height;
    auto input = prepare_input(frame.pixel_buffer, native);
    if (!input) return tr::base::Err{std::move(input).error()};
    const PixelBuffer& picture = *input.value();

    // Long-term references are never on here, so acknowledged tokens have
    // nothing to refer to and a refresh becomes a keyframe.
    const bool keyframe_asked = options.force_keyframe || options.force_ltr_refresh;
    // Keyframes at the interval are placed here, so that the rate control
    // knows one comes.
    const bool keyframe = keyframe_asked || !coded_any_ || since_keyframe_ + 1 >= info_.config.keyframe_interval;
    // Microseconds, strictly increasing whatever the source delivers.
    const std::int64_t previous_pts = last_pts_;
    last_pts_ = std::max(frame.pts_us, last_pts_ + 1);
    const std::uint32_t frame_times =
        previous_pts >= 0 ? frame_times_for(last_pts_ - previous_pts, info_.config.fps) : 1;

    // Changed macroblocks, when the picture follows the last one encoded
    // and the source said what changed.
    const bool follows = has_previous_ && frame.seq == previous_seq_ + 1 && native && !keyframe;
    const std::size_t changed = follows && frame.damage ? mark_constant(*frame.damage) : SIZE_MAX;
    const bool light =
        changed != SIZE_MAX && static_cast<double>(changed) <= kLightShare * static_cast<double>(mb_info_.size());
    if (light != light_) {
      x264_param_t next = param_;
      next.b_deblocking_filter = light ? 0 : 1;
      if (const int status = x264_encoder_reconfig(encoder_.get(), &next); status < 0) {
        return tr::base::Err{EncoderError::platform_call("x264_encoder_reconfig", status)};
      }
      param_ = next;
      light_ = light;
    }
    const std::size_t total = std::size_t{mb_cols_} * mb_rows_;
    const std::vector<std::uint8_t>* coded_mbs = changed == SIZE_MAX ? nullptr : &mb_info_;
    const double detail = keyframe ? spatial_detail(picture) : history_.difference(picture, coded_mbs);
    const std::optional<int> qp = rate_.choose_qp({keyframe, coded_mbs ? changed : total, total, detail, frame_times});
    if (!qp) {
      // Held back to keep the rate; the next picture is coded against the
      // last one coded, whatever its source says changed since this one.
      has_previous_ = false;
      return std::optional<EncodedFrame>{};
    }

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    for (int p = 0; p < 2; ++p) {
      in.img.plane[p] = const_cast<std::uint8_t*>(picture.plane(p));
      in.img.i_stride[p] = static_cast<int>(picture.bytes_per_row(p));
    }
    in.i_pts = last_pts_;
    in.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_qpplus1 = *qp + 1;
    // Read during this call only: libx264 gives the picture back before it returns.
    if (changed != SIZE_MAX) in.prop.mb_info = mb_info_.data();

    const std::int64_t pts = in.i_pts;
    const std::uint64_t submit_us = tr::base::uptime_us();
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_.get(), &nals, &nal_count, &in, &out);
    const std::uint64_t done_us = tr::base::uptime_us();
    if (size < 0) {
      has_previous_ = false;
      history_.forget();
      return tr::base::Err{EncoderError::platform_call("x264_encoder_encode", size)};
    }
    // Zero latency: no output is a dropped picture, and the next one
    // cannot lean on it.
    if (size == 0 || out.i_pts != pts) {
      has_previous_ = false;
      history_.forget();
      return std::optional<EncodedFrame>{};
    }
    rate_.record(static_cast<std::size_t>(size));
    history_.keep(picture, keyframe ? nullptr : coded_mbs);
    has_previous_ = true;
    coded_any_ = true;
    previous_seq_ = frame.seq;
    since_keyframe_ = out.b_keyframe ? 0 : since_keyframe_ + 1;

    EncodedFrame result;
    result.keyframe = out.b_keyframe != 0;
    // The units follow each other in one buffer; libx264 gives some of them
    // three-byte start codes.
    result.data = normalize_annexb(tr::base::ByteView(nals[0].p_payload, static_cast<std::size_t>(size)));
    result.seq = frame.seq;
    result.pts_us = frame.pts_us;
    result.submit_us = submit_us;
    result.done_us = done_us;
    result.codec = VideoCodec::H264;
    return std::optional<EncodedFrame>(std::move(result));
  }

  bool ltr_enabled() const override { return false; }
  const EncoderInfo& info() const override { return info_; }

  tr::base::Result<void, EncoderError> set_bitrate(std::uint32_t bits_per_second) override {
    // Taken up by the next picture's QP.
    rate_.set_bitrate(ceiling_of(bits_per_second));
    info_.config.bitrate = bits_per_second;
    return tr::base::ok_result;
  }

 private:
  // A picture is coded at the largest size of its own shape that fits the
  // configured size, never stretched and never enlarged: when that is not
  // the coded size, the encoder is made anew at it, starting with a keyframe
  // (whose parameter sets tell the viewer the new size). Larger pictures
  // are scaled down to it.
  tr::base::Result<void, EncoderError> fit_shape(std::uint32_t width, std::uint32_t height) {
    const EncoderConfig& config = info_.config;
    if (width == 0 || height == 0) return tr::base::ok_result;
    const auto [w, h] = tr::capture::fit_capture_size(width, height, box_width_, box_height_);
    if (w == config.width && h == config.height) return tr::base::ok_result;
    x264_param_t next = param_;
    next.i_width = static_cast<int>(w);
    next.i_height = static_cast<int>(h);
    next.i_threads = slice_threads(w, h);
    x264_t* opened = x264_encoder_open(&next);
    if (!opened) return tr::base::Err{EncoderError::platform_call("x264_encoder_open", kFailed)};
    encoder_.reset(opened);
    x264_encoder_parameters(opened, &next);
    param_ = next;
    info_.config.width = w;
    info_.config.height = h;
    mb_cols_ = (w + kMacroblock - 1) / kMacroblock;
    mb_rows_ = (h + kMacroblock - 1) / kMacroblock;
    mb_info_.clear();
    history_ = LumaHistory(w, h);
    converted_.reset();
    coded_any_ = false;
    has_previous_ = false;
    return tr::base::ok_result;
  }

  // Marks every macroblock constant except those the damage touches;
  // returns how many it touches.
  std::size_t mark_constant(const std::vector<CaptureRegion>& damage) {
    mb_info_.assign(std::size_t{mb_cols_} * mb_rows_, X264_MBINFO_CONSTANT);
    const auto width = static_cast<std::int64_t>(info_.config.width);
    const auto height = static_cast<std::int64_t>(info_.config.height);
    for (const CaptureRegion& r : damage) {
      const std::int64_t left = std::clamp<std::int64_t>(r.x, 0, width);
      const std::int64_t top = std::clamp<std::int64_t>(r.y, 0, height);
      const std::int64_t right = std::clamp<std::int64_t>(std::int64_t{r.x} + r.width, 0, width);
      const std::int64_t bottom = std::clamp<std::int64_t>(std::int64_t{r.y} + r.height, 0, height);
      if (right <= left || bottom <= top) continue;
      for (std::int64_t row = top / kMacroblock; row <= (bottom - 1) / kMacroblock; ++row) {
        std::uint8_t* line = mb_info_.data() + row * mb_cols_;
        std::fill(line + left / kMacroblock, line + (right - 1) / kMacroblock + 1, std::uint8_t{0});
      }
    }
    return static_cast<std::size_t>(std::count(mb_info_.begin(), mb_info_.end(), std::uint8_t{0}));
  }

  // The picture in NV12 at the encoder's size: the captured planes
  // themselves when they already are, a converted copy otherwise (reused
  // between pictures; libx264 copies what it is given).
  tr::base::Result<const PixelBuffer*, EncoderError> prepare_input(const PixelBufferRef& buffer, bool native) {
    const EncoderConfig& config = info_.config;
    if (buffer->format() == PixelFormat::Nv12 && native) return buffer.get();
    if (!converted_) converted_ = std::make_unique<PixelBuffer>(PixelFormat::Nv12, config.width, config.height);
    if (buffer->format() == PixelFormat::Bgra) {
      // The capture's own conversion: its vector path for the same size,
      // libswscale when scaling.
      if (!converter_.convert(buffer->plane(0), buffer->bytes_per_row(0), buffer->width(), buffer->height(),
                              *converted_)) {
        return tr::base::Err{EncoderError::platform_call("sws_scale", kFailed)};
      }
      return converted_.get();
    }
    sws_ = sws_getCachedContext(sws_, static_cast<int>(buffer->width()), static_cast<int>(buffer->height()),
                                AV_PIX_FMT_NV12, static_cast<int>(config.width), static_cast<int>(config.height),
                                AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return tr::base::Err{EncoderError::platform_call("sws_getCachedContext", kFailed)};
    const std::uint8_t* src[2] = {buffer->plane(0), buffer->plane(1)};
    const int src_stride[2] = {static_cast<int>(buffer->bytes_per_row(0)), static_cast<int>(buffer->bytes_per_row(1))};
    std::uint8_t* dst[2] = {converted_->plane(0), converted_->plane(1)};
    const int dst_stride[2] = {static_cast<int>(converted_->bytes_per_row(0)),
                               static_cast<int>(converted_->bytes_per_row(1))};
    sws_scale(sws_, src, src_stride, 0, static_cast<int>(buffer->height()), dst, dst_stride);
    return converted_.get();
  }

  EncoderInfo info_;
  x264_param_t param_;
  EncoderPtr encoder_;
  std::unique_ptr<PixelBuffer> converted_;
  tr::capture::Nv12Converter converter_;
  SwsContext* sws_ = nullptr;
  std::vector<std::uint8_t> mb_info_;
  std::uint32_t mb_cols_ = 0;
  std::uint32_t mb_rows_ = 0;
  QpRateControl rate_;
  LumaHistory history_;
  std::uint32_t box_width_;  // the configured size: pictures are fitted into it
  std::uint32_t box_height_;
  std::int64_t last_pts_ = -1;
  std::uint32_t since_keyframe_ = 0;
  bool light_ = false;
  bool has_previous_ = false;
  bool coded_any_ = false;
  std::uint64_t previous_seq_ = 0;
};

}  // namespace

tr::base::Result<std::unique_ptr<VideoEncoder>, EncoderError> make_x264_encoder(const EncoderConfig& config,
                                                                                bool want_ltr) {
  x264_param_t param;
  std::vector<std::string> warnings;
  // Speed over quality: 1080p60 must encode in well under a frame time.
  if (x264_param_default_preset(&param, "superfast", "zerolatency") < 0) {
    return tr::base::Err{EncoderError::platform_call("x264_param_default_preset", kFailed)};
  }
  param.i_log_level = X264_LOG_ERROR;
  param.i_width = static_cast<int>(config.width);
  param.i_height = static_cast<int>(config.height);
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = std::clamp<std::uint32_t>(config.fps, 1, 1000);
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = kMicrosecondsPerSecond;
  // Keyframes are placed by the encoder object (see encode_with).
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  param.i_bframe = 0;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  // A QP given with every picture; without libx264's own rate control no
  // picture needs its low-resolution analysis.
  param.rc.i_rc_method = X264_RC_CQP;
  // libx264 holds a given QP within its constant QPs for keyframes and
  // bidirectional pictures (the P constant moved by these factors, which it
  // takes down to 0.01, about 40 QPs): 45 and both factors at 0.01 open
  // 5..69, QPs above 51 being its emergency steps (coarser quantizing with
  // the same syntax), which noise needs to stay within a low target.
  param.rc.i_qp_constant = kCentreQp;
  param.rc.f_ip_factor = kQpFactor;
  param.rc.f_pb_factor = kQpFactor;
  param.rc.i_lookahead = 0;
  param.i_sync_lookahead = 0;
  // Keyframes come when asked for or at the interval: a changed screen is
  // coded from the previous picture (intra where it must), and a cut
  // detector would spend a whole-picture analysis on every picture.
  param.i_scenecut_threshold = 0;
  // Fades are rare on screens; the weight search costs every picture.
  param.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  // The capture's damage (see encode_with).
  param.analyse.b_mb_info = 1;
  param.i_threads = slice_threads(config.width, config.height);
  if (x264_param_apply_profile(&param, "high") < 0) warnings.push_back("ProfileLevel (-1)");
  x264_t* opened = x264_encoder_open(&param);
  if (!opened) return tr::base::Err{EncoderError::platform_call("x264_encoder_open", kFailed)};
  EncoderPtr encoder(opened);
  // Read back what libx264 made of the settings, so reconfiguring keeps them.
  x264_encoder_parameters(encoder.get(), &param);
  auto made = std::make_unique<X264Encoder>(config, param, std::move(encoder));
  made->mutable_info().warnings = std::move(warnings);
  // No long-term references in this encoder: reported, not fatal.
  if (want_ltr)
    made->mutable_info().warnings.push_back(tr::base::fill("EnableLTR ({})", std::to_string(kNotSupported)));
  return std::unique_ptr<VideoEncoder>(std::move(made));
}

}  // namespace tr::video::detail
