#pragma once
// Clipboard payload errors and the checks that both computers make on a
// file manifest: its structure, and that the files behind an outgoing one
// are still the very files that were hashed.

#include <cstdint>
#include <string>

#include "tr/base/result.hpp"
#include "tr/cliphandoff/messages.hpp"

namespace tr::cliphandoff {

inline constexpr std::uint64_t kByteCap = 4'294'967'296;  // 4 GiB per offer
inline constexpr std::size_t kMaxFiles = 1024;
inline constexpr std::size_t kMaxPathLen = 16384;
inline constexpr std::size_t kHashBlock = 131072;

struct ClipboardError {
  enum class Kind {
    Backend,  // text
    OverCap,  // amount, cap
    BadImage,
    BadPng,
    RtfUnsupported,
    FileListNotHandoff,
    BadSerializedHandoff,
    NotRegularFile,  // text = path
    Unreadable,      // text = the system error
  };
  Kind kind = Kind::Backend;
  std::string text;
  std::uint64_t amount = 0;
  std::uint64_t cap = 0;

  std::string message() const;

  static ClipboardError backend(std::string t) { return {Kind::Backend, std::move(t)}; }
  static ClipboardError over_cap(std::uint64_t amount, std::uint64_t cap) { return {Kind::OverCap, {}, amount, cap}; }
  static ClipboardError not_handoff() { return {Kind::FileListNotHandoff}; }
  static ClipboardError not_regular(std::string path) { return {Kind::NotRegularFile, std::move(path)}; }
  static ClipboardError unreadable(std::string system_text) { return {Kind::Unreadable, std::move(system_text)}; }
};

// The digest of an open file from its current position to its end, as 64
// lower-case hex digits; the position is set back to 0 afterwards. The error
// is the system's text.
base::Result<std::string, std::string> blake3_file_hex(int fd);

base::Result<void, ClipboardError> check_file_handoff(const FileHandoff& manifest, std::uint64_t byte_cap);
// check_file_handoff, then every source path: a regular file (not a link) of
// the announced size and digest.
base::Result<void, ClipboardError> verify_handoff_sources(const FileHandoff& manifest, std::uint64_t byte_cap);

}  // namespace tr::cliphandoff
