#pragma once
// The rendezvous client's error. Its display text is what the user sees and
// what the engine keeps as the last rendezvous error.

#include <cstdint>
#include <string>
#include <string_view>

#include "tr/base/text.hpp"

namespace tr::rdv_client {

// Why an exchange with the service failed on the way, in the words a person
// reads (the technical text follows them, after kDetailsMark).
enum class Reach : std::uint8_t {
  Other,       // the way broke off, or was given up
  NoAnswer,    // the service took the request and said nothing in time
  NotFound,    // its name did not resolve
  Refused,     // nothing listens at its address
  NotService,  // what answered is not the service (no reply, a page, a bad certificate, an unreadable body)
};

inline constexpr std::string_view kServiceNoAnswerText = "The rendezvous service did not answer.";
inline constexpr std::string_view kServiceNotFoundText = "The rendezvous service's address could not be found.";
inline constexpr std::string_view kServiceRefusedText = "The rendezvous service refused the connection.";
inline constexpr std::string_view kServiceNotItsAnswerText = "The answer did not come from the rendezvous service.";
inline constexpr std::string_view kServiceUnreachableText = "Could not reach the rendezvous service.";
using base::kDetailsMark;

std::string_view reach_text(Reach reach);
// The words of `reach`, then kDetailsMark and the technical text: what any
// call to the service (the account, fleet and help-desk calls too) says of a
// way that failed.
std::string reach_message(Reach reach, std::string_view details);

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
  Reach reach = Reach::Other;  // Unreachable only

  static RdvError unreachable(std::string text, Reach reach = Reach::Other) {
    return {Kind::Unreachable, 0, std::move(text), false, reach};
  }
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

  // What a person reads: the program's words for a failure on the way, an
  // answer that is not the service's or a refusal it gives no words for,
  // then kDetailsMark and the technical text; the service's own refusals
  // as it words them.
  std::string message() const;
  std::string to_string() const { return message(); }
};

}  // namespace tr::rdv_client
