/*
 * Forwards calls to the service's fleet and support paths and adds the bearer token that each path
 * needs. Both functions check the path before they read a token or send anything. Fleet calls use
 * the stored fleet token; support calls use that token, the customer's session token or none, as
 * support_bearer_for decides. A token in the reply to a call without a bearer is kept in the
 * SupportSession, where later session calls find it.
 */
#include "tr/accounts/service_calls.hpp"

namespace tr::accounts {
namespace {

using base::Err;
using base::Json;

const AccountsError kPathNotAllowed{400, "path not allowed"};
const AccountsError kNotSignedIn{401, "not signed in to an organisation"};
const AccountsError kNoSupportSession{401, "no support session"};

// The slash check makes the match end at a whole segment: for the name "session", "session" and
// "session/x" match but "sessions" does not.
bool is_or_under(std::string_view path, std::string_view name) {
  return path == name || (path.starts_with(name) && path.size() > name.size() && path[name.size()] == '/');
}

// One bad element refuses the whole list: [0,255] gives two bytes, while 256, -1, 1.5 or a string
// gives nullopt. An empty array gives an empty value, not nullopt, so fleet_http still uploads it.
std::optional<base::Bytes> bytes_of(const std::optional<Json>& body) {
  if (!body || !body->is_array()) return std::nullopt;
  base::Bytes out;
  out.reserve(body->size());
  for (const Json& b : *body) {
    if (!b.is_number_unsigned() && !(b.is_number_integer() && b.get<std::int64_t>() >= 0)) return std::nullopt;
    if (b.get<std::uint64_t>() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

}  // namespace

SupportBearer support_bearer_for(std::string_view path) {
  // The query is cut off first, so "session?x=1" after the prefix is still the customer's. Without
  // a '?', find gives npos and substr keeps the whole path.
  std::string_view rest = path.substr(0, path.find('?'));
  // The min keeps remove_prefix within bounds for a path shorter than the prefix.
  rest.remove_prefix(std::min(rest.size(), kSupportPathPrefix.size()));
  if (rest == "redeem" || rest.starts_with("link/") || rest.starts_with("ask/")) return SupportBearer::None;
  if (is_or_under(rest, "session")) return SupportBearer::Customer;
  // Paths not named above fall to the technician's token, so a new customer path or one without a
  // bearer must be added here.
  return SupportBearer::Technician;
}

base::Result<Json, AccountsError> fleet_http(const AccountCallConfig& config, const FleetTokenStore& tokens,
                                             std::string_view method, std::string_view path,
                                             const std::optional<Json>& body) {
  if (!service_path_allowed(path, kFleetPathPrefix)) return Err{kPathNotAllowed};
  std::optional<base::Bytes> upload;
  if (method == "PUT") {
    // Only file pieces are put, and they travel as raw bytes.
    if (!path.starts_with(kFleetBlobPathPrefix)) return Err{AccountsError::bad_request("method not allowed")};
    upload = bytes_of(body);
    if (!upload) return Err{AccountsError::bad_request("a piece is a list of bytes")};
  }
  std::string token = tokens.read();
  if (token.empty()) return Err{kNotSignedIn};
  if (upload) return bearer_put_bytes(config, path, *upload, std::move(token));
  return bearer_http(config, method, path, body, std::move(token));
}

base::Result<Json, AccountsError> support_http(const AccountCallConfig& config, const FleetTokenStore& tokens,
                                               SupportSession& session, std::string_view method, std::string_view path,
                                               const std::optional<Json>& body) {
  if (!service_path_allowed(path, kSupportPathPrefix)) return Err{kPathNotAllowed};
  const SupportBearer kind = support_bearer_for(path);
  std::optional<std::string> bearer;
  if (kind == SupportBearer::Technician) {
    bearer = tokens.read();
    if (bearer->empty()) return Err{kNotSignedIn};
  } else if (kind == SupportBearer::Customer) {
    bearer = session.token();
    if (bearer->empty()) return Err{kNoSupportSession};
  }
  auto reply = bearer_http(config, method, path, body, bearer);
  if (kind == SupportBearer::None && reply && reply->is_object()) {
    // The customer's token stays here; the page learns only the rest.
    if (auto it = reply->find("token"); it != reply->end()) {
      if (it->is_string()) session.set(it->get<std::string>());
      // The field is erased even when it is not a string, so it does not reach the page in either
      // case. This must come after session.set, because erasing ends the use of the iterator.
      reply->erase(it);
    }
  }
  return reply;
}

}  // namespace tr::accounts
