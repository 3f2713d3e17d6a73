#pragma once
// AccountsError: the error of the address-book and account commands. The text
// the page receives is the status in decimal, one blank and the message
// ("423 address book locked"); status 0 means no HTTP-like status applies
// (file system, network, rendezvous client, reply reading).

#include <cstdint>
#include <string>

namespace tr::accounts {

struct AccountsError {
  std::uint16_t status = 0;
  std::string message_text;

  static AccountsError bad_request(std::string text) { return {400, std::move(text)}; }
  static AccountsError no_status(std::string text) { return {0, std::move(text)}; }

  std::string message() const { return std::to_string(status) + " " + message_text; }
  std::string to_string() const { return message(); }
  bool operator==(const AccountsError&) const = default;
};

}  // namespace tr::accounts
