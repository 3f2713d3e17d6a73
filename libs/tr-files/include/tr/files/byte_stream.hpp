#pragma once
// The byte stream a file-service connection runs over: read exactly n bytes,
// write all bytes, flush. A local TCP socket is one (FdStream); a session's
// reliable stream is another, attached by its own adapter.

#include <chrono>
#include <cstdint>
#include <span>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/files/file_io_error.hpp"

namespace tr::files {

using IoResult = tr::base::Result<void, FileIoError>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills `out` completely. An end of stream before that is an UnexpectedEof
  // error ("unexpected end of file").
  virtual IoResult read_exact(std::span<std::uint8_t> out) = 0;
  virtual IoResult write_all(tr::base::ByteView bytes) = 0;
  virtual IoResult flush() = 0;
};

// A stream over a connected socket (or pipe) descriptor, which it owns.
class FdStream final : public ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // A read that waits longer than this fails with kind TimedOut (0: never).
  void set_read_timeout(std::chrono::milliseconds t);
  IoResult read_exact(std::span<std::uint8_t> out) override;
  IoResult write_all(tr::base::ByteView bytes) override;
  IoResult flush() override { return {}; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int timeout_ms_ = 0;
};

}  // namespace tr::files
