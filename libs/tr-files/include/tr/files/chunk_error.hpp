#pragma once
// A chunk-level failure of the chunk store. It never travels alone: the code
// that produces it wraps it at once into a FileIoError of kind Other (to_io),
// whose text is the chunk error's text.

#include <cstdint>
#include <string>

#include "tr/files/file_io_error.hpp"

namespace tr::files {

struct ChunkError {
  enum class Kind { OutOfRange, HashMismatch, Io };
  Kind kind = Kind::Io;
  std::uint32_t index = 0;  // OutOfRange, HashMismatch
  FileIoError io;           // Io

  static ChunkError out_of_range(std::uint32_t i) { return {Kind::OutOfRange, i, {}}; }
  static ChunkError hash_mismatch(std::uint32_t i) { return {Kind::HashMismatch, i, {}}; }
  static ChunkError io_failure(FileIoError e) { return {Kind::Io, 0, std::move(e)}; }

  // "chunk {} is out of range", "chunk {} arrived corrupted (hash mismatch)",
  // or the wrapped error's own text.
  std::string message() const;
  FileIoError to_io() const;
};

}  // namespace tr::files
