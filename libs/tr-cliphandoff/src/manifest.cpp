/*
 * Decides whether a file hand-off manifest may be used, and words clipboard failures as text.
 * check_file_handoff looks only at the manifest itself, while verify_handoff_sources runs that
 * check first and then compares each entry with the file at its path, hashing it through
 * blake3_file_hex. Both stop at the first failure and return it as a ClipboardError, whose message
 * method builds the wording. Nothing is kept between calls.
 */
#include "tr/cliphandoff/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "tr/base/blake3.hpp"
#include "tr/base/hex.hpp"

namespace tr::cliphandoff {

using base::Err;

std::string ClipboardError::message() const {
  switch (kind) {
    case Kind::Backend: return "clipboard backend: " + text;
    case Kind::OverCap:
      return "clipboard item is " + std::to_string(amount) + " bytes, exceeding the " + std::to_string(cap) +
             " byte cap";
    case Kind::BadImage: return "invalid clipboard image dimensions or RGBA payload";
    case Kind::BadPng: return "invalid or unsupported PNG payload";
    case Kind::RtfUnsupported:
      return "RTF is preserved as a typed payload but this clipboard backend cannot publish it";
    case Kind::FileListNotHandoff: return "file-list clipboard items must be converted to an tr-files hand-off";
    case Kind::BadSerializedHandoff: return "invalid serialized file hand-off message";
    case Kind::NotRegularFile: return "file hand-off source is not a regular file: " + text;
    case Kind::Unreadable: return "file hand-off source could not be read: " + text;
  }
  // Reached only when kind holds a value outside the cases above.
  return text;
}

// Hashes from the descriptor's current position to end of file, a block at a time, so memory use
// does not grow with the file. On success it rewinds to offset 0 for the caller's next read;
// closing the descriptor stays with the caller.
base::Result<std::string, std::string> blake3_file_hex(int fd) {
  std::vector<std::uint8_t> buf(kHashBlock);
  base::Blake3 hasher;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return Err{std::string(std::strerror(errno))};
    if (n == 0) break;
    hasher.update(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return Err{std::string(std::strerror(errno))};
  return base::to_hex(hasher.finalize());
}

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

base::Result<void, ClipboardError> check_file_handoff(const FileHandoff& m, std::uint64_t byte_cap) {
  if (m.kind != kHandoffKind) return Err{ClipboardError::not_handoff()};
  if (m.entries.empty() || m.entries.size() > kMaxFiles) return Err{ClipboardError::not_handoff()};
  std::uint64_t sum = 0;
  for (const auto& e : m.entries) {
    // Without this test, sizes of UINT64_MAX and 1 would wrap to 0, agree with a total_bytes of 0
    // and pass under the cap.
    if (__builtin_add_overflow(sum, e.size, &sum)) {
      return Err{ClipboardError::over_cap(UINT64_MAX, byte_cap)};
    }
  }
  if (sum != m.total_bytes || m.total_bytes > byte_cap) return Err{ClipboardError::over_cap(m.total_bytes, byte_cap)};
  for (const auto& e : m.entries) {
    if (e.name.empty() || e.name.size() > kMaxPathLen || e.name == "." || e.name == ".." ||
        e.name.find_first_of("/\\") != std::string::npos) {
      return Err{ClipboardError::not_handoff()};
    }
    if (e.blake3.size() != 64 || !std::all_of(e.blake3.begin(), e.blake3.end(), is_hex_digit)) {
      return Err{ClipboardError::not_handoff()};
    }
  }
  // The views point into m.entries, which does not change here. Names compare byte by byte, so
  // a.txt and A.txt may stand together.
  std::unordered_set<std::string_view> names;
  for (const auto& e : m.entries) {
    if (!names.insert(e.name).second) return Err{ClipboardError::not_handoff()};
  }
  return base::ok_result;
}

base::Result<void, ClipboardError> verify_handoff_sources(const FileHandoff& m, std::uint64_t byte_cap) {
  if (auto c = check_file_handoff(m, byte_cap); !c) return c;
  for (const auto& e : m.entries) {
    struct stat st {};
    // lstat reports on a link itself, so a symbolic link fails the regular-file test below.
    // Comparing sizes first spares hashing a file that cannot match.
    if (::lstat(e.path.c_str(), &st) != 0) return Err{ClipboardError::unreadable(std::strerror(errno))};
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size) {
      return Err{ClipboardError::not_regular(e.path)};
    }
    // O_NOFOLLOW: a link swapped in after the lstat is refused, not followed.
    int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Err{ClipboardError::unreadable(std::strerror(errno))};
    auto digest = blake3_file_hex(fd);
    ::close(fd);
    if (!digest) return Err{ClipboardError::unreadable(digest.error())};
    if (*digest != e.blake3) return Err{ClipboardError::not_regular(e.path)};
  }
  return base::ok_result;
}

}  // namespace tr::cliphandoff
