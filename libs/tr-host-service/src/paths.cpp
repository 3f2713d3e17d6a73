/*
 * Builds the per-user config, data and state folder paths by joining kAppFolder to an XDG base; it
 * creates nothing on disk.
 */
#include "tr/host_service/paths.hpp"

#include <cstdlib>

namespace tr::host_service {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg_base(const char* variable, const char* home_relative) {
  const char* v = std::getenv(variable);
  // An empty value fails this test as well, since its first character is the terminator.
  if (v != nullptr && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / home_relative;
}

}  // namespace

std::filesystem::path app_config_dir() { return xdg_base("XDG_CONFIG_HOME", ".config") / kAppFolder; }
std::filesystem::path app_data_dir() { return xdg_base("XDG_DATA_HOME", ".local/share") / kAppFolder; }
std::filesystem::path app_state_dir() { return xdg_base("XDG_STATE_HOME", ".local/state") / kAppFolder; }

}  // namespace tr::host_service
