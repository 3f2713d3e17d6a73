/*
 * Opens TCP connections with a bounded connect time and lets running work be cancelled or asked to
 * pause. connect_tcp connects in non-blocking mode, then returns a blocking stream with send and
 * receive timeouts. CancelToken keeps abort handles under a mutex and its state in an atomic, so
 * that a handle registered during a cancel is still run.
 */
#include "tr/files/stream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "tr/files/unique_fd.hpp"

namespace tr::files {
namespace {

tr::base::Result<void, FileIoError> wait_connected(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left truncates to 0 and counts as expired. The check also keeps a
    // negative timeout from poll, which would wait forever.
    if (left.count() <= 0) return tr::base::Err{FileIoError{IoKind::TimedOut, "connection timed out", ETIMEDOUT}};
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return tr::base::Err{errno_error(errno)};
    }
    if (r == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // poll also reports the socket as ready when the connect failed; SO_ERROR holds the actual
    // outcome.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return tr::base::Err{errno_error(errno)};
    if (err != 0) return tr::base::Err{errno_error(err)};
    return {};
  }
}

bool set_timeout(int fd, int option, std::chrono::seconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count());
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

StreamResult connect_tcp(const tr::base::SocketAddr& address, std::chrono::milliseconds connect_timeout) {
  sockaddr_storage sa{};
  socklen_t sa_len = address.to_sockaddr(sa);
  UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return tr::base::Err{errno_error(errno)};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sa_len) != 0) {
    if (errno != EINPROGRESS) return tr::base::Err{errno_error(errno)};
    if (auto w = wait_connected(fd.get(), connect_timeout); !w) return tr::base::Err{w.error()};
  }
  // Blocking mode is restored because the two socket timeouts set below apply to calls that block.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return tr::base::Err{errno_error(errno)};
  int one = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      !set_timeout(fd.get(), SO_RCVTIMEO, kTcpIoTimeout) || !set_timeout(fd.get(), SO_SNDTIMEO, kTcpIoTimeout)) {
    return tr::base::Err{errno_error(errno)};
  }
  return std::unique_ptr<DuplexStream>(std::make_unique<FdStream>(fd.release()));
}

// A handle that arrives after cancellation is run at once in the calling thread, outside the lock,
// instead of being stored.
void CancelToken::register_abort(std::optional<AbortHandle> handle) {
  if (!handle) return;
  {
    std::lock_guard lock(mu_);
    if (!cancelled()) {
      handles_.push_back(std::move(*handle));
      return;
    }
  }
  (*handle)();
}

void CancelToken::cancel() {
  // The state is set before the lock is taken: a concurrent register_abort either stores its
  // handle in time for the swap below or sees the cancelled state and runs it itself.
  state_.store(static_cast<std::uint8_t>(State::Cancelled), std::memory_order_release);
  std::lock_guard lock(mu_);
  std::vector<AbortHandle> taken;
  taken.swap(handles_);
  for (auto& h : taken) h();
}

// Succeeds only from Active, so a pause request cannot overwrite a cancellation, and a second
// request returns false.
bool CancelToken::request_pause() {
  auto expected = static_cast<std::uint8_t>(State::Active);
  return state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(State::PauseRequested),
                                        std::memory_order_acq_rel);
}

std::size_t CancelToken::registered() const {
  std::lock_guard lock(mu_);
  return handles_.size();
}

}  // namespace tr::files
