#pragma once
// Window geometry kept across runs in ".window-state.json" in the config
// folder: per window label, its size, position, and whether it was
// maximised, visible, decorated and full screen. Saved when the program
// exits, applied when the window is created.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"

namespace tr::app {

struct WindowState {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// Strict reading: an object of labels, each with every field of its kind.
base::Result<WindowStates, std::string> decode_window_states(std::string_view text);
std::string encode_window_states(const WindowStates& states);

// A missing file gives no states; a damaged one is reported and ignored.
WindowStates load_window_states(const std::filesystem::path& file);
base::Result<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states);

// The state to apply: sizes below the window's minimum are raised to it.
WindowState clamp_window_state(WindowState s, int min_width, int min_height);

}  // namespace tr::app
