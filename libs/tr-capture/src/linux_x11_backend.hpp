#pragma once
// Screen capture of an X display through xcb: MIT-SHM for the pixels,
// DAMAGE so that an unchanged screen yields no frame, XFIXES for the cursor.

#include <memory>
#include <optional>
#include <string>

#include "tr/capture/screen_source.hpp"

namespace tr::capture {

// True when the X display (`display`, or $DISPLAY) opens and has a screen.
bool x11_capture_permitted(const std::optional<std::string>& display = std::nullopt);

std::unique_ptr<ScreenBackend> make_x11_backend(std::optional<std::string> display = std::nullopt);

}  // namespace tr::capture
