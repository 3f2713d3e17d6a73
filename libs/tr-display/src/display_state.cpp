#include "tr/display/display_state.hpp"

namespace tr::display {

std::shared_ptr<DisplayState> display_state() {
  // A function-local static is made once even when several threads race.
  static const std::shared_ptr<DisplayState> state = std::make_shared<DisplayState>();
  return state;
}

}  // namespace tr::display
