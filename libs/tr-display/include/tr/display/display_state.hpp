#pragma once
// The one process-wide record the display commands share, behind one lock.
// No display command holds another lock while holding it; the commands that
// enumerate displays do so before taking it, except the virtual display
// commands, which hold it for their whole run.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tr/display/stream_fit.hpp"
#include "tr/display/virtual_display.hpp"

namespace tr::display {

struct DisplayState {
  std::mutex lock;
  std::vector<VirtualDisplayHandle> virtual_displays;   // never more than two
  std::map<std::string, SessionDisplayPrefs> sessions;  // never removed
};

// Created once, on first use, and kept for the life of the process.
std::shared_ptr<DisplayState> display_state();

}  // namespace tr::display
