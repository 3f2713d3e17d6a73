/*
 * Routes two named commands to PrivacyScreens and returns the resulting state as JSON text; a
 * failed switch, a bad argument or an unknown name comes back as an error string.
 */
#include "tr/display/privacy_commands.hpp"

namespace tr::display {

base::Result<std::string, std::string> run_privacy_command(PrivacyScreens& screens, std::string_view name,
                                                           const std::vector<base::Json>& args) {
  if (name == "display_privacy_state") return write_privacy_state(screens.state());
  if (name == "display_privacy_set") {
    // Only the second argument is read, and it must be a JSON boolean: 1 or "true" is refused.
    if (args.size() < 2 || !args[1].is_boolean()) return base::Err{std::string("missing field `on`")};
    auto state = screens.set(args[1].get<bool>());
    if (!state) return base::Err{std::move(state).error()};
    return write_privacy_state(*state);
  }
  return base::Err{"Command " + std::string(name) + " not found"};
}

}  // namespace tr::display
