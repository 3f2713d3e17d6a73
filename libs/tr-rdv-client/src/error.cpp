/*
 * Turns a failed rendezvous call into words for a person. The kind of failure picks the branch;
 * for a status reply, service_words then decides whether the text is treated as the service's own
 * or as coming from something in between.
 */
#include "tr/rdv_client/error.hpp"

#include <algorithm>
#include <string_view>

namespace tr::rdv_client {

using base::with_details;

namespace {

bool mentions(std::string_view text, std::string_view word) {
  // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

std::string_view reach_text(Reach reach) {
  switch (reach) {
    case Reach::NoAnswer: return kServiceNoAnswerText;
    case Reach::NotFound: return kServiceNotFoundText;
    case Reach::Refused: return kServiceRefusedText;
    case Reach::NotService: return kServiceNotItsAnswerText;
    // Leaves the switch for the general text below.
    case Reach::Other: break;
  }
  return kServiceUnreachableText;
}

std::string reach_message(Reach reach, std::string_view details) { return with_details(reach_text(reach), details); }

bool RdvError::refused_by_service() const {
  // 429 and 5xx are left out: a 403 with the service's words counts, a 503 with them does not.
  return kind == Kind::Status && service_words && status != 429 && status < 500;
}

bool RdvError::clock_refused() const {
  if (kind != Kind::Status || status != 401) return false;
  // A refusal without the service's words cannot say what it refused.
  return !service_words || mentions(text, "timestamp") || mentions(text, "clock");
}

std::string RdvError::message() const {
  switch (kind) {
    case Kind::Unreachable: return reach_message(reach, text);
    case Kind::Status:
      // Must come before the service_words test, which would otherwise claim a 401 without the
      // service's words and hide the clock hint.
      if (clock_refused()) return "rendezvous refused the request signature (401); check the device clock";
      // A proxy's or portal's page, or an overloaded way there: not the service's words.
      if (!service_words && status != 429)
        return with_details(kServiceNotItsAnswerText, "rendezvous error " + std::to_string(status) + ": " + text);
      // Reached only with the service's words, and only when they mention neither "timestamp" nor
      // "clock".
      if (status == 401) return "rendezvous refused the request signature (401): " + text;
      if (status == 403) return text;
      if (status == 429) return "too many attempts; wait a minute and try again";
      return "rendezvous error " + std::to_string(status) + ": " + text;
    case Kind::Unexpected: return with_details(kServiceNotItsAnswerText, "unexpected rendezvous reply: " + text);
  }
  return text;
}

}  // namespace tr::rdv_client
