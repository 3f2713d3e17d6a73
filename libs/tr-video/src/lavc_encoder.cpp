// The HEVC encoder on libavcodec's libx265, in its zero-latency tuning with
// no frame reordering, so that every frame handed in comes back out before
// the next one is submitted. (H.264 runs on libx264 itself: x264_encoder.cpp.)

#include <algorithm>
#include <climits>
#include <mutex>

#include "encoders.hpp"
#include "rate_policy.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/text.hpp"
#include "tr/capture/capture_source.hpp"
#include "tr/video/annexb.hpp"
#include "tr/video/encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace tr::video {
namespace {

using tr::capture::CapturedFrame;
using tr::capture::PixelBuffer;
using tr::capture::PixelBufferRef;
using tr::capture::PixelFormat;

using detail::kConstantQuality;
using detail::kMicrosecondsPerSecond;
using detail::kNotSupported;
using detail::kVbvSeconds;

// Higher rates are cut to this in apply_rate: 3,000,000,000 becomes 2,147,483,647.
constexpr std::uint32_t kMaxSignedBitrate = INT32_MAX;

// What open_context needs to know about one library encoder. The strings are literals, so copies
// of the struct may share them.
struct CodecSetup {
  const char* encoder;
  AVPixelFormat pix_fmt;
  const char* profile;
  // Speed over quality: 1080p60 must encode in well under a frame time.
  const char* preset;
  // The name of the encoder's private option that takes the whole params string.
  const char* params_key;
  const char* params;
};

CodecSetup hevc_setup() {
  return {"libx265", AV_PIX_FMT_YUV420P, "main", "ultrafast", "x265-params",
          // Closed GOPs: a forced keyframe is an IDR, not a CRA that the
          // viewer cannot start from.
          "repeat-headers=1:annexb=1:bframes=0:rc-lookahead=0:open-gop=0:log-level=error"};
}

// The unit starts at its header byte, without a start code. HEVC keeps the type in the six bits
// below the top one, so 0x40 gives 32, a VPS; H.264 keeps it in the low five, so 0x67 gives 7, an
// SPS.
bool is_parameter_set(VideoCodec codec, tr::base::ByteView unit) {
  if (unit.empty()) return false;
  if (codec == VideoCodec::Hevc) {
    const int type = (unit[0] >> 1) & 0x3F;
    return type >= 32 && type <= 34;  // VPS, SPS, PPS
  }
  const int type = unit[0] & 0x1F;
  return type == 7 || type == 8;  // SPS, PPS
}

// The log level is global to the process, so it is set once and not again for later encoders.
void quiet_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

struct ContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
// Freeing a frame drops its buffer references too, which is how a wrapped frame lets go of the
// captured pixels.
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// A zero bit_rate leaves no average to aim for: the constant quality set in open_context decides
// the size, and the maximum rate with its buffer caps it. It has to run before avcodec_open2,
// which reads these fields.
void apply_rate(AVCodecContext* ctx, std::uint32_t bitrate) {
  const std::int64_t rate = std::min(bitrate, kMaxSignedBitrate);
  ctx->bit_rate = 0;
  ctx->rc_max_rate = rate;
  ctx->rc_buffer_size = static_cast<int>(static_cast<double>(rate) * kVbvSeconds);
}

// Holds one open codec session and what is needed to replace it. A frame passes through fit_shape,
// prepare_input, the library and to_annexb, in that order. A new size or rate opens a second
// context and swaps it in on success, so a failed change leaves the old session running.
class LavcEncoder final : public VideoEncoder {
 public:
  static tr::base::Result<std::unique_ptr<LavcEncoder>, EncoderError> create(const EncoderConfig& config,
                                                                             bool want_ltr) {
    quiet_library_logs();
    const CodecSetup setup = hevc_setup();
    const AVCodec* codec = avcodec_find_encoder_by_name(setup.encoder);
    if (!codec) return tr::base::Err{EncoderError::codec_unavailable(setup.encoder)};
    std::unique_ptr<LavcEncoder> encoder(new LavcEncoder(config, codec, setup));
    encoder->info_.name = tr::base::fill("libavcodec {}", codec_name(config.codec));
    // The warnings are collected on this first opening; later ones pass null, so the list does not
    // grow with repeats.
    auto opened = encoder->open_context(config.bitrate, &encoder->info_.warnings);
    if (!opened) return tr::base::Err{std::move(opened).error()};
    encoder->ctx_ = std::move(opened.value());
    // No long-term references in these encoders: reported, not fatal.
    if (want_ltr) encoder->info_.warnings.push_back(tr::base::fill("EnableLTR ({})", std::to_string(kNotSupported)));
    encoder->info_.hardware_accelerated = false;
    encoder->info_.name = codec->name;
    // One packet serves all frames; encode_with unreferences it after each use.
    encoder->packet_.reset(av_packet_alloc());
    if (!encoder->packet_) {
      return tr::base::Err{EncoderError::platform_call("av_packet_alloc", AVERROR(ENOMEM))};
    }
    return encoder;
  }

