#pragma once
// Where the program keeps its files: "tovak-remote" under the XDG base
// folders, each created owner-only (0700) when missing.
//   data     $XDG_DATA_HOME/tovak-remote   (~/.local/share/tovak-remote)
//   config   $XDG_CONFIG_HOME/tovak-remote (~/.config/tovak-remote)
//   runtime  $XDG_RUNTIME_DIR/tovak-remote (local sockets)
// A variable that is unset, empty or not an absolute path counts as unset.

#include <filesystem>
#include <string>

#include "tr/base/result.hpp"

namespace tr::app {

enum class FolderKind { Data, Config, Runtime };

// The folder's path without creating it.
base::Result<std::filesystem::path, std::string> app_folder_path(FolderKind kind);
// The folder, created with its missing parents (each new one 0700) and
// restricted to 0700 itself.
base::Result<std::filesystem::path, std::string> app_folder(FolderKind kind);
// Creates `path` and its missing parents with mode 0700 and makes `path`
// itself 0700.
base::Result<void, std::string> make_private_folder(const std::filesystem::path& path);

}  // namespace tr::app
