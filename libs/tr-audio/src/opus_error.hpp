#pragma once
// Codec error texts for libopus failures: "<step>: <call>: <libopus text>".

#include <opus/opus.h>

#include <string>
#include <string_view>

#include "tr/audio/error.hpp"

namespace tr::audio {

inline AudioError opus_codec_error(std::string_view step, std::string_view call, int code) {
  // libopus names the codes -1 to -7; everything else is its unknown error.
  if (code > -1 || code < -7) code = -8;
  std::string text(step);
  text += ": ";
  text += call;
  text += ": ";
  text += opus_strerror(code);
  return AudioError::codec(std::move(text));
}

}  // namespace tr::audio
