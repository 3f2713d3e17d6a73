/*
 * Turns an AudioError into readable text by putting a prefix for its kind before the stored
 * detail; message() builds a new string through fmt_audio_error, which appends to the caller's.
 */
#include "tr/audio/error.hpp"

namespace tr::audio {

void fmt_audio_error(const AudioError& error, std::string& sink) {
  switch (error.kind) {
    case AudioError::Kind::Device: sink += "device: "; break;
    case AudioError::Kind::Codec: sink += "codec: "; break;
    case AudioError::Kind::Packet: sink += "malformed packet: "; break;
    case AudioError::Kind::Unsupported: sink += "not supported on this platform: "; break;
    case AudioError::Kind::Io: sink += "io: "; break;
  }
  sink += error.text;
}

std::string AudioError::message() const {
  std::string s;
  fmt_audio_error(*this, s);
  return s;
}

}  // namespace tr::audio
