#include "tr/accounts/service_calls.hpp"

namespace tr::accounts {
namespace {

using base::Err;
using base::Json;

const AccountsError kPathNotAllowed{400, "path not allowed"};
const AccountsError kNotSignedIn{401, "not signed in to an organisation"};
const AccountsError kNoSupportSession{401, "no support session"};

bool is_or_under(std::string_view path, std::string_view name) {
  return path == name || (path.starts_with(name) && path.size() > name.size() && path[name.size()] == '/');
}

}  // namespace

SupportBearer support_bearer_for(std::string_view path) {
  std::string_view rest = path.substr(0, path.find('?'));
  rest.remove_prefix(std::min(rest.size(), kSupportPathPrefix.size()));
  if (rest == "redeem" || rest.starts_with("link/") || rest.starts_with("ask/")) return SupportBearer::None;
  if (is_or_under(rest, "session")) return SupportBearer::Customer;
  return SupportBearer::Technician;
}

base::Result<Json, AccountsError> fleet_http(const AccountCallConfig& config, const FleetTokenStore& tokens,
                                             std::string_view method, std::string_view path,
                                             const std::optional<Json>& body) {
  if (!service_path_allowed(path, kFleetPathPrefix)) return Err{kPathNotAllowed};
  std::string token = tokens.read();
  if (token.empty()) return Err{kNotSignedIn};
  return bearer_http(config, method, path, body, std::move(token));
}

base::Result<Json, AccountsError> support_http(const AccountCallConfig& config, const FleetTokenStore& tokens,
                                               SupportSession& session, std::string_view method,
                                               std::string_view path, const std::optional<Json>& body) {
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
      reply->erase(it);
    }
  }
  return reply;
}

}  // namespace tr::accounts
