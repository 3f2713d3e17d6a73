#pragma once
// Standard base64 (RFC 4648 alphabet with '+' and '/', '=' padding). Decoding
// takes only the canonical form: length a multiple of four, padding only at
// the end, no white space, and zero bits in what the last character carries
// beyond the data; so every byte string has exactly one accepted text.

#include <optional>
#include <string>
#include <string_view>

#include "tr/base/bytes.hpp"

namespace tr::base {

std::string to_base64(ByteView bytes);
std::optional<Bytes> from_base64(std::string_view text);

}  // namespace tr::base
