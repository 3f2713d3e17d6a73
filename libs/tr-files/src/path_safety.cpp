/*
 * Turns a path sent by another computer into checked components, and turns file errors into
 * replies. split_remote_path cuts the text at slashes and runs each remaining component through
 * unfit_name_reason, which also applies the Windows device-name and working-file rules. Failures
 * travel as a PathError, whose kind decides both the wording and the wire code in
 * path_error_reply. The functions here work on text alone and never touch the disk, so symlinks
 * show up only through io_to_path_error.
 */
#include "tr/files/path_safety.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>

namespace tr::files {
namespace {

// Decodes one UTF-8 scalar value; invalid bytes come back one at a time as
// themselves (they never match a refused character).
std::uint32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 110 means two bytes, 1110 three, 11110 four. A
  // stray continuation byte counts as one.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text must not read past it.
  if (i + len > s.size()) len = 1;
  std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each further byte adds six bits: C2 B9 gives 0x02, then 0x02 << 6 | 0x39 = 0xB9.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool is_device_name(std::string_view comp) {
  // Windows ignores extensions here, so "nul.tar.gz" is tested as "nul" and "con .txt" as "con".
  std::string_view stem = comp.substr(0, comp.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string up;
  for (char ch : stem) up.push_back((ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() < 3) return false;
  std::string_view head = std::string_view(up).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  std::string_view tail = std::string_view(up).substr(3);
  if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return true;
  // Superscript digits take two bytes in UTF-8, so the single-character test above cannot match
  // them.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";  // ¹ ² ³
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Returns the first reason found, or nullopt for a usable name. An empty name passes, and so does
// a slash: callers split first.
std::optional<std::string> unfit_name_reason(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const std::uint32_t c = next_char(name, i);
    if (c == '\t') return "the name holds a tab";
    if (c == '\n' || c == '\r') return "the name holds a line break";
    if (c < 0x20) return "the name holds a control character";
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
      case '\\': return "the name holds the character " + std::string(1, static_cast<char>(c));
      default: break;
    }
  }
  // Windows drops trailing spaces and dots, so two different names could land on one file.
  if (!name.empty() && name.back() == ' ') return "the name ends in a space";
  if (!name.empty() && name.back() == '.') return "the name ends in a dot";
  if (is_device_name(name)) return "the name is kept for a device on Windows";
  if (is_reserved_name(name)) return "the name is kept for the program's working files";
  return std::nullopt;
}

std::string unfit_name_text(std::string_view name, std::string_view reason) {
  return std::string(name) + " cannot be sent between computers: " + std::string(reason);
}

bool is_reserved_name(std::string_view c) {
  // Each suffix needs its own test: "a.trpart.log" does not end in ".trpart".
  return ends_with(c, ".trpart") || ends_with(c, ".trpart.log") || ends_with(c, ".trpart.log.tmp") ||
         c.starts_with(".tr-case-probe-");
}

std::string PathError::message() const {
  switch (kind) {
    case Kind::Escape: return "path escapes the shared folder: " + text;
    case Kind::SymlinkDenied: return "symlinks are not allowed here: " + text;
    case Kind::UnknownRoot: return "unknown shared folder: " + text;
    case Kind::Missing: return "not found: " + text;
    case Kind::Forbidden: return text;
    case Kind::IoFailure: return "i/o: " + text;
  }
  return text;
}

ErrorCode PathError::code() const {
  switch (kind) {
    case Kind::Escape:
    case Kind::SymlinkDenied: return ErrorCode::PathEscape;
    case Kind::UnknownRoot:
    case Kind::Missing: return ErrorCode::NotFound;
    case Kind::Forbidden: return ErrorCode::Forbidden;
    case Kind::IoFailure: return ErrorCode::Io;
  }
  return ErrorCode::Io;
}

// An i/o error sends its bare text, without the prefix message() adds, as the code already says
// Io.
Error path_error_reply(const PathError& e) {
  return Error{e.code(), e.kind == PathError::Kind::IoFailure ? e.text : e.message()};
}

// "a//b/./c" gives a, b, c; an empty text or "." succeeds with no components.
tr::base::Result<std::vector<std::string>, PathError> split_remote_path(std::string_view text) {
  auto refuse = [&] { return tr::base::Err{PathError{PathError::Kind::Escape, std::string(text)}}; };
  if (text.find('\0') != std::string_view::npos) return refuse();
  if (text.find('\\') != std::string_view::npos) return refuse();
  if (!text.empty() && text[0] == '/') return refuse();
  if (text.size() >= 2 && text[1] == ':') return refuse();
  std::vector<std::string> out;
  std::size_t start = 0;
  // With <=, "a/" makes one last pass on an empty component, which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view comp = text.substr(start, end - start);
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    // Refused even where it would stay inside, as in "a/../b".
    if (comp == "..") return refuse();
    if (unfit_name_reason(comp)) return refuse();
    out.emplace_back(comp);
  }
  return out;
}

// The errno tests come before the permission test, so those two cases keep their own kinds. The
// first three answers carry the remote path, the last two the error's text.
PathError io_to_path_error(const FileIoError& e, std::string_view remote_path) {
  if (e.kind == IoKind::NotFound) return {PathError::Kind::Missing, std::string(remote_path)};
  if (e.err == EXDEV) return {PathError::Kind::Escape, std::string(remote_path)};
  if (e.err == ELOOP) return {PathError::Kind::SymlinkDenied, std::string(remote_path)};
  if (e.kind == IoKind::PermissionDenied) return {PathError::Kind::Forbidden, e.text};
  return {PathError::Kind::IoFailure, e.text};
}

// Joins the first count components, or all if there are fewer: a, b, c with count 2 gives "a/b".
std::string join_components(const std::vector<std::string>& c, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < c.size(); ++i) {
    if (i) out += '/';
    out += c[i];
  }
  return out;
}

}  // namespace tr::files
