#pragma once
// The accounts_, fleet_ and support_ commands, read from their JSON arguments in the
// command table's order. Network calls block; the command layer runs them on
// its pool.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tr/accounts/account_calls.hpp"
#include "tr/accounts/address_book.hpp"
#include "tr/accounts/fleet_shell.hpp"
#include "tr/accounts/fleet_token.hpp"
#include "tr/accounts/service_calls.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::accounts {

struct AccountsEnv {
  std::shared_ptr<AddressBookState> book = std::make_shared<AddressBookState>();
  std::function<base::Result<AccountCallConfig, AccountsError>()> call_config = default_account_config;
  std::shared_ptr<FleetTokenStore> tokens;
  std::shared_ptr<AccountSession> account = std::make_shared<AccountSession>();
  std::shared_ptr<SupportSession> support = std::make_shared<SupportSession>();
  std::shared_ptr<FleetShellState> shells = std::make_shared<FleetShellState>();
  FleetShellConfig shell_config;
};

bool is_account_command(std::string_view name);

base::Result<base::Json, std::string> run_account_command(AccountsEnv& env, std::string_view name,
                                                          const std::vector<base::Json>& args);

}  // namespace tr::accounts
