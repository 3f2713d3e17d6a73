#pragma once
// One stream of a session's file stream endpoint in the two shapes its users
// want: the frames of the hand-off (HandoffStream) and the file service and
// transfer jobs (files::DuplexStream). Dropping it closes the stream and
// releases the endpoint.
//
// File streams ('F'): the sending side opens them through a connector (a new
// stream, the byte 'F' and the 16-byte id in one write) and runs a file
// client's uploads over them; the receiving side reads the id and serves the
// stream with the file server the id names.

#include <functional>
#include <memory>
#include <string>

#include "tr/files/byte_stream.hpp"
#include "tr/files/file_server.hpp"
#include "tr/files/stream.hpp"
#include "tr/files/transfer_records.hpp"
#include "tr/session_files/frame.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::session_files {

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
  // Each stream on the table `table` gives at that moment.
  HandoffConnector(std::string id, std::function<std::shared_ptr<stream::StreamTable>()> table)
      : id_(std::move(id)), table_(std::move(table)) {}
  // Each stream on `table`.
  HandoffConnector(std::string id, std::shared_ptr<stream::StreamTable> table)
      : HandoffConnector(std::move(id), [table = std::move(table)] { return table; }) {}
  // A new file stream to the paste `id` on the other computer.
  files::StreamResult connect() override;
  base::Result<std::unique_ptr<SessionStream>, IoError> connect_stream();

 private:
  std::string id_;
  std::function<std::shared_ptr<stream::StreamTable>()> table_;
};

// The options of every upload over a session's file streams.
files::TransferOpts handoff_upload_opts();

// Who serves the file streams the other computer opens.
struct FileStreamServers {
  // Serves a stream to this computer's shared folders; empty: such streams
  // are closed unserved.
  std::function<files::IoResult(std::unique_ptr<files::DuplexStream>)> shared_folders;
  // The file server of the paste with this id, or nullptr (the stream is
  // then closed unserved).
  std::function<std::shared_ptr<files::FileServer>(const std::string& paste_id)> paste;
};

// A file stream whose prefix 'F' was read: reads its id and serves it until
// the connection ends. An id cut short is "unexpected end of file".
base::Result<void, IoError> serve_file_stream(std::unique_ptr<SessionStream> s, const FileStreamServers& servers);

}  // namespace tr::session_files
