#pragma once
// Text from outside (host names, peers' reasons) is turned into valid UTF-8
// before it is shown or stored.

#include <string>
#include <string_view>

namespace tr::base {

// Copies `bytes`, replacing each invalid UTF-8 sequence (its longest valid
// beginning, or one byte) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The characters of `bytes`, invalid sequences read as U+FFFD (as utf8_lossy).
std::u32string utf8_code_points(std::string_view bytes);
// Appends one character as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t c);
std::string utf8_from_code_points(std::u32string_view text);

}  // namespace tr::base