  // The scaler context is the one raw resource here; sws_freeContext accepts null when nothing was
  // ever scaled.
  ~LavcEncoder() override { sws_freeContext(sws_); }

  tr::base::Result<std::optional<EncodedFrame>, EncoderError> encode_with(const CapturedFrame& frame,
                                                                          const EncodeOptions& options) override {
    if (!frame.pixel_buffer) {
      return tr::base::Err{EncoderError::platform_call("avcodec_send_frame", AVERROR(EINVAL))};
    }
    // This must come before prepare_input, which reads the coded size and the scratch frame that
    // this step may replace.
    if (auto fitted = fit_shape(frame.pixel_buffer->width(), frame.pixel_buffer->height()); !fitted)
      return tr::base::Err{std::move(fitted).error()};
    auto input = prepare_input(frame.pixel_buffer);
    if (!input) return tr::base::Err{std::move(input).error()};
    AVFrame* picture = input.value();

    // Long-term references are never on here, so acknowledged tokens have
    // nothing to refer to and a refresh becomes a keyframe.
    const bool keyframe_asked = options.force_keyframe || options.force_ltr_refresh || force_next_keyframe_;
    // Set for every frame, since the scratch frame is reused and would otherwise carry an earlier
    // keyframe request into the next picture.
    picture->pict_type = keyframe_asked ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Microseconds, strictly increasing whatever the source delivers.
    last_pts_ = std::max(frame.pts_us, last_pts_ + 1);
    // Source times 1000, 1000 and 990 reach the encoder as 1000, 1001 and 1002.
    picture->pts = last_pts_;
    // Kept apart from the picture, which may be gone after wrapped_ is reset below.
    const std::int64_t pts = picture->pts;

    const std::uint64_t submit_us = tr::base::uptime_us();
    const int sent = avcodec_send_frame(ctx_.get(), picture);
    // The library took its own reference while sending, so ours can go. Doing it before the status
    // check releases the frame on failure as well.
    wrapped_.reset();
    if (sent < 0) return tr::base::Err{EncoderError::platform_call("avcodec_send_frame", sent)};
    // Cleared once a frame was accepted; a failed send leaves the pending keyframe for the next
    // one.
    force_next_keyframe_ = false;

    AVPacket* pkt = packet_.get();
    while (true) {
      const int got = avcodec_receive_packet(ctx_.get(), pkt);
      // The library wants more input before it gives this frame out, which the caller sees as a
      // dropped frame and not as an error.
      if (got == AVERROR(EAGAIN)) return std::optional<EncodedFrame>{};
      if (got < 0) return tr::base::Err{EncoderError::platform_call("avcodec_receive_packet", got)};
      // Timestamps sent to the encoder are strictly increasing, so an equal one can belong to this
      // frame alone.
      if (pkt->pts == pts) break;
      av_packet_unref(pkt);  // a late output of an earlier frame
    }
    // The time from submit to done covers sending and receiving, not the scaling before or the
    // reframing after.
    const std::uint64_t done_us = tr::base::uptime_us();

    EncodedFrame out;
    out.keyframe = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    auto bytes = to_annexb(tr::base::ByteView(pkt->data, static_cast<std::size_t>(pkt->size)), out.keyframe);
    // The bytes were copied by to_annexb, so the packet is released before the result is looked
    // at, on both outcomes.
    av_packet_unref(pkt);
    if (!bytes) return tr::base::Err{std::move(bytes).error()};
    out.data = std::move(bytes.value());
    out.seq = frame.seq;
    // The source's own time, not the adjusted one the encoder was given.
    out.pts_us = frame.pts_us;
    out.submit_us = submit_us;
    out.done_us = done_us;
    out.codec = info_.config.codec;
    return std::optional<EncodedFrame>(std::move(out));
  }

