/*
 * Decodes access units through libavcodec, keeping only the luma, and measures that against the
 * source picture; NAL unit types are read from the bytes without decoding. The codec context keeps
 * reference pictures between calls, so one decoder must be given a stream's units in coding order.
 */
#include "decode_util.hpp"

#include <algorithm>
#include <cmath>

#include "tr/video/annexb.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tr::video::testing {

struct TestDecoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
};

TestDecoder::TestDecoder(VideoCodec codec) : impl_(std::make_unique<Impl>()) {
  const AVCodec* decoder = avcodec_find_decoder(codec == VideoCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  impl_->ctx = avcodec_alloc_context3(decoder);
  // Frame threads would hold pictures back, while decode() asks for a unit's picture right after
  // sending it.
  impl_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  impl_->ctx->thread_count = 1;
  avcodec_open2(impl_->ctx, decoder, nullptr);
  impl_->frame = av_frame_alloc();
  impl_->packet = av_packet_alloc();
}

TestDecoder::~TestDecoder() {
  av_packet_free(&impl_->packet);
  av_frame_free(&impl_->frame);
  avcodec_free_context(&impl_->ctx);
}

std::optional<DecodedPicture> TestDecoder::decode(const std::vector<std::uint8_t>& access_unit) {
  av_new_packet(impl_->packet, static_cast<int>(access_unit.size()));
  std::copy(access_unit.begin(), access_unit.end(), impl_->packet->data);
  const int sent = avcodec_send_packet(impl_->ctx, impl_->packet);
  // Released before the status is looked at, so a refused unit does not leak its buffer.
  av_packet_unref(impl_->packet);
  if (sent < 0) return std::nullopt;
  // A decoder that needs more input ends here too, so nothing returned does not always mean a
  // broken unit.
  if (avcodec_receive_frame(impl_->ctx, impl_->frame) < 0) return std::nullopt;
  DecodedPicture picture;
  picture.width = impl_->frame->width;
  picture.height = impl_->frame->height;
  picture.luma.resize(static_cast<std::size_t>(picture.width) * picture.height);
  // Row by row, because linesize may be wider than the picture through padding.
  for (int y = 0; y < picture.height; ++y) {
    std::copy_n(impl_->frame->data[0] + static_cast<std::ptrdiff_t>(y) * impl_->frame->linesize[0], picture.width,
                picture.luma.begin() + static_cast<std::ptrdiff_t>(y) * picture.width);
  }
  av_frame_unref(impl_->frame);
  return picture;
}

double luma_psnr(const tr::capture::PixelBuffer& source, const DecodedPicture& decoded) {
  double sum = 0;
  // The decoded size bounds the loops, so the source must be at least that large.
  for (int y = 0; y < decoded.height; ++y) {
    for (int x = 0; x < decoded.width; ++x) {
      const double d = double(source.plane(0)[y * source.bytes_per_row(0) + x]) - decoded.luma[y * decoded.width + x];
      sum += d * d;
    }
  }
  const double mse = sum / (double(decoded.width) * decoded.height);
  // Identical pictures would divide by zero, hence the fixed 99. A mean squared error of 65.025
  // gives 10 * log10(1000) = 30 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int> nal_types(VideoCodec codec, const std::vector<std::uint8_t>& access_unit) {
  std::vector<int> types;
  for (tr::base::ByteView unit : split_annexb(access_unit)) {
    if (unit.empty()) continue;
    // HEVC keeps the type in the six bits below the top one, H.264 in the low five: 0x65 gives 5,
    // an IDR slice.
    types.push_back(codec == VideoCodec::Hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F);
  }
  return types;
}

}  // namespace tr::video::testing

// libx265 itself keeps a few per-encoder buffers past x265_encoder_close;
// nothing of ours is hidden by this.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
