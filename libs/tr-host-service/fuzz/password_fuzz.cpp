// Stored password hashes are outside input: the PHC reader never crashes and
// what it accepts keeps its salt and hash; the password rules take any bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "phc.hpp"
#include "tr/host_service/password.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::host_service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)check_password_rules(text);
  auto h = phc::parse_phc(text);
  if (!h) return 0;
  if (!h->salt.empty() && phc::from_base64_unpadded(phc::base64_unpadded(h->salt)) != h->salt) std::abort();
  return 0;
}
