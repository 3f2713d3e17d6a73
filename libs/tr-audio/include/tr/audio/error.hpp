#pragma once
// The audio component's one error type. Every failure of capture, coding,
// packets and sealing is an AudioError; callers print it or return its
// display text.

#include <cstdint>
#include <string>

namespace tr::audio {

struct AudioError {
  enum class Kind : std::uint8_t {
    Device,       // "device: {}"
    Codec,        // "codec: {}"
    Packet,       // "malformed packet: {}"
    Unsupported,  // "not supported on this platform: {}"
    Io,           // "io: {}"
  };

  Kind kind = Kind::Packet;
  std::string text;  // the payload's own text, placed into the display

  static AudioError device(std::string text) { return {Kind::Device, std::move(text)}; }
  static AudioError codec(std::string text) { return {Kind::Codec, std::move(text)}; }
  static AudioError packet(std::string text) { return {Kind::Packet, std::move(text)}; }
  static AudioError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static AudioError io(std::string text) { return {Kind::Io, std::move(text)}; }

  std::string message() const;
  std::string to_string() const { return message(); }
  bool operator==(const AudioError&) const = default;
};

// Appends the display text of `error` to `sink`.
void fmt_audio_error(const AudioError& error, std::string& sink);

}  // namespace tr::audio
