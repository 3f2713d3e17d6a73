#include "tr/files/file_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"

namespace tr::files {
namespace {

// Leaves the live-connection set and closes its socket in one step, under the
// listener's lock: a stop never shuts down a descriptor number that was
// already reused, and an accept waiting for a descriptor finds this one free
// when it is woken.
class TrackedStream final : public ByteStream {
 public:
  using OnClose = std::function<void(std::unique_ptr<FdStream>)>;
  TrackedStream(int fd, OnClose on_close) : inner_(std::make_unique<FdStream>(fd)), on_close_(std::move(on_close)) {}
  ~TrackedStream() override { on_close_(std::move(inner_)); }
  FdStream& inner() { return *inner_; }
  IoResult read_exact(std::span<std::uint8_t> out) override { return inner_->read_exact(out); }
  IoResult write_all(tr::base::ByteView b) override { return inner_->write_all(b); }
  IoResult flush() override { return inner_->flush(); }

 private:
  std::unique_ptr<FdStream> inner_;
  OnClose on_close_;
};

// Failures of accept that mean the process (or the system) has no room for
// another connection now: trying again at once only burns a core.
bool short_of_room(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(50);
constexpr auto kLongestAcceptRetry = std::chrono::milliseconds(1000);
constexpr auto kShortageReportEvery = std::chrono::minutes(1);

}  // namespace

tr::base::Result<std::unique_ptr<FileListener>, FileIoError> FileListener::start(std::shared_ptr<FileServer> server,
                                                                                 ListenerOptions opts) {
  std::unique_ptr<FileListener> l(new FileListener());
  l->server_ = std::move(server);
  l->opts_ = opts;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tr::base::Err{errno_error(errno, "socket")};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return tr::base::Err{errno_error(e, "bind")};
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  l->listen_fd_ = fd;
  l->port_ = ntohs(a.sin_port);
  FileListener* self = l.get();
  auto t = tr::base::spawn_named("tr-files-accept", [self] { self->accept_loop(); });
  if (!t) {
    ::close(fd);
    return tr::base::Err{FileIoError{IoKind::Other, t.error()}};
  }
  l->accept_thread_ = std::move(*t);
  return l;
}

FileListener::~FileListener() { stop(); }

std::size_t FileListener::active_connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void FileListener::accept_loop() {
  using Clock = std::chrono::steady_clock;
  // Idle uploads are let go from here too, so their descriptors come back
  // even when no one begins another upload.
  constexpr auto kUploadSweep = std::chrono::seconds(1);
  // The longest wait of one round, so hellos expire on time whatever waits.
  constexpr auto kRound = std::chrono::milliseconds(100);
  auto next_sweep = Clock::now() + kUploadSweep;
  // While accept has no room: when to try again (a connection of ours
  // ending frees a descriptor and brings it forward), and the wait after the
  // next failure.
  std::optional<Clock::time_point> retry_at;
  std::chrono::milliseconds retry_wait = kFirstAcceptRetry;
  std::uint64_t closed_before = 0;
  std::optional<Clock::time_point> reported;
  while (!stopping_.load()) {
    bool ready = false;
    if (retry_at) {
      std::unique_lock lock(mu_);
      const bool woken = cv_.wait_until(lock, std::min(*retry_at, Clock::now() + kRound),
                                        [&] { return stopping_.load() || closed_ != closed_before; });
      if (woken || Clock::now() >= *retry_at) retry_at.reset();
    } else {
      pollfd p{listen_fd_, POLLIN, 0};
      ready = ::poll(&p, 1, static_cast<int>(kRound.count())) > 0;
    }
    const auto now = Clock::now();
    {
      std::lock_guard lock(mu_);
      expire_hellos(now);
    }
    if (now >= next_sweep) {
      expire_idle_uploads(*server_);
      next_sweep = now + kUploadSweep;
    }
    if (!ready) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      const int err = errno;
      if (!short_of_room(err)) continue;
      {
        std::lock_guard lock(mu_);
        closed_before = closed_;
      }
      retry_at = now + retry_wait;
      retry_wait = std::min(retry_wait * 2, kLongestAcceptRetry);
      if (!reported || now - *reported >= kShortageReportEvery) {
        tr::base::diag("file service: no room to accept a connection (" + errno_error(err).text +
                       "); waiting for a descriptor to be free");
        reported = now;
      }
      continue;
    }
    retry_wait = kFirstAcceptRetry;
    admit(c);
  }
}

void FileListener::expire_hellos(std::chrono::steady_clock::time_point now) {
  for (auto& [fd, conn] : conns_) {
    if (conn.authenticated || conn.evicted || now - conn.accepted < opts_.hello_timeout) continue;
    ::shutdown(fd, SHUT_RDWR);
    conn.evicted = true;
    ++evicted_;
  }
}

bool FileListener::evict_oldest_waiting() {
  Conn* oldest = nullptr;
  int oldest_fd = -1;
  for (auto& [fd, conn] : conns_) {
    if (conn.authenticated || conn.evicted) continue;
    if (!oldest || conn.accepted < oldest->accepted) {
      oldest = &conn;
      oldest_fd = fd;
    }
  }
  if (!oldest) return false;
  ::shutdown(oldest_fd, SHUT_RDWR);
  oldest->evicted = true;
  ++evicted_;
  return true;
}

bool FileListener::authenticated(int c) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(c);
  if (it == conns_.end() || it->second.evicted) return false;
  it->second.authenticated = true;
  return true;
}

void FileListener::admit(int c) {
  {
    std::lock_guard lock(mu_);
    std::size_t waiting = 0;
    for (const auto& [fd, conn] : conns_) waiting += !conn.authenticated && !conn.evicted;
    // A connection that has left its room to the newcomer still counts until
    // its thread is gone, but never keeps the newcomer out.
    const bool full = conns_.size() - evicted_ >= opts_.max_connections;
    if ((full || waiting >= opts_.max_unauthenticated) && !evict_oldest_waiting() && full) {
      ::close(c);
      return;
    }
    conns_[c] = Conn{std::chrono::steady_clock::now(), false, false};
  }
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto t = tr::base::spawn_named("tr-files-lane", [this, c] {
    auto stream = std::make_unique<TrackedStream>(c, [this, c](std::unique_ptr<FdStream> socket) {
      std::lock_guard lock(mu_);
      auto it = conns_.find(c);
      if (it != conns_.end()) {
        if (it->second.evicted) --evicted_;
        conns_.erase(it);
      }
      socket.reset();
      ++closed_;
      cv_.notify_all();
    });
    FdStream& inner = stream->inner();
    inner.set_read_timeout(opts_.hello_timeout);
    (void)serve_files_conn(server_, std::move(stream), [this, c, &inner] {
      if (!authenticated(c)) return false;
      inner.set_read_timeout(opts_.idle_timeout);
      return true;
    });
  });
  if (t) {
    t->detach();
  } else {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    ::close(c);
  }
}

void FileListener::stop() {
  if (stopping_.exchange(true)) return;
  {
    // Taken so that an accept thread waiting for a descriptor cannot miss the wake-up.
    std::lock_guard lock(mu_);
  }
  cv_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::unique_lock lock(mu_);
  for (const auto& [c, conn] : conns_) ::shutdown(c, SHUT_RDWR);
  // Connection threads end once their socket is shut down; bounded wait.
  cv_.wait_for(lock, std::chrono::seconds(15), [&] { return conns_.empty(); });
}

}  // namespace tr::files
