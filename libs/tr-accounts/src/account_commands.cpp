/*
 * Maps a command name and its positional JSON arguments to one call on the state AccountsEnv
 * points to: the address book, the account session, the fleet token store, the support session or
 * the shells. Names are compared one after another. Within a branch Args checks the arguments, and
 * TRY_ARG leaves the function with the error text of the first bad one, so the call behind a
 * command runs only with checked values. Each outcome is folded into JSON, null where there is
 * nothing to tell, or a plain error text.
 */
#include "tr/accounts/account_commands.hpp"

#include <array>

namespace tr::accounts {
namespace {

using base::Json;

// Keeps a view of the command name and a reference to the argument list, so both must outlive it;
// run_account_command uses it only within its own call.
class Args {
 public:
  Args(std::string_view command, const std::vector<Json>& args) : command_(command), args_(args) {}
  const Json& at(std::size_t i) const {
    // Reading past the end yields this shared null, so an argument left out and an explicit null
    // are treated alike.
    static const Json kNull;
    return i < args_.size() ? args_[i] : kNull;
  }
  base::Result<std::string, std::string> text(std::size_t i, std::string_view key) const {
    if (!at(i).is_string()) return base::Err{invalid(key, "expected a string")};
    return at(i).get<std::string>();
  }
  // A value of another type counts as absent here, not as an error: a number in the bearer's place
  // gives nullopt.
  std::optional<std::string> optional_text(std::size_t i) const {
    if (!at(i).is_string()) return std::nullopt;
    return at(i).get<std::string>();
  }
  base::Result<std::uint64_t, std::string> number(std::size_t i, std::string_view key, std::uint64_t max) const {
    const Json& v = at(i);
    // The sign is tested before the unsigned read below, because -1 read as unsigned would become
    // 18446744073709551615 and pass when max is UINT64_MAX. Floating-point values such as 80.0 are
    // refused too.
    const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    if (!whole || v.get<std::uint64_t>() > max) {
      return base::Err{invalid(key, "expected an integer from 0 to " + std::to_string(max))};
    }
    return v.get<std::uint64_t>();
  }
  base::Result<base::Bytes, std::string> bytes(std::size_t i, std::string_view key) const {
    const Json& v = at(i);
    if (!v.is_array()) return base::Err{invalid(key, "expected a list of bytes")};
    base::Bytes out;
    out.reserve(v.size());
    for (const Json& b : v) {
      const bool whole = b.is_number_unsigned() || (b.is_number_integer() && b.get<std::int64_t>() >= 0);
      // One bad element, such as 256 or -1, refuses the whole list, so no partial data is passed
      // on. An empty list is accepted.
      if (!whole || b.get<std::uint64_t>() > 255) return base::Err{invalid(key, "expected a byte")};
      out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return out;
  }
  std::string invalid(std::string_view key, std::string_view why) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(why);
  }

 private:
  std::string_view command_;
  const std::vector<Json>& args_;
};

template <class T>
base::Result<Json, std::string> json_or_text(base::Result<T, AccountsError> r) {
  if (!r) return base::Err{r.error().message()};
  if constexpr (std::is_same_v<T, void>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*r));
  }
}

base::Result<Json, std::string> null_or_text(base::Result<void, std::string> r) {
  if (!r) return base::Err{r.error()};
  return Json(nullptr);
}

// clang-format off
#define TRY_ARG(var, expr)        \
  auto var = (expr);              \
  if (!var) return base::Err{var.error()}
// clang-format on

}  // namespace

bool is_account_command(std::string_view name) {
  // Claims whole prefixes, so an unknown name such as "fleet_x" also passes and is turned down at
  // the end of run_account_command. Of the support names only this one is claimed.
  return name.starts_with("accounts_") || name.starts_with("fleet_") || name == "support_http";
}

