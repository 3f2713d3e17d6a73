/*
 * Stands in for the desktop in window tests: monitor queries, creations, click-through changes and
 * closes are appended to `calls` in the order they arrive, and windows made so far sit in
 * `windows`. A test steers it through the public fields before acting, for example with an error
 * text that makes one kind of request fail. Lookups by label add nothing to `calls`, so a test can
 * compare that list exactly.
 */
#pragma once
// A desktop shell that keeps its windows in a list and records every request.

#include <algorithm>
#include <string>
#include <vector>

#include "tr/collab_host/surfaces.hpp"

namespace tr::collab_host::test {

class FakeWindowShell final : public CollabWindowShell {
 public:
  base::Result<std::optional<CollabMonitor>, std::string> primary_monitor() override {
    calls.push_back("monitor");
    if (!monitor_error.empty()) return base::Err{monitor_error};
    return monitor;
  }
  base::Result<bool, std::string> window_exists(const std::string& label) override {
    return std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return w.label == label; });
  }
  base::Result<void, std::string> create_window(const CollabWindowSpec& spec) override {
    calls.push_back("create " + spec.label);
    // The request is already recorded here, but a failed creation adds no window.
    if (!create_error.empty()) return base::Err{create_error};
    windows.push_back(spec);
    return base::ok_result;
  }
  base::Result<void, std::string> set_ignore_cursor_events(const std::string& label, bool ignore) override {
    calls.push_back("ignore " + label + (ignore ? " on" : " off"));
    if (!ignore_error.empty()) return base::Err{ignore_error};
    return base::ok_result;
  }
  base::Result<void, std::string> close_window(const std::string& label) override {
    calls.push_back("close " + label);
    // An unknown label removes nothing and still succeeds; the request is recorded either way.
    std::erase_if(windows, [&](const auto& w) { return w.label == label; });
    return base::ok_result;
  }
  std::vector<std::string> window_labels() override {
    std::vector<std::string> out = extra_labels;
    for (const auto& w : windows) out.push_back(w.label);
    return out;
  }

  std::optional<CollabMonitor> monitor = CollabMonitor{0, 0, 1920, 1080, 1};
  std::string monitor_error, create_error, ignore_error;
  std::vector<CollabWindowSpec> windows;
  std::vector<std::string> extra_labels;  // the shell's other windows, listed first
  std::vector<std::string> calls;
};

}  // namespace tr::collab_host::test
