/*
 * Opens, creates, lists and deletes entries relative to an open folder descriptor, so that a
 * relative path can't lead out of that folder. Opening asks the kernel to confine the whole path
 * and, where openat2 is missing, walks it one component at a time. Folder creation goes through
 * that same opening and records the device and inode of each level, which the undo compares again
 * before it removes a level. Tree deletion makes the same kind of identity check when it climbs
 * back to a parent. System call failures come back as results built from errno, so errno has to be
 * read before another call can change it.
 */
#include "tr/files/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace tr::files {
namespace {

// Process-wide and sticky: once openat2 has answered ENOSYS, later opens go straight to the walk.
// Relaxed order is enough because the flag guards no other data; a stale read costs one more
// failed call.
std::atomic<bool> g_no_openat2{false};

// Empty and "." components are dropped, so "a/./b//c" gives a, b, c, and "." gives an empty list.
// ".." is kept for the caller to refuse.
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
    // No component left means dir itself. It already exists, and O_CREAT would make openat fail on
    // a folder, so the creating flags are masked out.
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
      // Saved first because the fstatat below overwrites errno. If that call fails or finds no
      // link, the original error is the one reported.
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
    // The previous folder is closed only now, after openat has used it to reach the next. The
    // caller's dir is never put into cur, so it stays open.
    cur.reset(fd);
    at = cur.get();
  }
  return cur;
}

}  // namespace

// Passing false makes the next open try openat2 again, even after an earlier ENOSYS.
void use_component_walk(bool on) { g_no_openat2.store(on, std::memory_order_relaxed); }

FsResult<UniqueFd> open_beneath(int dir, std::string_view rel, const BeneathOpts& opts) {
  // openat2 rejects an empty path with ENOENT, so empty is spelled "." to mean the folder itself.
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(opts.flags | O_CLOEXEC);
    // The kernel answers EINVAL to a nonzero mode when nothing is to be created.
    how.mode = (opts.flags & O_CREAT) ? opts.mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (opts.no_symlinks ? RESOLVE_NO_SYMLINKS : 0);
    for (;;) {
      long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      // With RESOLVE_BENEATH, EAGAIN means that a rename or mount elsewhere raced with the lookup
      // of "..", so the same call is simply tried again.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOSYS) {
        g_no_openat2.store(true, std::memory_order_relaxed);
        break;
      }
      return tr::base::Err{errno_error(errno)};
    }
  }
  // The walk is stricter than openat2: "a/../b" stays beneath dir and can open there, but gives
  // EXDEV here.
  return open_walk(dir, path, opts);
}

FsResult<struct stat> stat_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tr::base::Err{errno_error(errno)};
  return st;
}

MadeFolders::MadeFolders(MadeFolders&& other) noexcept { *this = std::move(other); }

// Whatever this object still has pending is undone before it takes over the other's record.
// Clearing the other's active_ leaves exactly one owner of the undo.
MadeFolders& MadeFolders::operator=(MadeFolders&& other) noexcept {
  if (this != &other) {
    undo();
    active_ = std::exchange(other.active_, false);
    base_ = std::move(other.base_);
    levels_ = std::move(other.levels_);
    first_made_ = other.first_made_;
    deepest_ = std::move(other.deepest_);
    made_unopened_ = std::move(other.made_unopened_);
  }
  return *this;
}

// Makes the folders permanent: with active_ false a later undo returns at once, and the
// descriptors are not held any longer.
void MadeFolders::keep() {
  active_ = false;
  deepest_.reset();
  base_.reset();
}

