/*
 * Works out the data, config and runtime folders from the environment and, on request, creates
 * them for the owner alone. app_folder() first gets the path from app_folder_path(), then hands it
 * to make_private_folder(); either step's error goes back to the caller. Data and config fall back
 * to a folder under home(), while runtime has no fallback and fails without its variable.
 */
#include "xdg_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app_config.hpp"

namespace tr::app {
namespace fs = std::filesystem;
namespace {

// The test of the first character also covers an empty value, whose first character is the
// terminating zero.
const char* absolute_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? v : nullptr;
}

base::Result<fs::path, std::string> home() {
  if (const char* h = absolute_env("HOME")) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    return fs::path(pw->pw_dir);
  return base::Err{std::string("no home folder: HOME is not set")};
}

}  // namespace

base::Result<fs::path, std::string> app_folder_path(FolderKind kind) {
  switch (kind) {
    case FolderKind::Data:
      if (const char* d = absolute_env("XDG_DATA_HOME")) return fs::path(d) / kFolderName;
      if (auto h = home())
        return *h / ".local" / "share" / kFolderName;
      else
        return base::Err{h.error()};
    case FolderKind::Config:
      if (const char* d = absolute_env("XDG_CONFIG_HOME")) return fs::path(d) / kFolderName;
      if (auto h = home())
        return *h / ".config" / kFolderName;
      else
        return base::Err{h.error()};
    case FolderKind::Runtime:
      if (const char* d = absolute_env("XDG_RUNTIME_DIR")) return fs::path(d) / kFolderName;
      return base::Err{std::string("XDG_RUNTIME_DIR is not set")};
  }
  return base::Err{std::string("unknown folder")};
}

base::Result<void, std::string> make_private_folder(const fs::path& path) {
  // Each missing level is made 0700 from the start, never widened and narrowed.
  fs::path partial;
  // Builds the path level by level: /a/b tries /, /a and /a/b. EEXIST is accepted at each level,
  // even when the name is a plain file, so the type is checked afterwards with stat().
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Err{"cannot create " + partial.string() + ": " + std::strerror(errno)};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Err{"cannot inspect " + path.string() + ": " + std::strerror(errno)};
  if (!S_ISDIR(st.st_mode)) return base::Err{path.string() + " is not a folder"};
  // Just the last folder is tightened; parents that already existed keep their mode.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return base::Err{"cannot restrict " + path.string() + ": " + std::strerror(errno)};
  return base::ok_result;
}

base::Result<fs::path, std::string> app_folder(FolderKind kind) {
  auto path = app_folder_path(kind);
  if (!path) return path;
  if (auto made = make_private_folder(*path); !made) return base::Err{made.error()};
  return path;
}

}  // namespace tr::app
