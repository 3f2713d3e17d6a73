/*
 * Opens and closes the host's windows for a session, an overlay across the primary monitor and an
 * optional bubble, and prints a self-test line about them. Labels and page addresses are derived
 * from the session id each time, so closing finds the windows that opening made without any stored
 * record. Opening leaves existing windows alone and passes on the first error of the shell;
 * closing ignores errors. The self-test waits on its own thread, then reads the collaboration
 * state and the window list under the state's mutex.
 */
#include "tr/collab_host/surfaces.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "tr/base/text.hpp"

namespace tr::collab_host {
namespace {

using base::Err;

// These characters need no escaping in a query string, which lets collab_page insert the key as it
// is.
bool key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// A failing shell keeps its own error text, while a shell that answers without a monitor gives
// kNoMonitorText.
base::Result<CollabMonitor, std::string> monitor_of(CollabWindowShell& shell) {
  auto monitor = shell.primary_monitor();
  if (!monitor) return Err{std::move(monitor.error())};
  if (!*monitor) return Err{std::string(kNoMonitorText)};
  return **monitor;
}

// Writes a JSON-style array with a blank after each comma, so the items a and b"c become ["a",
// "b\"c"]. Bytes from 0x80 up are copied unchanged, which keeps UTF-8 names readable.
void append_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
        out += escaped;
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += ']';
}

}  // namespace

// Characters outside the set are dropped, not replaced: "a b" and "ab" both give "ab" and thus
// name the same windows. An id without a usable character gives an empty key, and the label is
// then the prefix alone.
std::string collab_window_key(std::string_view session_id) {
  std::string key;
  for (char c : session_id)
    if (key_char(c)) key += c;
  return key;
}

std::string overlay_label(std::string_view session_id) { return kOverlayPrefix + collab_window_key(session_id); }
std::string bubble_label(std::string_view session_id) { return kBubblePrefix + collab_window_key(session_id); }

std::string collab_page(std::string_view route, std::string_view key, std::string_view name) {
  return "src/features/collab/host/index.html?collab=" + std::string(route) + "&s=" + std::string(key) +
         "&n=" + base::percent_encode(name);
}

CollabWindowSpec overlay_spec(std::string_view session_id, const CollabMonitor& m, std::string_view name) {
  CollabWindowSpec spec;
  spec.label = overlay_label(session_id);
  spec.url = collab_page("overlay", collab_window_key(session_id), name);
  spec.title = kOverlayTitle;
  // Position and size are divided by the scale factor, which must not be zero: a monitor 3840 wide
  // at scale 2 gives a window 1920 wide.
  spec.x = m.x / m.scale_factor;
  spec.y = m.y / m.scale_factor;
  spec.width = m.width / m.scale_factor;
  spec.height = m.height / m.scale_factor;
  spec.shadow = false;
  // The overlay must not take the keyboard focus from the window in use when it appears.
  spec.focused = false;
  spec.all_workspaces = true;
  return spec;
}

CollabWindowSpec bubble_spec(std::string_view session_id, const CollabMonitor& m, std::string_view name) {
  CollabWindowSpec spec;
  spec.label = bubble_label(session_id);
  spec.url = collab_page("bubble", collab_window_key(session_id), name);
  spec.title = kBubbleTitle;
  // Relative to the monitor's size only: its position is not added.
  spec.x = m.width / m.scale_factor - kBubbleInsetX;
  // The insets run from the monitor's right and bottom edges to the bubble's top left corner, so
  // they must be larger than the bubble for all of it to show.
  spec.y = m.height / m.scale_factor - kBubbleInsetY;
  spec.width = kBubbleWidth;
  spec.height = kBubbleHeight;
  return spec;
}

// Calling it again adds just what is missing, for instance the bubble to an overlay already open.
// If the bubble fails, the overlay stays open.
base::Result<void, std::string> open_collab_host_surfaces(CollabWindowShell& shell, std::string_view session_id,
                                                          bool bubble, std::string_view name) {
  const std::string overlay = overlay_label(session_id);
  auto exists = shell.window_exists(overlay);
  if (!exists) return Err{std::move(exists.error())};
  if (!*exists) {
    auto monitor = monitor_of(shell);
    if (!monitor) return Err{std::move(monitor.error())};
    if (auto made = shell.create_window(overlay_spec(session_id, *monitor, name)); !made) return made;
    // The overlay covers the whole monitor, so without this it would catch the clicks meant for
    // the windows beneath it.
    if (auto through = shell.set_ignore_cursor_events(overlay, true); !through) return through;
  }
  // Without the flag no bubble is made, but one that is already open is not closed either.
  if (!bubble) return base::ok_result;
  const std::string chat = bubble_label(session_id);
  auto chat_exists = shell.window_exists(chat);
  if (!chat_exists) return Err{std::move(chat_exists.error())};
  if (*chat_exists) return base::ok_result;
  auto monitor = monitor_of(shell);
  if (!monitor) return Err{std::move(monitor.error())};
  return shell.create_window(bubble_spec(session_id, *monitor, name));
}

// A failure on the overlay does not keep the bubble from being closed, since each label is handled
// separately.
void close_collab_host_surfaces(CollabWindowShell& shell, std::string_view session_id) {
  for (const std::string& label : {overlay_label(session_id), bubble_label(session_id)}) {
    auto exists = shell.window_exists(label);
    if (exists && *exists) (void)shell.close_window(label);
  }
}

std::string selftest_line(const std::vector<std::string>& windows, std::size_t links,
                          const std::vector<std::string>& joined) {
  std::string line = "TR_COLLAB_SELFTEST windows=";
  append_list(line, windows);
  line += " links=" + std::to_string(links) + " joined=";
  append_list(line, joined);
  return line;
}

// The link count covers the links of all sessions, while the names come from the given session and
// include only participants now present. The callback runs with the state's mutex held, so it must
// not call anything that takes that mutex.
void collab_selftest_snapshot(const CollabEnv& env, CollabWindowShell& shell, std::string_view session_id,
                              const std::function<void(const std::string&)>& out) {
  std::lock_guard lock(env.state->mutex);
  const std::size_t links = env.state->registry.size();
  std::vector<std::string> joined;
  if (auto it = env.state->sessions.find(std::string(session_id)); it != env.state->sessions.end()) {
    for (const auto& p : it->second->doc.participants())
      if (p.present) joined.push_back(p.name);
  }
  std::vector<std::string> windows;
  for (auto& label : shell.window_labels())
    if (label.starts_with("collab-")) windows.push_back(std::move(label));
  out(selftest_line(windows, links, joined));
}

void start_collab_selftest(CollabEnv env, std::shared_ptr<CollabWindowShell> shell, std::string session_id) {
  // The thread is detached, so it owns its copies. They keep the state and the shell alive until
  // the line has been printed.
  std::thread([env = std::move(env), shell = std::move(shell), id = std::move(session_id)] {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    collab_selftest_snapshot(env, *shell, id, [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    });
  }).detach();
}

}  // namespace tr::collab_host
