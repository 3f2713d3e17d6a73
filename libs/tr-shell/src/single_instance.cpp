#include "tr/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "tr/base/json.hpp"
#include "tr/base/thread.hpp"
#include "tr/base/unique_fd.hpp"

namespace tr::shell {
namespace {

constexpr int kIoTimeoutMs = 3000;
constexpr std::string_view kAck = "ok\n";
constexpr std::string_view kPageLine = "page ";
// The most a running program answers: the acknowledgement and an address.
constexpr std::size_t kMaxReplyBytes = 4096;
constexpr std::string_view kClosing = "closing\n";
// Between two looks at a program that is starting or closing.
constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::string sys_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

using Fd = base::UniqueFd;

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; false on a timeout or too much data.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  while (true) {
    if (!wait_fd(fd, POLLIN, kIoTimeoutMs)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
  }
}

base::Result<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return base::Err{"socket path is too long: " + p};
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Connects to a running instance; -1 with errno when none answers.
int connect_to(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
  base::Json j = base::Json::object();
  j["args"] = base::Json::array();
  for (const auto& a : message.args) j["args"].push_back(a);
  j["cwd"] = message.cwd;
  return base::dump_json(j);
}

base::Result<InstanceMessage, std::string> decode_instance_message(std::string_view text) {
  if (text.size() > kMaxInstanceMessageBytes) return base::Err{std::string("message is too long")};
  auto parsed = base::parse_json(text, 4);
  if (!parsed) return base::Err{parsed.error().text};
  const base::Json& j = *parsed;
  if (!j.is_object() || j.size() != 2) return base::Err{std::string("message must be an object of args and cwd")};
  auto args = base::field(j, "args");
  if (!args || !(*args)->is_array()) return base::Err{std::string("field `args` must be an array")};
  InstanceMessage m;
  for (const auto& a : **args) {
    if (!a.is_string()) return base::Err{std::string("field `args` must hold strings")};
    m.args.push_back(a.get<std::string>());
  }
  auto cwd = base::read_string(j, "cwd");
  if (!cwd) return base::Err{cwd.error().text};
  m.cwd = std::move(*cwd);
  return m;
}

InstanceFiles instance_files(InstanceRole role) {
  if (role == InstanceRole::HostAgent) return {kHostAgentSocketName, kHostAgentLockName};
  return {kInstanceSocketName, kInstanceLockName};
}

namespace {

// Gone: the program closed its socket with this launch still waiting in its
// queue, as a program on its way out does.
enum class Handover { Forwarded, Closing, Gone, NoOne };

// Hands `mine` to the program listening at `addr`, if one does; the page
// address it answered with goes to `page`.
base::Result<Handover, std::string> hand_over(const sockaddr_un& addr, const InstanceMessage& mine, std::string& page) {
  const int fd = connect_to(addr);
  if (fd < 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return Handover::NoOne;
    return base::Err{sys_error("cannot reach the running instance")};
  }
  Fd conn(fd);
  // Only a program of the same user is trusted with the arguments.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
    return base::Err{std::string("the instance socket belongs to another user")};
  std::string reply;
  errno = 0;
  if (!write_all(conn.get(), encode_instance_message(mine)) || ::shutdown(conn.get(), SHUT_WR) != 0 ||
      !read_all(conn.get(), reply, kMaxReplyBytes)) {
    if (reply.empty() && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN)) return Handover::Gone;
    return base::Err{std::string("the running Tovak Remote did not answer")};
  }
  if (reply.starts_with(kAck)) {
    // A program of an older build answers the acknowledgement alone.
    std::string_view rest = std::string_view(reply).substr(kAck.size());
    if (rest.starts_with(kPageLine) && rest.ends_with('\n')) {
      rest = rest.substr(kPageLine.size(), rest.size() - kPageLine.size() - 1);
      // An address is printable text: nothing else goes on to a terminal.
      if (std::all_of(rest.begin(), rest.end(), [](char c) { return c > ' ' && c < 0x7f; })) page = std::string(rest);
    }
    return Handover::Forwarded;
  }
  if (reply == kClosing) return Handover::Closing;
  return base::Err{std::string("the running Tovak Remote did not answer")};
}

// Takes the lock without waiting: true when taken, false when another holds it.
base::Result<bool, std::string> try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return base::Err{sys_error("cannot take the instance lock")};
  }
}

}  // namespace