base::Result<Json, std::string> run_account_command(AccountsEnv& env, std::string_view name,
                                                    const std::vector<Json>& args) {
  const Args a(name, args);
  if (name == "accounts_lock_book") {
    accounts_lock_book(*env.book);
    return Json(nullptr);
  }
  if (name == "accounts_unlock_book") {
    TRY_ARG(password, a.text(0, "password"));
    TRY_ARG(salt, a.text(1, "kdfSalt"));
    return json_or_text(accounts_unlock_book(*env.book, *password, *salt));
  }
  if (name == "accounts_seal" || name == "accounts_open") {
    TRY_ARG(aad, a.text(0, "aad"));
    TRY_ARG(text, a.text(1, name == "accounts_seal" ? "plain" : "sealed"));
    return json_or_text(name == "accounts_seal" ? accounts_seal(*env.book, *aad, *text)
                                                : accounts_open(*env.book, *aad, *text));
  }
  if (name == "accounts_post_signed" || name == "accounts_bind_this_device" || name == "accounts_http" ||
      name == "accounts_this_device") {
    // Built before the arguments are read, so a configuration error is reported ahead of an
    // argument error.
    auto config = env.call_config();
    if (!config) return base::Err{config.error().message()};
    if (name == "accounts_this_device") return json_or_text(accounts_this_device(*config, env.account->token()));
    // The page signs in without ever holding the bearer: an empty one is the kept one.
    auto held = [&](std::string bearer) -> base::Result<std::string, std::string> {
      // A bearer given by the page wins over the kept one. With both empty the command ends in 401
      // here, before the signed calls would register this device with the service.
      if (bearer.empty()) bearer = env.account->token();
      if (bearer.empty()) return base::Err{AccountsError{401, "not signed in"}.message()};
      return bearer;
    };
    if (name == "accounts_post_signed") {
      TRY_ARG(bearer, a.text(0, "bearer"));
      TRY_ARG(path, a.text(1, "path"));
      TRY_ARG(token, held(*bearer));
      return json_or_text(accounts_post_signed(*config, *token, *path, a.at(2)));
    }
    if (name == "accounts_bind_this_device") {
      TRY_ARG(bearer, a.text(0, "bearer"));
      TRY_ARG(version, a.text(1, "version"));
      TRY_ARG(token, held(*bearer));
      return json_or_text(accounts_bind_this_device(*config, *token, *version));
    }
    TRY_ARG(method, a.text(0, "method"));
    TRY_ARG(path, a.text(1, "path"));
    // A missing or null body becomes nullopt, for which bearer_http sends {} on a POST.
    const std::optional<Json> body = a.at(2).is_null() ? std::nullopt : std::optional<Json>(a.at(2));
    // Does not go through held: accounts_http_keeping falls back to the kept token itself and, if
    // that is empty too, sends the request without a bearer, so calls made before signing in still
    // work.
    return json_or_text(accounts_http_keeping(*config, *env.account, *method, *path, body, a.optional_text(3)));
  }
  // Guards everything below, which dereferences env.tokens or belongs to the fleet commands; an
  // unknown name gets this text as well while there is no store.
  if (!env.tokens) return base::Err{std::string("The fleet token store is not available.")};
  if (name == "fleet_http" || name == "support_http") {
    TRY_ARG(method, a.text(0, "method"));
    TRY_ARG(path, a.text(1, "path"));
    const std::optional<Json> body = a.at(2).is_null() ? std::nullopt : std::optional<Json>(a.at(2));
    auto config = env.call_config();
    if (!config) return base::Err{config.error().message()};
    if (name == "fleet_http") return json_or_text(fleet_http(*config, *env.tokens, *method, *path, body));
    return json_or_text(support_http(*config, *env.tokens, *env.support, *method, *path, body));
  }
  // Uses the shell configuration's base and never asks for call_config, so it answers even when
  // that would fail.
  if (name == "fleet_connection") return fleet_connection(*env.tokens, env.shell_config.base);
  if (name == "fleet_set_token") {
    TRY_ARG(token, a.text(0, "token"));
    return null_or_text(fleet_set_token(*env.tokens, *token));
  }
  if (name == "fleet_sign_out") return null_or_text(fleet_sign_out(*env.tokens));
  if (name == "fleet_shell_open") {
    TRY_ARG(device, a.number(0, "deviceId", UINT64_MAX));
    // The limit of 65535 keeps the casts to 16 bits exact: 65616 columns would otherwise wrap to
    // 80.
    TRY_ARG(cols, a.number(1, "cols", 65535));
    TRY_ARG(rows, a.number(2, "rows", 65535));
    auto pipe = fleet_shell_open(*env.shells, env.shell_config, *device, static_cast<std::uint16_t>(*cols),
                                 static_cast<std::uint16_t>(*rows));
    if (!pipe) return base::Err{pipe.error()};
    return Json(*pipe);
  }
  if (name == "fleet_shell_write") {
    TRY_ARG(id, a.text(0, "id"));
    TRY_ARG(data, a.bytes(1, "data"));
    return null_or_text(fleet_shell_write(*env.shells, env.shell_config, *id, *data));
  }
  if (name == "fleet_shell_resize") {
    TRY_ARG(id, a.text(0, "id"));
    TRY_ARG(cols, a.number(1, "cols", 65535));
    TRY_ARG(rows, a.number(2, "rows", 65535));
    return null_or_text(fleet_shell_resize(*env.shells, env.shell_config, *id, static_cast<std::uint16_t>(*cols),
                                           static_cast<std::uint16_t>(*rows)));
  }
  if (name == "fleet_shell_close") {
    TRY_ARG(id, a.text(0, "id"));
    // Nothing about the id is reported back; the answer is null once the argument is a string.
    fleet_shell_close(*env.shells, env.shell_config, *id);
    return Json(nullptr);
  }
  return base::Err{"Command " + std::string(name) + " not found"};
}

}  // namespace tr::accounts
