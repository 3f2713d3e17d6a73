/*
 * Opens one viewer window for each pair of session and display. open_display_window checks both
 * ids, derives a label from them, and focuses the window with that label or else builds one;
 * errors from the shell are passed on to the caller.
 */
#include "tr/display/viewer_window.hpp"

#include <algorithm>

#include "tr/base/text.hpp"

namespace tr::display {

using base::Err;

bool valid_window_id(std::string_view id) { return std::all_of(id.begin(), id.end(), base::is_token_char); }

std::string viewer_window_label(std::string_view session_id, std::string_view display_id) {
  return "viewer-" + std::string(session_id) + "-" + std::string(display_id);
}

std::string viewer_window_url(std::string_view session_id, std::string_view display_id) {
  // The ids are checked to need no escaping.
  return "index.html?screen=viewer&session=" + std::string(session_id) + "&display=" + std::string(display_id);
}

base::Result<void, std::string> open_display_window(ViewerWindowShell& shell, const std::string& session_id,
                                                    const std::string& display_id, const std::string& title,
                                                    std::optional<std::uint64_t> monitor) {
  if (!valid_window_id(session_id) || !valid_window_id(display_id)) return Err{std::string(kInvalidWindowIdText)};
  const std::string label = viewer_window_label(session_id, display_id);
  auto exists = shell.window_exists(label);
  if (!exists) return Err{std::move(exists.error())};
  // A window already open is just brought forward; title and monitor are not applied to it.
  if (*exists) return shell.focus_window(label);

  ViewerWindowSpec spec;
  spec.label = label;
  spec.url = viewer_window_url(session_id, display_id);
  spec.title = title;
  if (monitor) {
    auto monitors = shell.monitors();
    if (!monitors) return Err{std::move(monitors.error())};
    // An index past the end of the list leaves position unset, and the window is still built.
    if (*monitor < monitors->size()) {
      const ShellMonitor& m = (*monitors)[*monitor];
      // The origin is divided by the scale factor before the inset is added: x of 3840 at factor 2
      // gives 1920.
      spec.position = std::make_pair(m.x / m.scale_factor + kViewerWindowMonitorInset,
                                     m.y / m.scale_factor + kViewerWindowMonitorInset);
    }
  }
  return shell.build_window(spec);
}

}  // namespace tr::display