base::Result<InstanceStart, std::string> start_single_instance(const std::filesystem::path& runtime_dir,
                                                               const InstanceMessage& mine,
                                                               SecondInstanceFn on_second_instance, InstanceRole role) {
  const InstanceFiles files = instance_files(role);
  const auto socket_path = runtime_dir / files.socket;
  auto addr = socket_address(socket_path);
  if (!addr) return base::Err{std::move(addr.error())};

  Fd lock(::open((runtime_dir / files.lock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return base::Err{sys_error("cannot open the instance lock")};
  const auto give_up = std::chrono::steady_clock::now() + kInstanceWait;
  for (;;) {
    auto taken = try_lock(lock.get());
    if (!taken) return base::Err{std::move(taken).error()};
    // Whoever listens is asked first, lock or not: a program of an older
    // build listens without holding the lock.
    std::string page;
    auto handed = hand_over(*addr, mine, page);
    if (!handed) return base::Err{std::move(handed).error()};
    if (*handed == Handover::Forwarded) {
      InstanceStart start;
      start.forwarded = true;
      start.page_address = std::move(page);
      return start;
    }
    if (*taken && *handed == Handover::NoOne) break;
    // Held by a program that is starting (not listening yet) or closing:
    // this launch waits for it.
    if (*taken) ::flock(lock.get(), LOCK_UN);
    if (std::chrono::steady_clock::now() >= give_up)
      return base::Err{std::string(*handed == Handover::NoOne ? "the running Tovak Remote did not answer"
                                                              : "the closing Tovak Remote did not end")};
    std::this_thread::sleep_for(kRetryPause);
  }

  // Nobody listens: a socket file left by a program that died goes.
  ::unlink(socket_path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return base::Err{sys_error("cannot create the instance socket")};
  const mode_t old_mask = ::umask(0177);
  const int rc = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old_mask);
  if (rc != 0) return base::Err{sys_error("cannot bind the instance socket")};
  if (::listen(listener.get(), 8) != 0) return base::Err{sys_error("cannot listen on the instance socket")};
  InstanceStart start;
  start.server =
      std::make_unique<InstanceServer>(listener.release(), socket_path, std::move(on_second_instance), lock.release());
  return start;
}

InstanceServer::InstanceServer(int listen_fd, std::filesystem::path socket_path, SecondInstanceFn on_second,
                               int lock_fd)
    : listen_fd_(listen_fd), lock_fd_(lock_fd), socket_path_(std::move(socket_path)), on_second_(std::move(on_second)) {
  struct stat st {};
  if (::stat(socket_path_.c_str(), &st) == 0) bound_inode_ = st.st_ino;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  auto t = base::spawn_named("tr-instance", [this] { run(); });
  if (t) thread_ = std::move(*t);
}

InstanceServer::~InstanceServer() {
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  // Remove the socket only while it is still ours (a later first instance
  // may have replaced a socket it took for stale).
  struct stat now {};
  if (::stat(socket_path_.c_str(), &now) == 0 && now.st_ino == bound_inode_) ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
  // Last: a launch waiting for this program to go may start now.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceServer::set_closing() { closing_ = true; }

void InstanceServer::set_page_address(std::string address) {
  // A line of its own: an address with a line break in it is not told.
  if (address.find_first_of("\n\r") != std::string::npos) address.clear();
  std::lock_guard lock(page_mutex_);
  page_address_ = std::move(address);
}

void InstanceServer::run() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int rc = ::poll(p, stop_pipe_[0] >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void InstanceServer::serve(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
  std::string text;
  if (!read_all(fd, text, kMaxInstanceMessageBytes)) return;
  auto message = decode_instance_message(text);
  if (!message) return;
  if (closing_) {
    (void)write_all(fd, kClosing);
    return;
  }
  std::string reply(kAck);
  {
    std::lock_guard lock(page_mutex_);
    if (!page_address_.empty()) reply.append(kPageLine).append(page_address_).append("\n");
  }
  (void)write_all(fd, reply);
  if (on_second_) on_second_(std::move(*message));
}

}  // namespace tr::shell
