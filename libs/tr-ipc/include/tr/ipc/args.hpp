#pragma once
// Reading a call's arguments. The payload is read once, strictly (a repeated
// key is refused where that argument is read); each argument is then taken by
// its key, in the order the command table lists them, and the first that fails
// answers the call with one of these texts:
//   "command {} missing required key {}"
//   "command {} expected a value for key {} but the IPC call used a bytes payload"
//   "invalid args `{}` for command `{}`: {}"   (key, command, the reader's message)

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/ipc/command_table.hpp"

namespace tr::ipc {

struct ArgError {
  std::string text;
  const std::string& message() const { return text; }
};

std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
// A registered state the command needs is missing (a wiring fault of start-up).
std::string state_missing_text(std::string_view field, std::string_view command);

// The reader's messages, for records read after the generic check.
std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
// "invalid type: <what the value is>, expected <expected>"
std::string invalid_type_message(const base::Json& value, std::string_view expected);
// "unknown variant `<text>`, expected one of `a`, `b`, `c`"
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> variants);

class Args {
 public:
  // `payload` is the call's argument text: normally a JSON object. Text that
  // is not JSON counts as a raw byte body; empty text as no payload.
  Args(std::string_view command, std::string_view payload);

  std::string_view command() const { return command_; }

  // The argument's value after checking it against its type; JSON null for an
  // optional argument that is absent or null.
  base::Result<base::Json, ArgError> read(const ArgSpec& spec) const;
  // Every argument of the command, in table order; stops at the first failure.
  base::Result<std::vector<base::Json>, ArgError> read_all(const CommandSpec& spec) const;

  // Every repeated key of the payload, in document order.
  const std::vector<base::JsonDuplicate>& duplicates() const { return duplicates_; }

 private:
  std::string command_;
  bool bytes_ = false;
  base::Json payload_;
  std::vector<base::JsonDuplicate> duplicates_;
};

// Checks `value` against the type; the error is the reader's message.
base::Result<void, std::string> check_arg_value(const ArgSpec& spec, const base::Json& value);

}  // namespace tr::ipc
