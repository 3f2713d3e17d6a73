#pragma once
// Where the rendezvous service is, and which addresses may carry signed
// requests, codes and tokens.

#include <string>
#include <string_view>

#include "tr/base/result.hpp"

namespace tr::rdv_client {

inline constexpr std::string_view kDefaultRdvBaseUrl = "https://rdv.fernloft.com";

// `text` without any trailing '/'.
std::string strip_trailing_slashes(std::string_view text);

// Base address for the calls that are not handed one: `TR_RDV_URL` when set
// and valid UTF-8 (even empty), else the built-in default; no trailing '/'.
std::string rdv_base_url();

// https is required; plain http only to 127.0.0.0/8, ::1 or localhost. The
// error says why an address was refused.
base::Result<void, std::string> check_rdv_address(std::string_view base);

}  // namespace tr::rdv_client
