#pragma once
// This computer's file-sharing settings: the shared folders, the rights a
// peer gets, the symbolic-link policy and the transfer defaults. In memory one
// FilesSettings; on disk "files.json" in the data folder, pretty-printed with
// the keys in a fixed order. Nothing is shared until the user adds a folder.
//
// These functions take no lock: the file commands call them under their
// state's lock, start-up before that state exists.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/files/file_io_error.hpp"
#include "tr/files/file_server.hpp"
#include "tr/files/messages.hpp"

namespace tr::files {

inline constexpr std::string_view kFilesSettingsFile = "files.json";

struct FilesSettings {
  std::vector<Root> roots;
  Perms perms{true, true, true};
  SymlinkPolicy symlinks = SymlinkPolicy::Deny;
  std::uint64_t max_active = 2;
  std::uint64_t default_lanes = 4;
  std::uint32_t default_chunk_mb = 4;
  bool confirm_delete = true;
};

struct SettingsError {
  std::string text;
  const std::string& message() const { return text; }
};

std::string_view wire_name(SymlinkPolicy v);

// No shared folder; every right on (they apply to the folders the user adds).
FilesSettings default_files_settings();

// Clamps maxActive to 1..8, defaultLanes to 1..16, defaultChunkMb to 1..64 and
// drops every folder that is no longer an existing directory.
FilesSettings normalize_files_settings(FilesSettings settings);

// The folder's canonical path; "root is not a directory" when it is not one.
tr::base::Result<Root, FileIoError> open_root(std::string id, std::string label, const std::filesystem::path& dir,
                                              bool writable);

// Reading: missing keys take the defaults, unknown keys are ignored; a key
// given twice ("duplicate field `{}`"), a missing required field of a folder
// or of "perms", a wrong type or an out-of-range number fails the whole read.
tr::base::Result<FilesSettings, SettingsError> read_files_settings(std::string_view json_text);
tr::base::Result<FilesSettings, SettingsError> files_settings_from_json(const tr::base::Json& value);

// The settings object, keys in file order (compact for the user interface).
tr::base::Json write_files_settings(const FilesSettings& settings);
// The file's text: two spaces of indentation per level.
std::string files_settings_text(const FilesSettings& settings);

// Start-up: the file, or the defaults when it is missing, unreadable or
// invalid (nothing reported); normalised either way.
FilesSettings load_files_settings(const std::filesystem::path& file);

// Writes "files.json.tmp", flushes it, renames it over the file and flushes
// the folder. On failure the file is unchanged. A folder path that is not
// valid UTF-8 fails with "path contains invalid UTF-8 characters".
tr::base::Result<void, FileIoError> save_files_settings(const std::filesystem::path& file,
                                                        const FilesSettings& settings);

// A shared folder as the user interface and peers see it; writable only
// when the settings grant "write" too.
RootInfo root_info(const Root& root, const Perms& perms);
std::vector<RootInfo> local_root_infos(const FilesSettings& settings);

}  // namespace tr::files