  bool ltr_enabled() const override { return false; }
  const EncoderInfo& info() const override { return info_; }

  tr::base::Result<void, EncoderError> set_bitrate(std::uint32_t bits_per_second) override {
    // libx265 cannot change its rate in flight: a new session at the new
    // rate, starting with a keyframe.
    auto reopened = open_context(bits_per_second, nullptr);
    if (!reopened) return tr::base::Err{std::move(reopened).error()};
    // Assigning frees the old context. The size is unchanged, so the scratch frame stays usable.
    ctx_ = std::move(reopened.value());
    force_next_keyframe_ = true;
    // Recorded after success, so the config keeps describing the running session. A later
    // fit_shape reopens at this rate.
    info_.config.bitrate = bits_per_second;
    return tr::base::ok_result;
  }

 private:
  // The configured size is copied to the box fields because fit_shape overwrites the width and
  // height in info_.config.
  LavcEncoder(const EncoderConfig& config, const AVCodec* codec, const CodecSetup& setup)
      : codec_(codec), setup_(setup), box_width_(config.width), box_height_(config.height) {
    info_.config = config;
  }

  // A picture is coded at the largest size of its own shape that fits the
  // configured size, never stretched and never enlarged: when that is not
  // the coded size, the session is opened anew at it and starts with a
  // keyframe, whose parameter sets tell the viewer the new size. Larger
  // pictures are scaled down to it.
  tr::base::Result<void, EncoderError> fit_shape(std::uint32_t width, std::uint32_t height) {
    const EncoderConfig& config = info_.config;
    // A picture without a size has no shape to fit, so the session stays as it is.
    if (width == 0 || height == 0) return tr::base::ok_result;
    // Fitted into the box and not into the current coded size; otherwise one small picture would
    // keep all later ones small.
    const auto [w, h] = tr::capture::fit_capture_size(width, height, box_width_, box_height_);
    if (w == config.width && h == config.height) return tr::base::ok_result;
    // open_context takes the size from info_.config, so the new size is written before opening and
    // the old one put back if that fails.
    const EncoderConfig previous = info_.config;
    info_.config.width = w;
    info_.config.height = h;
    auto reopened = open_context(info_.config.bitrate, nullptr);
    if (!reopened) {
      info_.config = previous;
      return tr::base::Err{std::move(reopened).error()};
    }
    ctx_ = std::move(reopened.value());
    // It has the old dimensions, and prepare_input allocates a new one when it finds none.
    scratch_.reset();
    // These describe the old size; put in front of a keyframe of the new size they would mislead
    // the decoder.
    parameter_sets_.clear();
    force_next_keyframe_ = true;
    return tr::base::ok_result;
  }

