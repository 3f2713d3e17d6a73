/*
 * Turns errno values into FileIoError and words chunk failures for people; the raw errno stays
 * beside the coarse kind, so errors that share a kind can still be told apart.
 */
#include "tr/files/file_io_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "tr/files/chunk_error.hpp"

namespace tr::files {
namespace {

IoKind kind_of(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EINVAL: return IoKind::InvalidInput;
    case ECONNRESET:
    case EPIPE: return IoKind::ConnectionReset;
    // A socket call that outlasts SO_RCVTIMEO or SO_SNDTIMEO fails with EAGAIN, not ETIMEDOUT.
    case ETIMEDOUT:
    case EAGAIN: return IoKind::TimedOut;
    default: return IoKind::Other;
  }
}

}  // namespace

bool is_out_of_space(const FileIoError& e) { return e.err == ENOSPC || e.err == EDQUOT; }

FileIoError errno_error(int err) { return {kind_of(err), std::strerror(err), err}; }

FileIoError errno_error(int err, std::string_view context) {
  return {kind_of(err), std::string(context) + ": " + std::strerror(err), err};
}

std::string ChunkError::message() const {
  switch (kind) {
    case Kind::OutOfRange: return "chunk " + std::to_string(index) + " is out of range";
    case Kind::HashMismatch: return "chunk " + std::to_string(index) + " arrived corrupted (hash mismatch)";
    case Kind::Io: return io.text;
  }
  return {};
}

FileIoError ChunkError::to_io() const {
  // The kind held in io is replaced by Other, but err is carried over, so is_out_of_space still
  // recognises ENOSPC and EDQUOT after the conversion.
  if (kind == Kind::Io) return {IoKind::Other, io.text, io.err};
  return {IoKind::Other, message()};
}

}  // namespace tr::files
