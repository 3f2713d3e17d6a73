/*
 * Turns window geometry into JSON text and back, and loads or saves that text as a file. Loading
 * goes through read_file and decode_window_states, and a failure in either gives an empty map
 * plus, except for a missing file, a diagnostic line. Decoding is all or nothing: one bad field in
 * one window rejects the whole text. Saving encodes the map and replaces the file through an
 * atomic write. Clamping is a separate step for the caller, since decoding accepts sizes down to
 * 1.
 */
#include "window_state.hpp"

#include <algorithm>
#include <limits>

#include "tr/base/file.hpp"
#include "tr/base/json.hpp"
#include "tr/base/log.hpp"

namespace tr::app {
namespace {

// Far beyond any screen; keeps a damaged file from asking for huge windows.
constexpr std::int64_t kMaxCoordinate = 100'000;

// Both bounds are inclusive and are tested on the 64-bit value, before the cast to int could cut
// it: 4'294'967'297 would otherwise become 1 and pass for a width.
base::Result<int, std::string> read_int(const base::Json& o, std::string_view key, std::int64_t lo) {
  auto v = base::read_i64(o, key);
  if (!v) return base::Err{v.error().text};
  if (*v < lo || *v > kMaxCoordinate) return base::Err{"field `" + std::string(key) + "` is out of range"};
  return static_cast<int>(*v);
}

}  // namespace

base::Result<WindowStates, std::string> decode_window_states(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return base::Err{parsed.error().text};
  if (!parsed->is_object()) return base::Err{std::string("the window state must be a JSON object")};
  WindowStates out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const base::Json& o = it.value();
    if (!o.is_object()) return base::Err{"window `" + it.key() + "` must be an object"};
    WindowState s;
    auto w = read_int(o, "width", 1);
    auto h = read_int(o, "height", 1);
    auto x = read_int(o, "x", -kMaxCoordinate);
    auto y = read_int(o, "y", -kMaxCoordinate);
    if (!w) return base::Err{w.error()};
    if (!h) return base::Err{h.error()};
    if (!x) return base::Err{x.error()};
    if (!y) return base::Err{y.error()};
    s.width = *w;
    s.height = *h;
    s.x = *x;
    s.y = *y;
    // Each JSON name is paired with the address of the member it fills, so the four flags share
    // one read and one error path.
    for (auto [key, field] : {std::pair{"maximized", &s.maximized}, std::pair{"visible", &s.visible},
                              std::pair{"decorated", &s.decorated}, std::pair{"fullscreen", &s.fullscreen}}) {
      auto b = base::read_bool(o, key);
      if (!b) return base::Err{b.error().text};
      *field = *b;
    }
    out.emplace(it.key(), s);
  }
  return out;
}

std::string encode_window_states(const WindowStates& states) {
  base::Json root = base::Json::object();
  for (const auto& [label, s] : states) {
    base::Json o = base::Json::object();
    o["width"] = s.width;
    o["height"] = s.height;
    o["x"] = s.x;
    o["y"] = s.y;
    o["maximized"] = s.maximized;
    o["visible"] = s.visible;
    o["decorated"] = s.decorated;
    o["fullscreen"] = s.fullscreen;
    root[label] = std::move(o);
  }
  return root.dump(2);
}

WindowStates load_window_states(const std::filesystem::path& file) {
  auto text = base::read_file(file);
  if (!text) {
    if (text.error().err != ENOENT) base::diag("window state not restored: " + text.error().text);
    return {};
  }
  auto states = decode_window_states(*text);
  if (!states) {
    base::diag("window state not restored: " + file.string() + ": " + states.error());
    return {};
  }
  return std::move(*states);
}

base::Result<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  // Mode 0600 lets the owner alone read and write the file.
  auto saved = base::write_file_atomic(file, encode_window_states(states), 0600);
  if (!saved) return base::Err{saved.error().text};
  return base::ok_result;
}

// Sizes are raised and never lowered: 300 x 200 with a minimum of 400 x 150 becomes 400 x 200.
// Position and flags pass through unchanged.
WindowState clamp_window_state(WindowState s, int min_width, int min_height) {
  s.width = std::max(s.width, min_width);
  s.height = std::max(s.height, min_height);
  return s;
}

}  // namespace tr::app
