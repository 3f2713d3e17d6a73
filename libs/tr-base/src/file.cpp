#include "tr/base/file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "tr/base/hex_id.hpp"
#include "tr/base/unique_fd.hpp"

namespace tr::base {
namespace {

FileError sys_error(std::string what, const std::filesystem::path& path) {
  int e = errno;
  return FileError{what + " " + path.string() + ": " + std::strerror(e), e};
}

using Fd = UniqueFd;

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

void sync_folder(const std::filesystem::path& dir) {
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
}

// A temporary name of this write's own beside `path`.
std::filesystem::path unique_sibling(const std::filesystem::path& path) {
  return std::filesystem::path(path.string() + ".tmp." + random_hex(8));
}

// The bytes in a file of their own that no other name reaches yet: an
// unnamed file in the target's folder where the file system offers one (a
// crash then leaves nothing behind), else a file under a unique temporary
// name. `named` is that name, empty for an unnamed file.
Result<Fd, FileError> write_unlinked(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                     bool unnamed, std::filesystem::path& named) {
  named.clear();
  const std::filesystem::path dir = folder_of(path);
  Fd fd(unnamed ? ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode) : -1);
  if (fd.get() < 0) {
    if (unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return Err{sys_error("cannot create a file in", dir)};
    named = unique_sibling(path);
    fd.reset(::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      FileError e = sys_error("cannot create", named);
      named.clear();
      return Err{e};
    }
  }
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), bytes.data(), bytes.size()) || ::fsync(fd.get()) != 0) {
    FileError e = sys_error("cannot write", named.empty() ? path : named);
    if (!named.empty()) ::unlink(named.c_str());
    return Err{e};
  }
  return fd;
}

// Gives the unnamed file `fd` the name `target` (through /proc, as an
// unprivileged process may); fails with EEXIST when a file has that name.
bool link_unnamed(int fd, const std::filesystem::path& target) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The bytes under a name of their own beside `path`, ready to be renamed
// or linked to it.
Result<std::filesystem::path, FileError> write_temporary(const std::filesystem::path& path, std::string_view bytes,
                                                         mode_t mode) {
  std::filesystem::path tmp;
  auto fd = write_unlinked(path, bytes, mode, true, tmp);
  if (!fd) return Err{fd.error()};
  if (!tmp.empty()) return tmp;
  tmp = unique_sibling(path);
  if (link_unnamed(fd->get(), tmp)) return tmp;
  // No /proc to name the unnamed file through: a named temporary instead.
  fd->reset();
  fd = write_unlinked(path, bytes, mode, false, tmp);
  if (!fd) return Err{fd.error()};
  return tmp;
}

}  // namespace

Result<void, FileError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // Every write has a temporary of its own, so that writers in several
  // threads or processes never take one another's.
  auto written = write_temporary(path, bytes, mode);
  if (!written) return Err{written.error()};
  const std::filesystem::path& tmp = *written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    FileError e = sys_error("cannot replace", path);
    ::unlink(tmp.c_str());
    return Err{e};
  }
  sync_folder(folder_of(path));
  return ok_result;
}

Result<bool, FileError> create_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto written = write_temporary(path, bytes, mode);
  if (!written) return Err{written.error()};
  const std::filesystem::path& tmp = *written;
  // link, unlike rename, never replaces: the first writer's file stays.
  const bool made = ::link(tmp.c_str(), path.c_str()) == 0;
  const int err = errno;
  ::unlink(tmp.c_str());
  if (!made) {
    if (err == EEXIST) return false;
    errno = err;
    return Err{sys_error("cannot create", path)};
  }
  sync_folder(folder_of(path));
  return true;
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const std::size_t stem_end = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  // A stem that ends in spaces keeps one before the number, never two.
  std::string_view stem = name.substr(0, stem_end);
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string out(stem);
  if (!out.empty()) out += ' ';
  return out + "(" + std::to_string(n) + ")" + std::string(name.substr(stem_end));
}

Result<std::filesystem::path, FileError> create_file_next_free(const std::filesystem::path& folder,
                                                               std::string_view name, std::string_view bytes,
                                                               mode_t mode) {
  // Past this many copies of one name something is wrong; say so rather than go on.
  constexpr unsigned kMaxNumbered = 9999;
  const std::filesystem::path first = folder / std::string(name);
  // The whole file is there before it takes a name: unnamed where the file
  // system allows (a crash leaves nothing), else under a temporary name.
  std::filesystem::path tmp;
  auto fd = write_unlinked(first, bytes, mode, true, tmp);
  if (!fd) return Err{fd.error()};
  const auto link_to = [&](const std::filesystem::path& target) {
    return tmp.empty() ? link_unnamed(fd->get(), target) : ::link(tmp.c_str(), target.c_str()) == 0;
  };
  const auto done = [&] {
    if (!tmp.empty()) ::unlink(tmp.c_str());
  };
  // link never replaces: a name taken, even meanwhile by another writer,
  // only moves this file on to the next.
  unsigned n = 0;
  while (n <= kMaxNumbered) {
    const std::filesystem::path target = folder / numbered_name(name, n);
    if (link_to(target)) {
      done();
      sync_folder(folder_of(target));
      return target;
    }
    if (errno == EEXIST) {
      ++n;
    } else if (tmp.empty() && errno == ENOENT) {
      // No /proc to name the unnamed file through: a named temporary instead.
      fd->reset();
      fd = write_unlinked(first, bytes, mode, false, tmp);
      if (!fd) return Err{fd.error()};
    } else {
      FileError e = sys_error("cannot create", target);
      done();
      return Err{e};
    }
  }
  errno = EEXIST;
  FileError e = sys_error("cannot create", first);
  done();
  return Err{e};
}

Result<bool, FileError> restrict_to_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Err{sys_error("cannot inspect", path)};
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return false;
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) return Err{sys_error("cannot restrict", path)};
  return true;
}

Result<std::string, FileError> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err{sys_error("cannot open", path)};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{sys_error("cannot read", path)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void, FileError> create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Err{sys_error("cannot create", partial)};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{sys_error("cannot create", path)};
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return Err{sys_error("cannot create", path)};
  }
  return ok_result;
}

}  // namespace tr::base