namespace {

bool same_folder(int fd, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

// Looks at the entry itself without following it, so a link now standing under the name doesn't
// match, even if it points to the same folder.
bool entry_is(int dir, const std::string& name, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev &&
         st.st_ino == ino;
}

// The parent of the open folder `fd`, when it is still the folder `dev`/`ino`.
UniqueFd open_parent_checked(int fd, dev_t dev, ino_t ino) {
  // ".." is resolved from where the open folder is now. If it was moved, the parent has another
  // identity and an invalid descriptor is returned.
  UniqueFd up(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up.valid() || !same_folder(up.get(), dev, ino)) return UniqueFd();
  return up;
}

}  // namespace

void MadeFolders::undo() {
  if (!active_) return;
  active_ = false;
  UniqueFd cur = std::move(deepest_);
  // A folder that was made but never opened has no recorded identity, so it goes by name alone.
  // Its parent is the deepest recorded level, or base_ when there is none yet.
  if (!made_unopened_.empty())
    (void)::unlinkat(levels_.empty() ? base_.get() : cur.get(), made_unopened_.c_str(), AT_REMOVEDIR);
  // From the deepest up to the first one made; a folder that is no longer
  // empty, or no longer where it was made, ends the walk: its ancestors are
  // not empty either, or not ours to judge.
  for (std::size_t i = levels_.size(); i-- > first_made_;) {
    // With levels a, b, c and first_made_ 1, c is removed through b, then b through a, and a
    // stays. Level 0 has no recorded parent and uses base_.
    UniqueFd up;
    int parent = base_.get();
    if (i > 0) {
      up = open_parent_checked(cur.get(), levels_[i - 1].dev, levels_[i - 1].ino);
      if (!up.valid()) break;
      parent = up.get();
    }
    cur.reset();
    if (!entry_is(parent, levels_[i].name, levels_[i].dev, levels_[i].ino) ||
        ::unlinkat(parent, levels_[i].name.c_str(), AT_REMOVEDIR) != 0)
      break;
    cur = std::move(up);
  }
  base_.reset();
  levels_.clear();
}

FsResult<UniqueFd> make_dirs_beneath(int dir, const std::vector<std::string>& components, bool no_symlinks,
                                     MadeFolders* made) {
  if (components.empty()) {
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tr::base::Err{errno_error(errno)};
    return UniqueFd(fd);
  }
  MadeFolders m;
  m.active_ = true;
  // A duplicate of its own, so the undo still works after the caller has closed dir.
  m.base_.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!m.base_.valid()) return tr::base::Err{errno_error(errno)};
  // This value stands for "none made yet". If a exists and b and c are created, it goes from 3 to
  // 1 at b and stays there for c.
  m.first_made_ = components.size();
  int at = dir;
  for (const auto& c : components) {
    bool created = ::mkdirat(at, c.c_str(), 0777) == 0;
    if (!created && errno != EEXIST) return tr::base::Err{errno_error(errno)};
    // Covers the gap between mkdirat and a successful open and fstat. Once the level is recorded
    // with its identity, the name is cleared, or undo would try the same folder twice.
    if (created) m.made_unopened_ = c;
    // One component beneath the previous folder; links are never followed
    // here when denied, and with links allowed openat2 keeps them beneath.
    auto next = open_beneath(at, c, {O_RDONLY | O_DIRECTORY, 0, no_symlinks});
    if (!next) return tr::base::Err{std::move(next).error()};
    struct stat st {};
    if (::fstat(next->get(), &st) != 0) return tr::base::Err{errno_error(errno)};
    m.made_unopened_.clear();
    if (created && m.first_made_ == components.size()) m.first_made_ = m.levels_.size();
    m.levels_.push_back({c, st.st_dev, st.st_ino});
    m.deepest_ = std::move(*next);
    at = m.deepest_.get();
  }
  // The result needs a descriptor of its own, since deepest_ either moves into made or is closed
  // by keep().
  UniqueFd out(::fcntl(m.deepest_.get(), F_DUPFD_CLOEXEC, 0));
  if (!out.valid()) return tr::base::Err{errno_error(errno)};
  if (!m.any()) {
    m.keep();
  } else if (made) {
    *made = std::move(m);
  } else {
    m.keep();
  }
  return out;
}

