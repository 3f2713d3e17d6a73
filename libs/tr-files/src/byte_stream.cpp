#include "tr/files/byte_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "tr/files/unique_fd.hpp"

namespace tr::files {

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
}

void FdStream::abort() { (void)::shutdown(fd_, SHUT_RDWR); }

std::optional<AbortHandle> FdStream::abort_handle() {
  int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return std::nullopt;
  auto owned = std::make_shared<UniqueFd>(dup);
  return AbortHandle([owned] { (void)::shutdown(owned->get(), SHUT_RDWR); });
}

bool FdStream::ended_while_idle() {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

void FdStream::set_read_timeout(std::chrono::milliseconds t) { timeout_ms_ = static_cast<int>(t.count()); }

IoResult FdStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  // With a time-out, a socket is read without waiting first and polled only
  // when it has nothing: a 4 MiB chunk arrives in many reads, and a poll
  // before each doubled the calls. Other descriptors are polled first.
  bool wait_first = false;
  while (got < out.size()) {
    if (timeout_ms_ > 0 && (wait_first || not_socket_)) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, timeout_ms_);
      if (r < 0) {
        if (errno == EINTR) continue;
        return tr::base::Err{errno_error(errno)};
      }
      if (r == 0) return tr::base::Err{FileIoError{IoKind::TimedOut, "read timed out"}};
    }
    ssize_t n;
    if (timeout_ms_ > 0 && !wait_first && !not_socket_) {
      n = ::recv(fd_, out.data() + got, out.size() - got, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK)) {
        if (errno == ENOTSOCK) not_socket_ = true;
        wait_first = true;
        continue;
      }
    } else {
      n = ::read(fd_, out.data() + got, out.size() - got);
      wait_first = false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return tr::base::Err{errno_error(errno)};
    }
    if (n == 0) return tr::base::Err{FileIoError{IoKind::UnexpectedEof, "unexpected end of file"}};
    got += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult FdStream::write_all(tr::base::ByteView bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + put, bytes.size() - put, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, bytes.data() + put, bytes.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tr::base::Err{errno_error(errno)};
    }
    put += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tr::files
