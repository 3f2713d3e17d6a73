#pragma once
// Base64 with the standard alphabet and "=" padding (RFC 4648).
//
// Decoding is strict about the shape of the text: the length is a multiple of
// 4, padding only ends the last group (at most two "="), and nothing outside
// the alphabet is allowed (no whitespace, no URL-safe "-" or "_"). The bits
// left over in the last character of a padded group are ignored, so a text
// whose spare bits are not zero still decodes.

#include <optional>
#include <string>
#include <string_view>

#include "tr/base/bytes.hpp"

namespace tr::base {

std::string base64_encode(ByteView bytes);
// nullopt when the text breaks one of the rules above.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace tr::base