// A missing top entry is an error, while entries that vanish further down are tolerated. A file or
// link under the name is unlinked itself, never its target.
FsResult<void> remove_tree_at(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dir, name.c_str(), 0) != 0) return tr::base::Err{errno_error(errno)};
      return {};
    }
    return tr::base::Err{errno_error(errno)};
  }
  // One frame per folder on the way down: its name in its parent, its
  // identity and the names still to remove in it. Only the deepest is open.
  struct Frame {
    std::string name;
    dev_t dev;
    ino_t ino;
    std::vector<std::string> names;
  };
  std::vector<Frame> stack;
  UniqueFd cur(fd);
  // Lists the whole folder before anything in it is removed, then makes it the current one. cur
  // therefore always belongs to the top of the stack.
  auto enter = [&](UniqueFd folder, std::string folder_name) -> FsResult<void> {
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return tr::base::Err{errno_error(errno)};
    auto names = read_dir(folder.get());
    if (!names) return tr::base::Err{std::move(names).error()};
    stack.push_back({std::move(folder_name), st.st_dev, st.st_ino, std::move(*names)});
    cur = std::move(folder);
    return {};
  };
  if (auto r = enter(std::move(cur), name); !r) return r;
  while (!stack.empty()) {
    if (!stack.back().names.empty()) {
      const std::string n = std::move(stack.back().names.back());
      stack.back().names.pop_back();
      struct stat st {};
      if (::fstatat(cur.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return tr::base::Err{errno_error(errno)};
      }
      if (S_ISDIR(st.st_mode)) {
        UniqueFd sub(::openat(cur.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) {
          if (errno == ENOENT) continue;
          return tr::base::Err{errno_error(errno)};
        }
        if (auto r = enter(std::move(sub), n); !r) return r;
      } else if (::unlinkat(cur.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
        return tr::base::Err{errno_error(errno)};
      }
      continue;
    }
    // All listed names are gone, so the folder is removed from its parent. An entry added since
    // the listing makes that fail, as AT_REMOVEDIR takes only empty folders.
    const std::string emptied = std::move(stack.back().name);
    stack.pop_back();
    if (stack.empty()) {
      cur.reset();
      if (::unlinkat(dir, emptied.c_str(), AT_REMOVEDIR) != 0) return tr::base::Err{errno_error(errno)};
      return {};
    }
    UniqueFd up = open_parent_checked(cur.get(), stack.back().dev, stack.back().ino);
    if (!up.valid()) return tr::base::Err{FileIoError{IoKind::Other, "a folder moved while it was being deleted"}};
    cur = std::move(up);
    if (::unlinkat(cur.get(), emptied.c_str(), AT_REMOVEDIR) != 0) return tr::base::Err{errno_error(errno)};
  }
  return {};
}

FsResult<DirReader> DirReader::open(int dir) {
  // Opening "." afresh gives the reader its own position, where a duplicate of dir would share
  // one. After fdopendir succeeds, closedir closes this descriptor too.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tr::base::Err{errno_error(errno)};
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return tr::base::Err{errno_error(e)};
  }
  return DirReader(d);
}

DirReader& DirReader::operator=(DirReader&& other) noexcept {
  if (this != &other) {
    if (d_) ::closedir(static_cast<DIR*>(d_));
    d_ = std::exchange(other.d_, nullptr);
  }
  return *this;
}

DirReader::~DirReader() {
  if (d_) ::closedir(static_cast<DIR*>(d_));
}

// An empty optional marks the end. The name is copied out because readdir may reuse its entry on
// the next call. A moved-from reader holds null and must not be read.
FsResult<std::optional<std::string>> DirReader::next() {
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(static_cast<DIR*>(d_));
    if (!e) {
      if (errno != 0) return tr::base::Err{errno_error(errno)};
      return std::optional<std::string>();
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    return std::optional<std::string>(n);
  }
}

// Names come in the order readdir gives them, unsorted. An error midway discards those already
// gathered.
FsResult<std::vector<std::string>> read_dir(int dir) {
  auto reader = DirReader::open(dir);
  if (!reader) return tr::base::Err{std::move(reader).error()};
  std::vector<std::string> out;
  for (;;) {
    auto n = reader->next();
    if (!n) return tr::base::Err{std::move(n).error()};
    if (!*n) return out;
    out.push_back(std::move(**n));
  }
}

// An interrupted fsync is repeated, since EINTR doesn't say that the data reached the disk.
FsResult<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return tr::base::Err{errno_error(errno)};
  }
  return {};
}

// Like sync_fd, but fdatasync may leave out metadata that isn't needed to read the data back, such
// as timestamps.
FsResult<void> datasync_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return tr::base::Err{errno_error(errno)};
  }
  return {};
}

}  // namespace tr::files
