#pragma once
// The one process-wide record the display commands share, behind one lock.
// No display command holds another lock while holding it; the commands that
// enumerate displays do so before taking it, except the virtual display
// commands, which hold it for their whole run.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tr/display/stream_fit.hpp"
#include "tr/display/virtual_display.hpp"

namespace tr::display {

struct DisplayState {
  std::mutex lock;
  std::vector<VirtualDisplayHandle> virtual_displays;  // never more than two
  // The session each virtual display was made for, by display id: it goes
  // when that session ends.
  std::map<std::string, std::string, std::less<>> made_for;
  std::map<std::string, SessionDisplayPrefs> sessions;  // never removed
};

// Created once, on first use, and kept for the life of the process.
std::shared_ptr<DisplayState> display_state();

// A session has ended: the virtual displays made for it are removed.
void end_display_session(DisplayState& state, std::string_view session_id);

}  // namespace tr::display
