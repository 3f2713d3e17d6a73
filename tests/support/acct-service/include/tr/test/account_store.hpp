#pragma once
// The accounts of the account stand-in, with real state: sign-up and sign-in
// by password, by a one-time code "mailed" to the account (read back with
// mailbox()), or by a QR code another signed-in program approves; TOTP second
// factors (RFC 6238: HMAC-SHA1, 30 s steps, 6 digits, one step of drift) with
// recovery codes (a sign-in code is good once: "code already used" after);
// bound devices, groups, the sealed address book, shares
// between accounts, sign-in sessions, history and audit.
//
// Paths follow "/v1/acct/"; every reply is JSON. A sign-in answers {token,
// email}; with a second factor on, it answers {secondFactor: "totp", token}
// where the token only reaches "second-factor" {code}, which answers the real
// one. "qr/start" -> {id, code, expiresIn}; "qr/poll" {id} -> {status} and,
// once approved, {status: "approved", token, email}; "qr/approve" {code}.
// "totp/begin" -> {secret (base32), uri}; "totp/confirm" {code} ->
// {recoveryCodes}; "totp/disable" {code}; "recovery/regenerate" {code}.
// GET "devices", "groups", "book", "shares" ({outgoing, incoming}),
// "sessions", "history", "audit", "me", "capabilities"; POST "groups" {name},
// "book" {id, sealed, kdfSalt}, "book/delete" {id}, "shares" {to, entry},
// "shares/delete" {id}, "sessions/revoke" {id}, "logout".
// Five wrong passwords in a row for one account answer 429 until a right one.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/test/support_desk.hpp"

namespace tr::test {

// The TOTP code of `secret` at Unix time `unix_s`.
std::string totp_code(const std::string& secret, std::int64_t unix_s);
std::string base32_encode(const std::string& bytes);

class AccountStore {
 public:
  // The paths handle() answers.
  static bool serves(const std::string& path);
  // `path` follows "/v1/acct/", without the query.
  DeskReply handle(const std::string& method, const std::string& path, const std::string& bearer,
                   const std::string& body);
  // The signed bind of `device` to the account of `bearer`; nullopt when the
  // bearer is no account's (the caller answers as before).
  std::optional<DeskReply> bind(const std::string& bearer, std::uint64_t device, const std::string& body);
  // The last one-time code sent to `email`, empty when none.
  std::string mailbox(const std::string& email);

 private:
  struct Account {
    std::string email;
    std::string salt;
    std::string password_hash;
    std::string totp_secret;  // raw bytes; empty when off
    std::string pending_secret;
    std::int64_t last_step = 0;  // a sign-in code is good once
    std::vector<std::string> recovery;
    int failures = 0;
    base::Json devices = base::Json::array();
    base::Json groups = base::Json::array();
    std::string book_salt;
    std::vector<std::pair<std::string, std::string>> book;
    base::Json history = base::Json::array();
    base::Json audit = base::Json::array();
  };
  struct Session {
    std::string id;
    std::string email;
    bool pending = false;  // waits for its second factor
    std::string how;
    std::int64_t created_ms = 0;
  };
  struct QrLogin {
    std::string id;
    std::string code;
    std::string approved_by;
    std::int64_t expires_ms = 0;
  };
  struct Share {
    std::string id;
    std::string from;
    std::string to;
    base::Json entry;
  };

  DeskReply signed_in(Account& a, const std::string& how, bool second_factor_passed = false);
  DeskReply account_call(Account& a, const Session& s, const std::string& token, const std::string& method,
                         const std::string& path, const base::Json& body);
  enum class CodeCheck { Good, Wrong, Used };
  CodeCheck check_code(Account& a, const std::string& code, bool sign_in);
  std::vector<std::string> new_recovery_codes(Account& a);
  void note(Account& a, const char* log, const std::string& text);

  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Session> tokens_;
  std::map<std::string, std::string> mail_;
  std::map<std::string, QrLogin> qr_;
  std::vector<Share> shares_;
  std::map<std::uint64_t, std::string> device_owner_;
  int next_ = 1;
};

}  // namespace tr::test