  tr::base::Result<ContextPtr, EncoderError> open_context(std::uint32_t bitrate, std::vector<std::string>* warnings) {
    // The size and frame rate come from the config but the bit rate from the argument, which lets
    // set_bitrate try a rate before recording it. ctx_ is not touched here, and the local owner
    // frees the context on each early return.
    const EncoderConfig& config = info_.config;
    ContextPtr ctx(avcodec_alloc_context3(codec_));
    if (!ctx) return tr::base::Err{EncoderError::platform_call("avcodec_alloc_context3", AVERROR(ENOMEM))};
    // A rate of 0 becomes 1, since a frame rate of 0/1 would be meaningless to the encoder.
    const int fps = static_cast<int>(std::clamp<std::uint32_t>(config.fps, 1, 1000));
    ctx->width = static_cast<int>(config.width);
    ctx->height = static_cast<int>(config.height);
    ctx->pix_fmt = setup_.pix_fmt;
    // One tick is one microsecond, so timestamps go in unscaled.
    ctx->time_base = AVRational{1, kMicrosecondsPerSecond};
    ctx->framerate = AVRational{fps, 1};
    ctx->gop_size = static_cast<int>(std::min<std::uint32_t>(config.keyframe_interval, INT_MAX));
    ctx->max_b_frames = 0;
    apply_rate(ctx.get(), bitrate);

    void* priv = ctx->priv_data;
    // Tuning and quality are required: without them frames could be held back or the rate control
    // would be a different one. Private options must be set before avcodec_open2, which is when
    // the encoder reads them.
    if (const int status = av_opt_set(priv, "tune", "zerolatency", 0); status < 0) {
      return tr::base::Err{EncoderError::platform_call("av_opt_set(required)", status)};
    }
    if (const int status = av_opt_set_double(priv, "crf", kConstantQuality, 0); status < 0) {
      return tr::base::Err{EncoderError::platform_call("av_opt_set(required)", status)};
    }
    // The encoder can still open without these, so a refused option becomes a warning under its
    // label instead of an error.
    struct Optional {
      const char* label;
      const char* key;
      const char* value;
    } const optional[] = {
        {"ProfileLevel", "profile", setup_.profile},
        {"PrioritizeEncodingSpeedOverQuality", "preset", setup_.preset},
        {"MaxFrameDelayCount=0", setup_.params_key, setup_.params},
        {"ForcedIdr", "forced-idr", "1"},
    };
    for (const auto& o : optional) {
      const int status = av_opt_set(priv, o.key, o.value, 0);
      if (status < 0 && warnings) {
        warnings->push_back(tr::base::fill(tr::base::fill("{} ({})", o.label), std::to_string(status)));
      }
    }
    if (const int status = avcodec_open2(ctx.get(), codec_, nullptr); status < 0) {
      return tr::base::Err{EncoderError::platform_call("avcodec_open2", status)};
    }
    return ctx;
  }

  // An encoder frame over the buffer's planes, holding a reference to it.
  tr::base::Result<AVFrame*, EncoderError> wrap(const PixelBufferRef& buffer) {
    wrapped_.reset(av_frame_alloc());
    if (!wrapped_) return tr::base::Err{EncoderError::platform_call("av_frame_alloc", AVERROR(ENOMEM))};
    AVFrame* f = wrapped_.get();
    f->format = buffer->format() == PixelFormat::Nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
    f->width = static_cast<int>(buffer->width());
    f->height = static_cast<int>(buffer->height());
    // A reference on the heap keeps the pixels alive for as long as the library holds the frame's
    // buffer. The free callback deletes it when the last buffer reference goes, which may be after
    // wrapped_ is reset.
    auto* keep = new PixelBufferRef(buffer);
    // One buffer entry owns the memory of all planes; the data pointers below carry no ownership.
    // The read-only flag makes the library copy before writing.
    f->buf[0] = av_buffer_create(
        const_cast<std::uint8_t*>(buffer->plane(0)), buffer->byte_size(),
        [](void* opaque, std::uint8_t*) { delete static_cast<PixelBufferRef*>(opaque); }, keep,
        AV_BUFFER_FLAG_READONLY);
    if (!f->buf[0]) {
      // Without a buffer the callback will not run, so the reference is deleted by hand.
      delete keep;
      return tr::base::Err{EncoderError::platform_call("av_buffer_create", AVERROR(ENOMEM))};
    }
    for (int p = 0; p < buffer->plane_count(); ++p) {
      f->data[p] = const_cast<std::uint8_t*>(buffer->plane(p));
      f->linesize[p] = static_cast<int>(buffer->bytes_per_row(p));
    }
    return f;
  }

