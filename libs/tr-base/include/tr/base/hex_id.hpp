#pragma once
// Random ids and codes written as lower-case hex (offer, paste, grant and
// prompt ids, access codes, temporary names), and the check of that form.

#include <cstddef>
#include <string>
#include <string_view>

namespace tr::base {

// 2n lower-case hex digits of n bytes from the OS random source, asked for
// at most 256 bytes at a time.
std::string random_hex(std::size_t n);
// Exactly `len` characters, each 0-9 or a-f.
bool is_lower_hex(std::string_view s, std::size_t len);

}  // namespace tr::base
