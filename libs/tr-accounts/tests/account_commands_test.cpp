/*
 * Runs account commands by name with JSON arguments and checks the reply or the exact error text.
 * Commands gives each test its own environment: a token store backed by a file in a temporary
 * directory and a network configuration that fails every time, so no test needs a server. State
 * built up by one command, such as an unlocked book or a stored token, stays in that environment
 * for the next, so the order of calls within a test matters.
 */
#include "tr/accounts/account_commands.hpp"

#include <gtest/gtest.h>

#include "tr/testsupport/scoped.hpp"

namespace tr::accounts {
namespace {

using base::Json;

struct Commands {
  testsupport::TempDir dir;
  AccountsEnv env;
  Commands() {
    // No credential store is passed, so the token goes to a file below dir. As dir is declared
    // before env, it is destroyed after it.
    env.tokens = std::make_shared<FleetTokenStore>(nullptr, dir.path() / "fleet_token");
    env.call_config = []() -> base::Result<AccountCallConfig, AccountsError> {
      return base::Err{AccountsError::no_status("offline")};
    };
    env.shell_config.base = "https://fleet.invalid";
  }
  base::Result<Json, std::string> run(std::string_view name, std::vector<Json> args) {
    return run_account_command(env, name, args);
  }
};

TEST(AccountCommandsTest, ArgumentErrorsNameTheCommandAndArgument) {
  struct Case {
    const char* command;
    std::vector<Json> args;
    const char* error;
  };
  // In each case the arguments before the named one are valid, so the check gets as far as the one
  // in the error. For example 5 and 80 pass, then 70000 is above 65535; in the byte array 1 passes
  // and 256 does not.
  const Case cases[] = {
      {"accounts_seal", {Json(1), Json("x")}, "invalid args `aad` for command `accounts_seal`: expected a string"},
      {"accounts_open", {Json("a"), Json()}, "invalid args `sealed` for command `accounts_open`: expected a string"},
      {"fleet_shell_open",
       {Json(5), Json(80), Json(70000)},
       "invalid args `rows` for command `fleet_shell_open`: expected an integer from 0 to 65535"},
      {"fleet_shell_write",
       {Json("pipe"), Json::array({1, 256})},
       "invalid args `data` for command `fleet_shell_write`: expected a byte"},
      {"fleet_set_token", {}, "invalid args `token` for command `fleet_set_token`: expected a string"},
      {"fleet_http", {Json("GET")}, "invalid args `path` for command `fleet_http`: expected a string"},
      {"support_http",
       {Json(1), Json("/v1/support/me")},
       "invalid args `method` for command `support_http`: expected a string"},
  };
  Commands c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    auto r = c.run(k.command, k.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.error);
  }
}

TEST(AccountCommandsTest, BookSealsOnlyWhileUnlocked) {
  Commands c;
  auto locked = c.run("accounts_seal", {Json("aad"), Json("text")});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().substr(0, 4), "423 ");
  ASSERT_TRUE(c.run("accounts_unlock_book", {Json("correct horse"), Json("AAAAAAAAAAAAAAAAAAAAAA==")}));
  auto sealed = c.run("accounts_seal", {Json("aad"), Json("text")});
  ASSERT_TRUE(sealed) << sealed.error();
  auto opened = c.run("accounts_open", {Json("aad"), *sealed});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, Json("text"));
  ASSERT_TRUE(c.run("accounts_lock_book", {}));
  // The sealed text opened a moment ago, so the refusal here comes from the lock.
  EXPECT_FALSE(c.run("accounts_open", {Json("aad"), *sealed}));
}

TEST(AccountCommandsTest, FleetTokenIsNeverHandedBack) {
  Commands c;
  EXPECT_EQ(*c.run("fleet_connection", {}),
            Json::parse(R"({"base":"https://fleet.invalid","signed_in":false,"tokenFile":")" +
                        (c.dir.path() / "fleet_token").string() + R"("})"));
  ASSERT_TRUE(c.run("fleet_set_token", {Json("tfm_abc/def")}));
  const auto connection = *c.run("fleet_connection", {});
  EXPECT_EQ(connection["signed_in"], true);
  // Looks for the token's prefix in the whole reply, so a leak under an unexpected key would fail
  // too.
  EXPECT_EQ(base::dump_json(connection).find("tfm_"), std::string::npos);
  ASSERT_TRUE(c.run("fleet_sign_out", {}));
  EXPECT_EQ((*c.run("fleet_connection", {}))["signed_in"], false);
  auto bad = c.run("fleet_set_token", {Json("nope")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a fleet member token");
}

TEST(AccountCommandsTest, NetworkCallsReportAConfigurationFailure) {
  Commands c;
  // The two arguments suit all three commands, so parsing succeeds and the error comes from
  // call_config. Status 0 and its text are joined as "0 offline".
  for (const char* name : {"accounts_http", "fleet_http", "support_http"}) {
    auto r = c.run(name, {Json("GET"), Json("/v1/acct/me")});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "0 offline") << name;
  }
}

}  // namespace
}  // namespace tr::accounts
