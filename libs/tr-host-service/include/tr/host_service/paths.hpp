#pragma once
// Where this subsystem keeps its files: the XDG configuration, data and state
// folders of the application ("tovak-remote" inside each, as for the whole program).

#include <filesystem>
#include <string_view>

namespace tr::host_service {

inline constexpr std::string_view kAppIdentifier = "com.fernloft.tovak-remote";
// The folder inside each XDG base folder, the same one the application uses.
inline constexpr std::string_view kAppFolder = "tovak-remote";

// $XDG_CONFIG_HOME (or ~/.config) / "tovak-remote".
std::filesystem::path app_config_dir();
// $XDG_DATA_HOME (or ~/.local/share) / "tovak-remote".
std::filesystem::path app_data_dir();
// $XDG_STATE_HOME (or ~/.local/state) / "tovak-remote": the same for every
// session of the user on this home (unlike the runtime folder), and not
// moved with the configuration or data folder.
std::filesystem::path app_state_dir();

}  // namespace tr::host_service
