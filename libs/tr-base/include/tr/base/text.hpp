#pragma once
// Small text helpers shared by the display texts.

#include <string>
#include <string_view>

namespace tr::base {

// Replaces the first "{}" of `pattern` with `value` and returns the result;
// chain calls for several placeholders.
std::string fill(std::string_view pattern, std::string_view value);

std::string trim(std::string_view s);

}  // namespace tr::base
