#include "tr/rdv_client/error.hpp"

#include <algorithm>
#include <string_view>

namespace tr::rdv_client {

namespace {

bool mentions(std::string_view text, std::string_view word) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

bool RdvError::refused_by_service() const {
  return kind == Kind::Status && service_words && status != 429 && status < 500;
}

bool RdvError::clock_refused() const {
  if (kind != Kind::Status || status != 401) return false;
  // A refusal without the service's words cannot say what it refused.
  return !service_words || mentions(text, "timestamp") || mentions(text, "clock");
}

std::string RdvError::message() const {
  switch (kind) {
    case Kind::Unreachable: return "could not reach the rendezvous server: " + text;
    case Kind::Status:
      if (clock_refused()) return "rendezvous refused the request signature (401); check the device clock";
      if (status == 401) return "rendezvous refused the request signature (401): " + text;
      if (status == 403) return text;
      if (status == 429) return "too many attempts; wait a minute and try again";
      return "rendezvous error " + std::to_string(status) + ": " + text;
    case Kind::Unexpected: return "unexpected rendezvous reply: " + text;
  }
  return text;
}

}  // namespace tr::rdv_client
