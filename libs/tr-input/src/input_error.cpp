/*
 * Builds the readable text of an injection error, with the stored detail appended for the two
 * kinds that have one.
 */
#include "tr/input/input_error.hpp"

#include <cstdio>

namespace tr::input {

std::string InputError::message() const {
  switch (kind) {
    case Kind::InvalidLayout: return "invalid display layout";
    case Kind::PermissionDenied:
      return "input injection needs an X display that opens and offers the XTEST extension: " + text;
    case Kind::Backend: return "input backend error: " + text;
    case Kind::Unsupported: return "input injection is unsupported on this platform";
  }
  return "input backend error: " + text;
}

std::string unsupported_usage_text(std::uint16_t usage) {
  char hex[8];
  // Pads to two digits, so 0x7 becomes "07"; the largest usage, "ffff", fits the buffer with its
  // terminator.
  std::snprintf(hex, sizeof hex, "%02x", usage);
  return std::string("unsupported HID usage 0x") + hex;
}

}  // namespace tr::input