  // The frame as the encoder takes it: the captured planes themselves when
  // format and size already match, a converted copy otherwise.
  tr::base::Result<AVFrame*, EncoderError> prepare_input(const PixelBufferRef& buffer) {
    const EncoderConfig& config = info_.config;
    const AVPixelFormat src_fmt = buffer->format() == PixelFormat::Nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
    const bool same_size = buffer->width() == config.width && buffer->height() == config.height;
    if (src_fmt == setup_.pix_fmt && same_size) return wrap(buffer);

    // Allocated on first need and reused until fit_shape drops it.
    if (!scratch_) {
      scratch_.reset(av_frame_alloc());
      if (!scratch_) return tr::base::Err{EncoderError::platform_call("av_frame_alloc", AVERROR(ENOMEM))};
      scratch_->format = setup_.pix_fmt;
      scratch_->width = static_cast<int>(config.width);
      scratch_->height = static_cast<int>(config.height);
      if (const int status = av_frame_get_buffer(scratch_.get(), 0); status < 0) {
        scratch_.reset();
        return tr::base::Err{EncoderError::platform_call("av_frame_get_buffer", status)};
      }
    }
    // The encoder may still hold the previous picture through this frame's buffer. In that case a
    // fresh buffer is taken, so the new pixels do not overwrite the old ones.
    if (const int status = av_frame_make_writable(scratch_.get()); status < 0) {
      return tr::base::Err{EncoderError::platform_call("av_frame_make_writable", status)};
    }
    // Scales and converts in one pass; NV12 of the right size also comes this way when the encoder
    // takes separate chroma planes. The cached context is kept while sizes and formats stay the
    // same and otherwise freed and replaced, so the returned pointer must be stored even when it
    // is null.
    sws_ = sws_getCachedContext(sws_, static_cast<int>(buffer->width()), static_cast<int>(buffer->height()), src_fmt,
                                scratch_->width, scratch_->height, setup_.pix_fmt, SWS_BILINEAR, nullptr, nullptr,
                                nullptr);
    if (!sws_) return tr::base::Err{EncoderError::platform_call("sws_getCachedContext", AVERROR(EINVAL))};
    const std::uint8_t* src[2] = {buffer->plane(0), buffer->plane_count() > 1 ? buffer->plane(1) : nullptr};
    const int src_stride[2] = {static_cast<int>(buffer->bytes_per_row(0)),
                               buffer->plane_count() > 1 ? static_cast<int>(buffer->bytes_per_row(1)) : 0};
    sws_scale(sws_, src, src_stride, 0, static_cast<int>(buffer->height()), scratch_->data, scratch_->linesize);
    return scratch_.get();
  }

  // Four-byte start codes throughout, and the parameter sets in front of
  // every keyframe even if the library left them out.
  tr::base::Result<std::vector<std::uint8_t>, EncoderError> to_annexb(tr::base::ByteView packet, bool keyframe) {
    std::vector<std::uint8_t> data;
    if (starts_with_start_code(packet)) {
      data = normalize_annexb(packet);
    } else if (!avcc_to_annexb(packet, data)) {
      return tr::base::Err{EncoderError::malformed("length-prefixed units do not cover the packet")};
    }
    if (!keyframe) return data;
    std::vector<std::uint8_t> sets;
    // The units are views into data, so data must not change until their bytes are copied into
    // sets.
    for (tr::base::ByteView unit : split_annexb(data)) {
      if (!is_parameter_set(info_.config.codec, unit)) continue;
      static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
      sets.insert(sets.end(), std::begin(kStart), std::end(kStart));
      sets.insert(sets.end(), unit.begin(), unit.end());
    }
    // A keyframe that brings its own sets refreshes the stored copy and goes out unchanged. One
    // without any gets the last stored sets in front, unless none were seen since the size last
    // changed.
    if (!sets.empty()) {
      parameter_sets_ = std::move(sets);
    } else if (!parameter_sets_.empty()) {
      data.insert(data.begin(), parameter_sets_.begin(), parameter_sets_.end());
    }
    return data;
  }

