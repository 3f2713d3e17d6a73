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

}  // namespace

Result<void, FileError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                          TempName temp) {
  std::filesystem::path tmp = path.string() + ".tmp";
  if (temp == TempName::Unique) {
    tmp += "." + random_hex(8);
  } else {
    // A temporary left by a crash is ours to replace; O_EXCL then guarantees
    // the file we write is one we created, with our mode.
    ::unlink(tmp.c_str());
  }
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return Err{sys_error("cannot create", tmp)};
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), bytes.data(), bytes.size()) || ::fsync(fd.get()) != 0) {
    FileError e = sys_error("cannot write", tmp);
    ::unlink(tmp.c_str());
    return Err{e};
  }
  if (::close(fd.release()) != 0) {
    FileError e = sys_error("cannot write", tmp);
    ::unlink(tmp.c_str());
    return Err{e};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    FileError e = sys_error("cannot replace", path);
    ::unlink(tmp.c_str());
    return Err{e};
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
  return ok_result;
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
