/*
 * Chooses the rendezvous address and judges whether an address may carry credentials. These are
 * separate steps: rdv_base_url only selects and trims, so its result still has to pass
 * check_rdv_address before anything secret is sent there. The check works on the text alone and
 * resolves no name, and nothing here keeps state between calls.
 */
#include "tr/rdv_client/address.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include "http.hpp"

namespace tr::rdv_client {
namespace {

// Only `text` is folded to lower case, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  // IPv6 is matched with its brackets and in this one spelling; other spellings of the same
  // address are refused.
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

}  // namespace

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string rdv_base_url() {
  const char* value = std::getenv("TR_RDV_URL");
  if (value != nullptr && is_valid_utf8(value)) return strip_trailing_slashes(value);
  return strip_trailing_slashes(kDefaultRdvBaseUrl);
}

base::Result<void, std::string> check_rdv_address(std::string_view base) {
  const bool https = starts_with_ci(base, "https://");
  const bool http = !https && starts_with_ci(base, "http://");
  if (https || http) {
    std::string_view rest = base.substr(https ? 8 : 7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    // A user name or password in the address would be sent along with every
    // request; and user@host sends the request to `host`, whatever comes before.
    if (authority.find('@') != std::string_view::npos)
      return base::Err{"the rendezvous address \"" + std::string(base) + "\" holds a user name or password; remove it"};
    if (https) return base::ok_result;
    std::string_view host = authority;
    if (host.starts_with('[')) {
      // Keeps the closing bracket and drops the port: "[::1]:8080" becomes "[::1]".
      host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (is_loopback_host(host)) return base::ok_result;
  }
  return base::Err{"the rendezvous address \"" + std::string(base) +
                   "\" is not https (plain http is allowed only on this computer's loopback)"};
}

}  // namespace tr::rdv_client
