#pragma once
// JSON POST with a bearer token, for the account and fleet calls.

#include <string>
#include <string_view>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::rdv_client {

// POST rdv_base_url() + path. Returns the reply as JSON (null when the body is
// not JSON) for a 2xx, else the service's "message" or "error" text, or
// "request failed".
base::Result<base::Json, std::string> api_request(std::string_view path, std::string_view token,
                                                  const base::Json& body);
// The same against a given base address.
base::Result<base::Json, std::string> api_request_to(std::string_view base, std::string_view path,
                                                     std::string_view token, const base::Json& body);

}  // namespace tr::rdv_client
