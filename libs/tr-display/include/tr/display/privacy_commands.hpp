#pragma once
// The privacy screen's two commands, for the application's command binding:
// display_privacy_set (sessionId, on) and display_privacy_state (sessionId).
// The session id is required by the command table and not otherwise used.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/display/privacy_screen.hpp"

namespace tr::display {

inline constexpr std::array<std::string_view, 2> kPrivacyCommands = {"display_privacy_set", "display_privacy_state"};

// `args` in table order, already type-checked by the dispatcher. The
// PrivacyState JSON, or the error text.
base::Result<std::string, std::string> run_privacy_command(PrivacyScreens& screens, std::string_view name,
                                                           const std::vector<base::Json>& args);

}  // namespace tr::display
