#pragma once
// A session's reliable stream in the two shapes its users want: the hand-off
// frames (HandoffStream) and the file service and transfer jobs
// (files::DuplexStream). Dropping it closes the stream and releases the
// endpoint. Also the connector through which a file client opens each file
// stream of a pull: a new stream, the byte 'F' and the paste id in one write.

#include <memory>
#include <string>

#include "tr/cliphandoff/messages.hpp"
#include "tr/files/byte_stream.hpp"
#include "tr/files/stream.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::cliphandoff {

class SessionStream final : public files::DuplexStream, public HandoffStream {
 public:
  explicit SessionStream(stream::StreamHandle handle) : handle_(std::move(handle)) {}

  // HandoffStream
  base::Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override;
  base::Result<std::size_t, IoError> write(base::ByteView bytes) override;

  // files::DuplexStream
  files::IoResult read_exact(std::span<std::uint8_t> out) override;
  files::IoResult write_all(base::ByteView bytes) override;
  files::IoResult flush() override { return {}; }
  void abort() override { handle_.abort(); }
  std::optional<files::AbortHandle> abort_handle() override;

  // Sends what is queued and ends this side; the peer reads end of stream.
  void close() { stream::rstream_close(handle_); }
  stream::StreamHandle& handle() { return handle_; }

 private:
  stream::StreamHandle handle_;
};

files::FileIoError to_file_io_error(const IoError& e);

class HandoffConnector final : public files::StreamConnector {
 public:
  HandoffConnector(std::string id, std::shared_ptr<stream::StreamTable> table)
      : id_(std::move(id)), table_(std::move(table)) {}
  // A new file stream to the paste `id` on the other computer.
  files::StreamResult connect() override;
  base::Result<std::unique_ptr<SessionStream>, IoError> connect_stream();

 private:
  std::string id_;
  std::shared_ptr<stream::StreamTable> table_;
};

}  // namespace tr::cliphandoff
