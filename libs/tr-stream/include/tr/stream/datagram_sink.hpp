#pragma once
// Where the reliable streams of one connection put their datagrams. The
// session link implements it over a sealed lane; tests use an in-memory pipe.
// A table calls its sink from one thread at a time (any of its callers'),
// never while holding a lock of its own, and in the order the datagrams
// were made; a sink may block.

#include <cstddef>
#include <span>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/stream/io_error.hpp"

namespace tr::stream {

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;

  // Sends one datagram.
  virtual tr::base::Result<void, IoError> send_datagram(tr::base::ByteView bytes) = 0;

  // Sends buffer[previous end, end) for each end offset in order (the first
  // datagram starts at 0). One that fails is dropped and the rest still go:
  // the streams recover lost datagrams themselves.
  virtual void send_datagrams(tr::base::ByteView buffer, std::span<const std::size_t> ends) {
    std::size_t from = 0;
    for (std::size_t end : ends) {
      if (end < from || end > buffer.size()) break;
      (void)send_datagram(buffer.subspan(from, end - from));
      from = end;
    }
  }
};

}  // namespace tr::stream
