#pragma once
// The error of a byte stream: a kind that callers branch on and the text the
// user sees.

#include <string>
#include <utility>

namespace tr::stream {

enum class IoErrorKind { ConnectionReset, BrokenPipe, TimedOut, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;

  IoError() = default;
  IoError(IoErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

  const std::string& message() const { return text; }
  std::string to_string() const { return text; }
};

}  // namespace tr::stream
