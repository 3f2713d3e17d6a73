/*
 * Adapts a multiplexed stream handle to the file-transfer interface and handles the opening of a
 * file stream at both ends. The connecting side opens a stream and sends a prefix byte and an id;
 * the serving side reads the id and hands the stream to the server it selects. Errors from the
 * stream layer are translated into file I/O errors on the way to transfer code.
 */
#include "tr/session_files/session_stream.hpp"

#include "tr/base/utf8.hpp"

namespace tr::session_files {

using base::Err;

base::Result<std::size_t, IoError> SessionStream::read(std::span<std::uint8_t> out) {
  return stream::rstream_read(handle_, out);
}

base::Result<std::size_t, IoError> SessionStream::write(base::ByteView bytes) {
  return stream::rstream_write(handle_, bytes);
}

// The kind is tested before the text, so a reset stays ConnectionReset whatever its message says.
// Kinds without a case fall through to the text check and then to Other, with the message kept.
files::FileIoError to_file_io_error(const IoError& e) {
  switch (e.kind) {
    case stream::IoErrorKind::ConnectionReset: return {files::IoKind::ConnectionReset, e.text};
    case stream::IoErrorKind::TimedOut: return {files::IoKind::TimedOut, e.text};
    default: break;
  }
  if (e.text == "unexpected end of file") return {files::IoKind::UnexpectedEof, e.text};
  return {files::IoKind::Other, e.text};
}

files::IoResult SessionStream::read_exact(std::span<std::uint8_t> out) {
  if (auto r = session_files::read_exact(*this, out); !r) return Err{to_file_io_error(r.error())};
  return {};
}

files::IoResult SessionStream::write_all(base::ByteView bytes) {
  if (auto r = session_files::write_all(*this, bytes); !r) return Err{to_file_io_error(r.error())};
  return {};
}

std::optional<files::AbortHandle> SessionStream::abort_handle() {
  // The handle keeps the endpoint alive until it is dropped.
  return files::AbortHandle([h = handle_.abort_handle()] { h(); });
}

// On success the prefix and id are already sent, so the caller's first write is file protocol
// data.
base::Result<std::unique_ptr<SessionStream>, IoError> HandoffConnector::connect_stream() {
  auto opened = stream::rstream_open(table_());
  if (!opened) return Err{std::move(opened).error()};
  auto s = std::make_unique<SessionStream>(std::move(*opened));
  // No length or terminator follows the id, so id_ must be exactly kPasteIdLen bytes: the server
  // would take the next bytes sent as the rest of a shorter one.
  std::string prefix(1, static_cast<char>(kFilePrefix));
  prefix += id_;
  if (auto w = session_files::write_all(
          *s, base::ByteView(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
      !w) {
    s->close();
    return Err{std::move(w).error()};
  }
  return s;
}

files::StreamResult HandoffConnector::connect() {
  auto s = connect_stream();
  if (!s) return Err{to_file_io_error(s.error())};
  return std::unique_ptr<files::DuplexStream>(std::move(*s));
}

files::TransferOpts handoff_upload_opts() {
  files::TransferOpts o;
  o.lanes = 4;
  o.chunk_size = 4'194'304;
  o.max_retries = 5;
  o.reconnect_secs = 60;
  o.cdc = false;
  o.delta = false;
  o.verify = files::VerifyMode::Chunks;
  o.conflict = files::ConflictPolicy::Rename;
  return o;
}

// The caller must already have consumed the prefix byte, as reading starts at the id. An id that
// names no server closes the stream and still returns success; only a failed read or failed
// serving is an error.
base::Result<void, IoError> serve_file_stream(std::unique_ptr<SessionStream> s, const FileStreamServers& servers) {
  base::Bytes id(kPasteIdLen);
  if (auto r = session_files::read_exact(*s, id); !r) return r;
  const std::string_view id_text(reinterpret_cast<const char*>(id.data()), id.size());
  if (id_text == kSharedFoldersId) {
    if (!servers.shared_folders) {
      s->close();
      return base::ok_result;
    }
    auto served = servers.shared_folders(std::move(s));
    if (!served) return Err{IoError(stream::IoErrorKind::Other, served.error().text)};
    return base::ok_result;
  }
  // The id comes from the peer and may not be valid UTF-8, hence the lossy conversion before
  // lookup. An unset paste callback is treated like an unknown id.
  auto server = servers.paste ? servers.paste(base::utf8_lossy(id_text)) : nullptr;
  if (!server) {
    s->close();
    return base::ok_result;
  }
  auto served = files::serve_files_conn(std::move(server), std::move(s));
  if (!served) return Err{IoError(stream::IoErrorKind::Other, served.error().text)};
  return base::ok_result;
}

}  // namespace tr::session_files
