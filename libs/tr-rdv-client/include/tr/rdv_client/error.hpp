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
  // Status only: the message is the service's own, the "error" text of a JSON
  // body, not the start of a page that something on the way sent.
  bool service_words = false;

  static RdvError unreachable(std::string text) { return {Kind::Unreachable, 0, std::move(text)}; }
  static RdvError with_status(std::uint16_t status, std::string message, bool service_words = true) {
    return {Kind::Status, status, std::move(message), service_words};
  }
  static RdvError unexpected(std::string text) { return {Kind::Unexpected, 0, std::move(text)}; }

  // The service itself refused this device or this request: asking again
  // gets the same answer. Everything else (no answer, an overloaded or
  // starting service, a proxy's or portal's page, a reply that is not the
  // service's JSON) may pass once the way to the service is clear.
  bool refused_by_service() const;
  // The service refused the request's timestamp, not its signature.
  bool clock_refused() const;

  std::string message() const;
  std::string to_string() const { return message(); }
};

}  // namespace tr::rdv_client
