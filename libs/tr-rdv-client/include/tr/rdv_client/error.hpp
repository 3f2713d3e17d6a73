#pragma once
// The rendezvous client's error. Its display text is what the user sees and
// what the engine keeps as the last rendezvous error.

#include <cstdint>
#include <string>

namespace tr::rdv_client {

struct RdvError {
  enum class Kind : std::uint8_t {
    Unreachable,  // the HTTP exchange failed or the reply body could not be read
    Status,       // the service answered outside 200..299
    Unexpected,   // a 2xx reply did not decode, or a body could not be encoded
  };

  Kind kind = Kind::Unreachable;
  std::uint16_t status = 0;  // Status only
  std::string text;          // failure text, the service's message, or the decoding problem

  static RdvError unreachable(std::string text) { return {Kind::Unreachable, 0, std::move(text)}; }
  static RdvError with_status(std::uint16_t status, std::string message) {
    return {Kind::Status, status, std::move(message)};
  }
  static RdvError unexpected(std::string text) { return {Kind::Unexpected, 0, std::move(text)}; }

  std::string message() const;
  std::string to_string() const { return message(); }
};

}  // namespace tr::rdv_client
