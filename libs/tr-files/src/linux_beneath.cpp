#include "tr/files/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tr::files {
namespace {

std::atomic<bool> g_no_openat2{false};

std::vector<std::string> split(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

// Without openat2: one component at a time, refusing ".." and every link on
// the way (the final one too when the caller asked for O_NOFOLLOW or no links).
FsResult<UniqueFd> open_walk(int dir, std::string_view rel, const BeneathOpts& opts) {
  auto parts = split(rel);
  if (parts.empty()) {
    int fd = ::openat(dir, ".", (opts.flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
    if (fd < 0) return tr::base::Err{errno_error(errno)};
    return UniqueFd(fd);
  }
  UniqueFd cur;
  int at = dir;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return tr::base::Err{errno_error(EXDEV)};
    bool last = i + 1 == parts.size();
    int flags = last ? opts.flags : (O_RDONLY | O_DIRECTORY);
    int fd = ::openat(at, parts[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC, opts.mode);
    if (fd < 0) {
      int e = errno;
      // O_NOFOLLOW meets a link as ELOOP, or as ENOTDIR with O_DIRECTORY. A
      // link on the way is refused whatever the policy, since it could lead
      // out: as a denied link, or else as an attempt to leave.
      struct stat st {};
      if ((e == ELOOP || e == ENOTDIR) && ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        e = opts.no_symlinks ? ELOOP : EXDEV;
      return tr::base::Err{errno_error(e)};
    }
    cur.reset(fd);
    at = cur.get();
  }
  return cur;
}

}  // namespace

void use_component_walk(bool on) { g_no_openat2.store(on, std::memory_order_relaxed); }

FsResult<UniqueFd> open_beneath(int dir, std::string_view rel, const BeneathOpts& opts) {
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(opts.flags | O_CLOEXEC);
    how.mode = (opts.flags & O_CREAT) ? opts.mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (opts.no_symlinks ? RESOLVE_NO_SYMLINKS : 0);
    for (;;) {
      long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOSYS) {
        g_no_openat2.store(true, std::memory_order_relaxed);
        break;
      }
      return tr::base::Err{errno_error(errno)};
    }
  }
  return open_walk(dir, path, opts);
}

FsResult<struct stat> stat_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tr::base::Err{errno_error(errno)};
  return st;
}

FsResult<UniqueFd> make_dirs_beneath(int dir, const std::vector<std::string>& components, bool no_symlinks) {
  int at = dir;
  UniqueFd cur;
  if (components.empty()) {
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tr::base::Err{errno_error(errno)};
    return UniqueFd(fd);
  }
  for (const auto& c : components) {
    if (::mkdirat(at, c.c_str(), 0777) != 0 && errno != EEXIST) return tr::base::Err{errno_error(errno)};
    // One component beneath the previous folder; links are never followed
    // here when denied, and with links allowed openat2 keeps them beneath.
    auto next = open_beneath(at, c, {O_RDONLY | O_DIRECTORY, 0, no_symlinks});
    if (!next) return tr::base::Err{std::move(next).error()};
    cur = std::move(*next);
    at = cur.get();
  }
  return cur;
}

FsResult<void> remove_tree_at(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dir, name.c_str(), 0) != 0) return tr::base::Err{errno_error(errno)};
      return {};
    }
    return tr::base::Err{errno_error(errno)};
  }
  UniqueFd sub(fd);
  auto names = read_dir(sub.get());
  if (!names) return tr::base::Err{std::move(names).error()};
  for (const auto& n : *names) {
    struct stat st {};
    if (::fstatat(sub.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return tr::base::Err{errno_error(errno)};
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = remove_tree_at(sub.get(), n); !r) return r;
    } else if (::unlinkat(sub.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
      return tr::base::Err{errno_error(errno)};
    }
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return tr::base::Err{errno_error(errno)};
  return {};
}

FsResult<std::vector<std::string>> read_dir(int dir) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tr::base::Err{errno_error(errno)};
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return tr::base::Err{errno_error(e)};
  }
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return tr::base::Err{errno_error(err)};
      return out;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
}

FsResult<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return tr::base::Err{errno_error(errno)};
  }
  return {};
}

FsResult<void> datasync_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return tr::base::Err{errno_error(errno)};
  }
  return {};
}

}  // namespace tr::files
