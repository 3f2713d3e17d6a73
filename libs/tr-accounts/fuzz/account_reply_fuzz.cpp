// Replies of the account service, any status and body: mapped to a value or
// an AccountsError without crashing; a 2xx never becomes an error unless the
// body is not JSON.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tr/accounts/account_calls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  tr::rdv_client::HttpOutcome outcome;
  outcome.status = static_cast<std::uint16_t>(100 + (data[0] | (data[1] << 8)) % 500);
  outcome.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto reply = tr::accounts::read_account_reply(outcome);
  const bool success = outcome.status >= 200 && outcome.status <= 299;
  if (!reply && reply.error().status != 0 && (success || reply.error().status != outcome.status)) std::abort();
  if (reply && !success) std::abort();
  (void)tr::accounts::account_path_allowed(outcome.body);
  return 0;
}
