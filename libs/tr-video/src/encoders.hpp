#pragma once
// The encoders behind create_video_encoder_with, one per library.

#include <memory>

#include "tr/video/encoder.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace tr::video::detail {

// Status given when a feature has no counterpart in the library.
inline constexpr int kNotSupported = AVERROR(ENOSYS);

// H.264 on libx264.
tr::base::Result<std::unique_ptr<VideoEncoder>, EncoderError> make_x264_encoder(const EncoderConfig& config,
                                                                                bool want_ltr);

}  // namespace tr::video::detail
