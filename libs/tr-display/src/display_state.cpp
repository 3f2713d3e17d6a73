#include "tr/display/display_state.hpp"

namespace tr::display {

std::shared_ptr<DisplayState> display_state() {
  // A function-local static is made once even when several threads race.
  static const std::shared_ptr<DisplayState> state = std::make_shared<DisplayState>();
  return state;
}

void end_display_session(DisplayState& state, std::string_view session_id) {
  std::lock_guard lock(state.lock);
  for (auto it = state.made_for.begin(); it != state.made_for.end();) {
    if (it->second != session_id) {
      ++it;
      continue;
    }
    remove_virtual_display(state.virtual_displays, it->first);
    it = state.made_for.erase(it);
  }
}

}  // namespace tr::display
