#pragma once
// Turning a peer's (shared-folder id, remote path) into something the server
// may touch. The text checks come first; the capability layer (beneath.hpp)
// is the last line of defence.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/files/file_io_error.hpp"
#include "tr/files/messages.hpp"

namespace tr::files {

struct PathError {
  enum class Kind { Escape, SymlinkDenied, UnknownRoot, Missing, Forbidden, IoFailure };
  Kind kind = Kind::IoFailure;
  std::string text;  // the peer's path or id; for Forbidden and IoFailure the error's own text

  // "path escapes the shared folder: {}", "symlinks are not allowed here: {}",
  // "unknown shared folder: {}", "not found: {}", the text itself, "i/o: {}".
  std::string message() const;
  ErrorCode code() const;
};

// The "error" reply of a path error (IoFailure sends its text without "i/o: ").
Error path_error_reply(const PathError& e);

// Splits and checks a remote path; refuses with Escape carrying the whole text.
tr::base::Result<std::vector<std::string>, PathError> split_remote_path(std::string_view text);

// Why a single name can never be addressed by a peer (a character below
// U+0020 or one of < > : " | ? * \, a trailing space or dot, a Windows
// device name, a name kept for the working files), in words: "the name
// holds a tab", "the name holds the character :", ...; nothing for a name
// that can. A listing may show such a name; it cannot be fetched or sent.
std::optional<std::string> unfit_name_reason(std::string_view name);
// "{name} cannot be sent between computers: {reason}".
std::string unfit_name_text(std::string_view name, std::string_view reason);

// The names the service keeps for itself (partial files and their logs, the
// case probe) are never addressable by a peer.
bool is_reserved_name(std::string_view component);

// An I/O error met while opening or creating beneath a shared folder: a
// missing entry is Missing, an attempt to leave the folder (EXDEV) Escape, a
// refused link (ELOOP under RESOLVE_NO_SYMLINKS) SymlinkDenied, a permission
// refusal Forbidden, anything else IoFailure.
PathError io_to_path_error(const FileIoError& e, std::string_view remote_path);

std::string join_components(const std::vector<std::string>& c, std::size_t count);
inline std::string join_components(const std::vector<std::string>& c) { return join_components(c, c.size()); }

}  // namespace tr::files
