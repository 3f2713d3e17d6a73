#pragma once
// Text from outside (host names, peers' reasons) is turned into valid UTF-8
// before it is shown or stored.

#include <string>
#include <string_view>

namespace tr::base {

// Copies `bytes`, replacing each invalid UTF-8 sequence (its longest valid
// beginning, or one byte) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tr::base
