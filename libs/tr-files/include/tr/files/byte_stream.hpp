#pragma once
// The byte stream a file-service connection runs over: read exactly n bytes,
// write all bytes, flush. A TCP socket is one (FdStream); a session's
// reliable stream is another, attached by its own adapter. DuplexStream adds
// what a transfer needs to break a stream blocked in a read from elsewhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// Breaks one stream from any thread, any number of times; what it holds (a
// duplicate descriptor, a stream endpoint) is released when the handle goes.
class AbortHandle {
 public:
  explicit AbortHandle(std::function<void()> abort) : abort_(std::move(abort)) {}
  void operator()() const {
    if (abort_) abort_();
  }

 private:
  std::function<void()> abort_;
};

// A ByteStream that another thread can break: both TCP connections and a
// session's reliable streams are one. Owned by one thread at a time; dropping
// it closes it.
class DuplexStream : public ByteStream {
 public:
  // Shuts the stream down at once in both directions.
  virtual void abort() = 0;
  // A handle that aborts this stream, or nothing when none can be made.
  virtual std::optional<AbortHandle> abort_handle() = 0;
  // Asked of a stream that sat idle between two exchanges (nothing was asked,
  // so nothing may be waiting): true when the peer has ended it, sent
  // something unasked, or it failed. False when that cannot be told without
  // blocking; the next exchange then finds out.
  virtual bool ended_while_idle() { return false; }
};

// A stream over a connected socket (or pipe) descriptor, which it owns.
// Send and receive time-outs are whatever its maker set on the socket.
class FdStream final : public DuplexStream {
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
  // shutdown() of both directions; a blocked read or write on it returns.
  void abort() override;
  // Holds a close-on-exec duplicate of the descriptor (numbered 3 or above),
  // so the socket is fully closed only once the handle is dropped too.
  std::optional<AbortHandle> abort_handle() override;
  // Anything to read, a hang-up or an error on the socket.
  bool ended_while_idle() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  int timeout_ms_ = 0;
  bool not_socket_ = false;  // learnt on the first read
};

}  // namespace tr::files
