#pragma once
// Base64 with the standard alphabet and "=" padding (RFC 4648).
//
// Decoding is strict about the shape of the text: the length is a multiple of
// 4, padding only ends the last group (at most two "="), and nothing outside
// the alphabet is allowed (no whitespace, no URL-safe "-" or "_"). What the
// last character carries beyond the data (the spare bits) is ignored unless
// the caller asks for the canonical form, where they must be zero so that
// every byte string has exactly one accepted text.

#include <optional>
#include <string>
#include <string_view>

#include "tr/base/bytes.hpp"

namespace tr::base {

enum class SpareBits { ignored, must_be_zero };

std::string base64_encode(ByteView bytes);
// nullopt when the text breaks one of the rules above.
std::optional<Bytes> base64_decode(std::string_view text, SpareBits spare = SpareBits::ignored);

}  // namespace tr::base
