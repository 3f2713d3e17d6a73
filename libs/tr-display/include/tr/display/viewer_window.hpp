#pragma once
// One window per session and display on the viewer: labelled
// "viewer-{session}-{display}", showing the front end's viewer screen for
// that pair. Window work goes through the desktop shell (ViewerWindowShell);
// a second request for the same pair only brings the open window forward.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/result.hpp"

namespace tr::display {

inline constexpr const char* kInvalidWindowIdText = "Invalid session or display id.";
inline constexpr double kViewerWindowWidth = 1280, kViewerWindowHeight = 800;
inline constexpr double kViewerWindowMinWidth = 480, kViewerWindowMinHeight = 320;
// Offset from the monitor's top-left corner, in logical pixels.
inline constexpr double kViewerWindowMonitorInset = 40;

struct ShellMonitor {
  std::int32_t x = 0, y = 0;  // physical top-left
  double scale_factor = 1;    // greater than 0
};

struct ViewerWindowSpec {
  std::string label;
  std::string url;  // application-relative page address
  std::string title;
  double width = kViewerWindowWidth, height = kViewerWindowHeight;
  double min_width = kViewerWindowMinWidth, min_height = kViewerWindowMinHeight;
  std::optional<std::pair<double, double>> position;  // logical; none: the system places it
  bool operator==(const ViewerWindowSpec&) const = default;
};

// What the command needs of the desktop shell. Failures carry the shell's
// error text, which becomes the reply.
class ViewerWindowShell {
 public:
  virtual ~ViewerWindowShell() = default;
  virtual base::Result<bool, std::string> window_exists(const std::string& label) = 0;
  virtual base::Result<void, std::string> focus_window(const std::string& label) = 0;
  virtual base::Result<std::vector<ShellMonitor>, std::string> monitors() = 0;
  virtual base::Result<void, std::string> build_window(const ViewerWindowSpec& spec) = 0;
};

// ASCII letters, digits, "-" and "_" only (an empty id passes).
bool valid_window_id(std::string_view id);
std::string viewer_window_label(std::string_view session_id, std::string_view display_id);
std::string viewer_window_url(std::string_view session_id, std::string_view display_id);

base::Result<void, std::string> open_display_window(ViewerWindowShell& shell, const std::string& session_id,
                                                    const std::string& display_id, const std::string& title,
                                                    std::optional<std::uint64_t> monitor);

}  // namespace tr::display
