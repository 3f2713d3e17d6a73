#pragma once
// Calls to the fleet and support interfaces of the service (paths under
// "/v1/fleet/" and "/v1/support/"), made for the page with tokens this program
// keeps: the page names the method, the path and the body, and never holds a
// bearer. The path rules, addresses and replies are those of accounts_http.
//
// Commands (arguments are named JSON fields; an error is AccountsError's text):
//   fleet_http {method: string, path: string, body?: any JSON}
//       -> the reply's JSON; bearer: the stored fleet token. "PUT" is for file
//          pieces only (paths under "/v1/fleet/blobs/"): the body is a list of
//          bytes, sent as they are (application/octet-stream)
//   support_http {method: string, path: string, body?: any JSON}
//       -> the reply's JSON; bearer by path:
//          "redeem", "link/{id}", "ask/{id}": none; a "token" in the reply is
//              kept as this computer's customer session and left out of the answer
//          "session" and "session/...": the customer session's token
//          anything else (the technician's desk): the stored fleet token, since
//              technicians are members of the organisation
// Refusals, before any network use: 400 "path not allowed", 400 "method not
// allowed", 400 "a piece is a list of bytes", 401 "not signed in to an
// organisation", 401 "no support session".

#include <optional>
#include <string>
#include <string_view>

#include "tr/accounts/account_calls.hpp"
#include "tr/accounts/fleet_token.hpp"

namespace tr::accounts {

inline constexpr std::string_view kFleetPathPrefix = "/v1/fleet/";
inline constexpr std::string_view kSupportPathPrefix = "/v1/support/";
inline constexpr std::string_view kFleetBlobPathPrefix = "/v1/fleet/blobs/";

// The customer's side of one help-desk request on this computer: the token
// the service handed out when the customer redeemed an invite or asked for
// help. Kept in memory only; a new request replaces it.
using SupportSession = HeldToken;

enum class SupportBearer { None, Customer, Technician };
// Which bearer a support path carries; `path` has passed the path rules.
SupportBearer support_bearer_for(std::string_view path);

base::Result<base::Json, AccountsError> fleet_http(const AccountCallConfig& config, const FleetTokenStore& tokens,
                                                   std::string_view method, std::string_view path,
                                                   const std::optional<base::Json>& body);
base::Result<base::Json, AccountsError> support_http(const AccountCallConfig& config, const FleetTokenStore& tokens,
                                                     SupportSession& session, std::string_view method,
                                                     std::string_view path, const std::optional<base::Json>& body);

}  // namespace tr::accounts