  const AVCodec* codec_;
  CodecSetup setup_;
  // Its config follows the running session: the size and rate change with fit_shape and
  // set_bitrate.
  EncoderInfo info_;
  ContextPtr ctx_;
  PacketPtr packet_;
  // Filled by wrap and emptied by encode_with right after sending.
  FramePtr wrapped_;
  FramePtr scratch_;
  SwsContext* sws_ = nullptr;
  std::uint32_t box_width_;  // the configured size: pictures are fitted into it
  std::uint32_t box_height_;
  // Carried across reopened sessions; starting at -1 makes 0 the lowest first timestamp.
  std::int64_t last_pts_ = -1;
  // Set whenever the session is replaced after creation.
  bool force_next_keyframe_ = false;
  // Stored with their start codes, ready to be put in front of a keyframe.
  std::vector<std::uint8_t> parameter_sets_;
};

}  // namespace

const char* codec_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::Hevc: return "Hevc";
    case VideoCodec::Av1: return "Av1";
  }
  // Reached for a value outside the enum.
  return "H264";
}

// The number depends on the kind: a library status for a failed call, milliseconds for missing
// output. no_output(500) reads "encoder produced no output within 500 ms".
std::string EncoderError::message() const {
  switch (kind_) {
    case Kind::CodecUnavailable: return tr::base::fill("codec not available on this platform: {}", text_);
    case Kind::PlatformCall:
      return tr::base::fill(tr::base::fill("{} failed with OSStatus {}", text_), std::to_string(number_));
    case Kind::NoOutput: return tr::base::fill("encoder produced no output within {} ms", std::to_string(number_));
    case Kind::Malformed: return tr::base::fill("malformed bitstream: {}", text_);
  }
  return {};
}

tr::base::Result<std::optional<EncodedFrame>, EncoderError> VideoEncoder::encode(
    const tr::capture::CapturedFrame& frame, bool force_keyframe) {
  return encode_with(frame, EncodeOptions{{}, force_keyframe, false});
}

// Picks the encoder by codec: AV1 is refused before anything is opened, H.264 goes to libx264, and
// what remains is HEVC.
tr::base::Result<std::unique_ptr<VideoEncoder>, EncoderError> create_video_encoder_with(const EncoderConfig& config,
                                                                                        bool want_ltr) {
  if (config.codec == VideoCodec::Av1) return tr::base::Err{EncoderError::codec_unavailable(codec_name(config.codec))};
  if (config.codec == VideoCodec::H264) return detail::make_x264_encoder(config, want_ltr);
  auto encoder = LavcEncoder::create(config, want_ltr);
  if (!encoder) return tr::base::Err{std::move(encoder).error()};
  // The pointer changes to the base type here; the base's virtual destructor still frees the
  // session and scaler.
  return std::unique_ptr<VideoEncoder>(std::move(encoder.value()));
}

tr::base::Result<std::unique_ptr<VideoEncoder>, std::string> create_video_encoder(std::uint32_t bitrate,
                                                                                  bool want_ltr) {
  // The values follow the field order of EncoderConfig, so reordering that struct would change
  // their meaning. 120 frames at 60 per second put keyframes at most two seconds apart.
  const EncoderConfig config{1920, 1080, 60, bitrate, 120, VideoCodec::H264};
  auto encoder = create_video_encoder_with(config, want_ltr);
  if (!encoder) return tr::base::Err{encoder.error().message()};
  return std::move(encoder.value());
}

}  // namespace tr::video
