/*
 * Sends one JSON POST with a bearer token and turns every outcome into either a JSON value or one
 * line of error text. The body is encoded and the address and token are checked before any
 * connection is made, so a refused call sends nothing. No state outlives a call.
 */
#include "tr/rdv_client/api.hpp"

#include "http.hpp"
#include "tr/rdv_client/address.hpp"

namespace tr::rdv_client {
namespace {

constexpr long kApiTimeoutMs = 40'000;

// A CR or LF in a header value would end the header line and let the rest pass as another header.
// Tab and bytes from 0x80 up are let through.
bool has_control_char(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

base::Result<base::Json, std::string> api_request(std::string_view path, std::string_view token,
                                                  const base::Json& body) {
  return api_request_to(rdv_base_url(), path, token, body);
}

base::Result<base::Json, std::string> api_request_to(std::string_view base, std::string_view path,
                                                     std::string_view token, const base::Json& body) {
  std::string bytes;
  try {
    bytes = base::dump_json(body);
  } catch (const std::exception& e) {
    return base::Err{std::string(e.what())};
  }
  // The bearer token goes only where it cannot be read on the way.
  if (auto allowed = check_rdv_address(base); !allowed) return base::Err{allowed.error()};
  if (has_control_char(token)) return base::Err{std::string("invalid authorization header value")};

  // The agent lives for this call only, so its connection cache is not carried over to the next
  // one.
  HttpAgent agent(kApiTimeoutMs, {});
  HttpRequest request{"POST", std::string(base) + std::string(path), {}, std::move(bytes)};
  request.headers.emplace_back("content-type", "application/json");
  request.headers.emplace_back("authorization", "Bearer " + std::string(token));
  HttpOutcome outcome = agent.perform(request);
  if (outcome.failure) return base::Err{*outcome.failure};
  if (outcome.body_error) return base::Err{*outcome.body_error};

  // Stays null when the body does not parse, so a 2xx with an empty body is still a success.
  base::Json value = nullptr;
  if (auto parsed = base::parse_json(outcome.body)) value = std::move(*parsed);
  if (outcome.status >= 200 && outcome.status <= 299) return value;

  if (value.is_object()) {
    // A "message" that is present but not a string settles the text here; "error" is then not
    // looked at.
    if (auto it = value.find("message"); it != value.end())
      return base::Err{it->is_string() ? it->get<std::string>() : std::string("request failed")};
    if (auto it = value.find("error"); it != value.end() && it->is_string()) return base::Err{it->get<std::string>()};
  }
  return base::Err{std::string("request failed")};
}

}  // namespace tr::rdv_client
