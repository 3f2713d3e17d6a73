#pragma once
// Files written so that a crash or a full disk never leaves a half-written one,
// and so that several writers (threads, or two processes of the program) never
// break one another: each write puts the bytes in a file of its own beside the
// target, created afresh with the requested mode (unnamed while it is written
// where the file system allows, so a crash mid-write leaves nothing), flushes
// them to disk, and then replaces the file by rename under a temporary name
// "<name>.tmp.<16 hex digits>" no other write uses; the folder is flushed too
// so the rename itself survives a crash. The last rename wins whole.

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

Result<void, FileError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                          mode_t mode = 0600);

// Makes the file, whole, only when there is none yet: true when this call
// made it, false when a file was there (left as it is). Of writers racing to
// make one file, exactly one makes it and the others find it.
Result<bool, FileError> create_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                           mode_t mode = 0600);

// The name a file kept beside others of its name takes: `name` itself for
// n = 0, else "stem (n).ext" (the extension after the last dot that does not
// begin the name), the form a copy kept beside another is given; a stem that
// ends in spaces keeps one before the number.
std::string numbered_name(std::string_view name, unsigned n);

// Makes a new file, whole, in `folder` under `name` or, when something holds
// that name, the first free numbered_name: never replaces anything, and
// writers racing for one name each get a name of their own. The path made.
Result<std::filesystem::path, FileError> create_file_next_free(const std::filesystem::path& folder,
                                                               std::string_view name, std::string_view bytes,
                                                               mode_t mode = 0600);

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
