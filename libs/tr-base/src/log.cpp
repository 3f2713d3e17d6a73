/*
 * Writes diagnostic lines to stderr, joining prefix, text and newline first so that they normally
 * go out in one write.
 */
#include "tr/base/log.hpp"

#include <string>
#include <unistd.h>

namespace tr::base {

void diag_with_prefix(std::string_view prefix, std::string_view line) {
  std::string out;
  out.reserve(prefix.size() + line.size() + 1);
  out.append(prefix).append(line).push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // A write may take only part of the bytes; the loop sends the rest.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere to report a failing stderr
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void diag(std::string_view line) { diag_with_prefix("tovak-remote: ", line); }

}  // namespace tr::base
