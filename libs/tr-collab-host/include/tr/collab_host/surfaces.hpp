#pragma once
// The host's collaboration windows: a full-screen annotation overlay on the
// primary monitor, through which the mouse reaches the desktop below, and an
// optional chat bubble near the monitor's lower right corner. Both show the
// front end's collaboration page. Window work goes through the desktop shell
// (CollabWindowShell); geometry is a pure function of the monitor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/collab_host/state.hpp"

namespace tr::collab_host {

inline constexpr const char* kOverlayPrefix = "collab-ov-";
inline constexpr const char* kBubblePrefix = "collab-bubble-";
inline constexpr const char* kOverlayTitle = "Tovak Remote annotations";
inline constexpr const char* kBubbleTitle = "Tovak Remote chat";
inline constexpr const char* kNoMonitorText = "no monitor";
inline constexpr double kBubbleWidth = 320, kBubbleHeight = 260;
inline constexpr double kBubbleInsetX = 340, kBubbleInsetY = 320;

struct CollabMonitor {
  std::int32_t x = 0, y = 0;            // physical
  std::uint32_t width = 0, height = 0;  // physical
  double scale_factor = 1;
};

struct CollabWindowSpec {
  std::string label;
  std::string url;  // page of the embedded front end
  std::string title;
  double x = 0, y = 0, width = 0, height = 0;  // logical
  bool transparent = true;
  bool decorations = false;
  bool always_on_top = true;
  bool resizable = false;
  bool shadow = true;
  bool focused = true;          // may take the keyboard: once clicked into, never when shown
  bool all_workspaces = false;  // sticky
  bool operator==(const CollabWindowSpec&) const = default;
};

// What the surfaces need of the desktop shell; errors carry its text.
class CollabWindowShell {
 public:
  virtual ~CollabWindowShell() = default;
  virtual base::Result<std::optional<CollabMonitor>, std::string> primary_monitor() = 0;
  virtual base::Result<bool, std::string> window_exists(const std::string& label) = 0;
  virtual base::Result<void, std::string> create_window(const CollabWindowSpec& spec) = 0;
  // Mouse input passes through the window (its input shape is empty).
  virtual base::Result<void, std::string> set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
  virtual base::Result<void, std::string> close_window(const std::string& label) = 0;
  // Every open window's label, in the shell's order.
  virtual std::vector<std::string> window_labels() = 0;
};

// ASCII letters, digits and '-' of the id, in order (may be empty).
std::string collab_window_key(std::string_view session_id);
std::string overlay_label(std::string_view session_id);
std::string bubble_label(std::string_view session_id);
// "src/features/collab/host/index.html?collab=<route>&s=<key>&n=<name>": the
// page speaks under `name` (percent-encoded), this computer's name as the
// other computer knows it, with no call of its own that could fail.
std::string collab_page(std::string_view route, std::string_view key, std::string_view name);

CollabWindowSpec overlay_spec(std::string_view session_id, const CollabMonitor& monitor, std::string_view name);
CollabWindowSpec bubble_spec(std::string_view session_id, const CollabMonitor& monitor, std::string_view name);

// `name`: what the windows' pages call the person at this computer.
base::Result<void, std::string> open_collab_host_surfaces(CollabWindowShell& shell, std::string_view session_id,
                                                          bool bubble, std::string_view name);
void close_collab_host_surfaces(CollabWindowShell& shell, std::string_view session_id);

// The self-test line: "TR_COLLAB_SELFTEST windows=[…] links=N joined=[…]".
std::string selftest_line(const std::vector<std::string>& windows, std::size_t links,
                          const std::vector<std::string>& joined);
// Takes the snapshot under the state's lock and writes the line through `out`.
void collab_selftest_snapshot(const CollabEnv& env, CollabWindowShell& shell, std::string_view session_id,
                              const std::function<void(const std::string&)>& out);
// Sleeps six seconds on an unnamed thread, then writes the line to standard error.
void start_collab_selftest(CollabEnv env, std::shared_ptr<CollabWindowShell> shell, std::string session_id);

}  // namespace tr::collab_host
