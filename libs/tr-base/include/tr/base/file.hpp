#pragma once
// Files written so that a crash or a full disk never leaves a half-written one:
// the bytes go to a temporary sibling "<name>.tmp", created afresh with the
// requested mode, are flushed to disk, and then replace the file by rename;
// the folder is flushed too so the rename itself survives a crash.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "tr/base/result.hpp"

namespace tr::base {

struct FileError {
  std::string text;
  int err = 0;  // errno, 0 when not from a system call
  const std::string& message() const { return text; }
};

// Fixed: the temporary is "<name>.tmp" (a stale one from a crash is replaced).
// Unique: "<name>.tmp.<16 random hex digits>", for files that several writers
// (threads or processes) may replace at the same time.
enum class TempName { Fixed, Unique };

Result<void, FileError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                                          TempName temp = TempName::Fixed);

// Takes group and other permissions away from a regular file that has any
// (a secret file left readable by others). True when the mode was changed;
// false when it was already owner-only or the path is not a regular file.
Result<bool, FileError> restrict_to_owner(const std::filesystem::path& path);

// Creates the folder and every missing ancestor with mode 0700 (before the
// file-creation mask), for folders that hold keys and logs. Folders that
// already exist keep their mode.
Result<void, FileError> create_private_directories(const std::filesystem::path& path);

// Reads a whole file. A missing file fails with err == ENOENT.
Result<std::string, FileError> read_file(const std::filesystem::path& path);

}  // namespace tr::base
