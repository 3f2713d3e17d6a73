// The walk of this computer's folder for a sync plan: an explicit stack of
// open folder descriptors, each child opened with O_NOFOLLOW so that a link
// swapped in during the walk is never entered.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "tr/base/utf8.hpp"
#include "tr/files/partial_file.hpp"
#include "tr/files/sync_plan.hpp"

namespace tr::files {
namespace {

bool is_part_name(std::string_view n) {
  auto ends = [&](std::string_view s) { return n.size() >= s.size() && n.substr(n.size() - s.size()) == s; };
  return ends(kPartSuffix) || ends(kLogSuffix);
}

// Reads one folder's names; a read error ends the listing early and is noted.
std::vector<std::string> list_names(int fd, bool& partial) {
  std::vector<std::string> names;
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) {
    partial = true;
    return names;
  }
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    partial = true;
    return names;
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) partial = true;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

}  // namespace

FsResult<LocalWalk> walk_local_folder(const std::filesystem::path& folder) {
  int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return tr::base::Err{errno_error(errno)};
  LocalWalk out;
  std::vector<std::pair<UniqueFd, std::string>> stack;
  stack.emplace_back(UniqueFd(top), std::string());
  while (!stack.empty()) {
    auto [fd, prefix] = std::move(stack.back());
    stack.pop_back();
    // A folder inside that is not wholly read is said as such: what it holds
    // is unknown, not missing.
    bool whole = true;
    bool listing_broke = false;
    const auto names = list_names(fd.get(), listing_broke);
    out.partial = out.partial || listing_broke;
    for (const auto& name : names) {
      if (is_part_name(name)) continue;
      struct stat st {};
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.partial = true;
        if (errno != ENOENT) whole = false;  // gone since the listing: simply not there
        continue;
      }
      std::string rel = prefix.empty() ? tr::base::utf8_lossy(name) : prefix + "/" + tr::base::utf8_lossy(name);
      if (S_ISREG(st.st_mode)) {
        out.entries[rel] = SyncEntry{static_cast<std::uint64_t>(st.st_size), mtime_ms_of(st), false, file_identity(st)};
      } else if (S_ISDIR(st.st_mode)) {
        out.entries[rel] = SyncEntry{0, mtime_ms_of(st), true};
        int sub = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          out.partial = true;
          out.unreadable.push_back(std::move(rel));
          continue;
        }
        stack.emplace_back(UniqueFd(sub), std::move(rel));
      }
    }
    if ((!whole || listing_broke) && !prefix.empty()) out.unreadable.push_back(prefix);
  }
  return out;
}

}  // namespace tr::files
