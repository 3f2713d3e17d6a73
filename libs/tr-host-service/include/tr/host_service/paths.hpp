#pragma once
// Where this subsystem keeps its files: the XDG configuration and data folders
// of the application ("com.fernloft.tovak-remote" inside each).

#include <filesystem>
#include <string_view>

namespace tr::host_service {

inline constexpr std::string_view kAppIdentifier = "com.fernloft.tovak-remote";

// $XDG_CONFIG_HOME (or ~/.config) / "com.fernloft.tovak-remote".
std::filesystem::path app_config_dir();
// $XDG_DATA_HOME (or ~/.local/share) / "com.fernloft.tovak-remote".
std::filesystem::path app_data_dir();

}  // namespace tr::host_service
