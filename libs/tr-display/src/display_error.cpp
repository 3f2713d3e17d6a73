/*
 * Turns an error's kind and detail into the text that command replies show; NoDisplays is the one
 * kind whose text leaves the detail out.
 */
#include "tr/display/display_error.hpp"

namespace tr::display {

std::string DisplayError::message() const {
  switch (kind_) {
    case Kind::NoDisplays: return "no displays are attached";
    case Kind::NotAttached: return "display " + detail_ + " is not attached";
    case Kind::PlatformUnsupported: return "not supported on this platform: " + detail_;
    case Kind::Permission: return "permission needed: " + detail_;
    case Kind::Other: return detail_;
  }
  return detail_;
}

}  // namespace tr::display
