#pragma once
// Diagnostic lines on standard error, each written whole with one write(2) so
// that lines of different threads never interleave.

#include <string_view>

namespace tr::base {

// "tovak-remote: " + line + "\n".
void diag(std::string_view line);
// The same with another prefix (the host-policy code uses "tr-host-service: ").
void diag_with_prefix(std::string_view prefix, std::string_view line);

}  // namespace tr::base
