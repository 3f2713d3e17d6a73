#include "tr/cliphandoff/session_stream.hpp"

namespace tr::cliphandoff {

using base::Err;

base::Result<std::size_t, IoError> SessionStream::read(std::span<std::uint8_t> out) {
  return stream::rstream_read(handle_, out);
}

base::Result<std::size_t, IoError> SessionStream::write(base::ByteView bytes) {
  return stream::rstream_write(handle_, bytes);
}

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
  if (auto r = cliphandoff::read_exact(*this, out); !r) return Err{to_file_io_error(r.error())};
  return {};
}

files::IoResult SessionStream::write_all(base::ByteView bytes) {
  if (auto r = cliphandoff::write_all(*this, bytes); !r) return Err{to_file_io_error(r.error())};
  return {};
}

std::optional<files::AbortHandle> SessionStream::abort_handle() {
  // The handle keeps the endpoint alive until it is dropped.
  return files::AbortHandle([h = handle_.abort_handle()] { h(); });
}

base::Result<std::unique_ptr<SessionStream>, IoError> HandoffConnector::connect_stream() {
  auto opened = stream::rstream_open(table_);
  if (!opened) return Err{std::move(opened).error()};
  auto s = std::make_unique<SessionStream>(std::move(*opened));
  std::string prefix(1, static_cast<char>(kFilePrefix));
  prefix += id_;
  if (auto w = cliphandoff::write_all(*s, base::ByteView(reinterpret_cast<const std::uint8_t*>(prefix.data()),
                                                         prefix.size()));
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

}  // namespace tr::cliphandoff
