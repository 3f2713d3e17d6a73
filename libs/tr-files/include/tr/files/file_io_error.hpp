#pragma once
// The I/O error of the file service: a kind that callers branch on (the
// server turns it into an error code) and the text the user sees. File-system
// failures keep the platform's text; chunk-level failures (ChunkError) travel
// inside one of kind Other, showing the chunk error's own text.

#include <string>
#include <utility>

namespace tr::files {

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  ConnectionReset,
  TimedOut,
  Other,
};

struct FileIoError {
  IoKind kind = IoKind::Other;
  std::string text;
  int err = 0;  // errno when the error came from a system call, else 0

  FileIoError() = default;
  FileIoError(IoKind k, std::string t, int e = 0) : kind(k), text(std::move(t)), err(e) {}

  const std::string& message() const { return text; }
};

// The disk (or its owner's quota) is full.
bool is_out_of_space(const FileIoError& e);

// The error of a failed system call, with the platform's text and a kind
// derived from errno.
FileIoError errno_error(int err);
// The same with some context before the platform's text ("open x: ...").
FileIoError errno_error(int err, std::string_view context);

}  // namespace tr::files
