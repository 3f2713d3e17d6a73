/*
 * Starts a program with posix_spawn, then uses one poll loop to feed its input and drain both
 * output streams, so that neither side can block the other on a full buffer. The loop ends when
 * all three parent ends are closed, or early at the limit, on a poll error or when this process is
 * stopping. After an early end the program is killed. In either case it is then waited for, and
 * its exit status is weighed against any write error to choose the result.
 */
#include "tr/devices/program_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

// POSIX leaves this declaration to the program; the child is given this environment unchanged.
extern char** environ;

#include "tr/base/stop.hpp"

namespace tr::devices {
namespace {

// How often a wait for the program looks whether this one is closing.
constexpr long long kStopCheckMs = 200;

using base::Err;

std::string errno_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Sole owner of one descriptor, with -1 for none. It cannot be copied, as two owners would close
// the same number twice, and reset may be called again without harm.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

// The print code compares errors with this text, so equal arguments must give equal text.
std::string did_not_finish_text(const std::string& path, std::chrono::milliseconds limit) {
  return path + " did not finish within " + std::to_string(limit.count() / 1000) + " s";
}

base::Result<ProgramOutput, std::string> run_program(const std::string& path, const std::vector<std::string>& args,
                                                     std::string_view input, std::chrono::milliseconds limit) {
  // Standard input is a socket so a reader that quits early gives EPIPE on
  // send (MSG_NOSIGNAL) instead of a SIGPIPE for the whole program.
  int in_pair[2], out_pipe[2], err_pipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return Err{errno_text(errno)};
  Fd in_parent(in_pair[0]), in_child(in_pair[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Err{errno_text(errno)};
  Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Err{errno_text(errno)};
  Fd err_parent(err_pipe[0]), err_child(err_pipe[1]);
  ::shutdown(in_child.fd, SHUT_WR);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The ends above are close-on-exec; the copies made by dup2 are not, so the program keeps just
  // its three standard streams from them.
  posix_spawn_file_actions_adddup2(&actions, in_child.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_child.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_child.fd, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code and does not report it through errno.
  if (spawned != 0) return Err{errno_text(spawned)};
  // The parent must drop its copies of the child's ends: while it holds a write end, the pipe
  // cannot reach its end and the loop would run to the limit.
  in_child.reset();
  out_child.reset();
  err_child.reset();

  ProgramOutput result;
  std::optional<std::string> write_error;
  std::size_t written = 0;
  // With nothing to send, the program sees the end of its input at once.
  if (input.empty()) in_parent.reset();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::stop_token stop = base::process_stop_token();
  bool timed_out = false;
  while (out_parent.fd >= 0 || err_parent.fd >= 0 || in_parent.fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (in_parent.fd >= 0) fds[n++] = {in_parent.fd, POLLOUT, 0};
    if (out_parent.fd >= 0) fds[n++] = {out_parent.fd, POLLIN, 0};
    if (err_parent.fd >= 0) fds[n++] = {err_parent.fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The program is also given up when this one closes.
    if (left.count() <= 0 || stop.stop_requested()) {
      timed_out = true;
      break;
    }
    // Wakes at least every kStopCheckMs to look at the stop token, even when the limit is far off.
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), kStopCheckMs)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Takes the same way out as a timeout, so the program is killed and reaped; the saved text
      // then wins over the timeout text.
      write_error = errno_text(errno);
      timed_out = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_parent.fd) {
        // Sends what fits now and goes on from `written` in a later round; a blocking send would
        // leave the outputs undrained.
        const ssize_t sent =
            ::send(in_parent.fd, input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          write_error = errno_text(errno);
          in_parent.reset();
        } else if (sent == 0) {
          write_error = "failed to write whole buffer";
          in_parent.reset();
        } else {
          written += static_cast<std::size_t>(sent);
          // Closing the socket is how the program learns that its input is complete.
          if (written == input.size()) in_parent.reset();
        }
        continue;
      }
      Fd& source = fds[i].fd == out_parent.fd ? out_parent : err_parent;
      std::string& sink = fds[i].fd == out_parent.fd ? result.out : result.err;
      char buf[4096];
      const ssize_t got = ::read(source.fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        source.reset();
      }
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // Also needed after a kill, or the ended program would stay behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err{errno_text(errno)};
  }
  if (timed_out) {
    if (write_error) return Err{*write_error};
    return Err{did_not_finish_text(path, limit)};
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (write_error && result.exit_status == 0) return Err{*write_error};
  return result;
}

}  // namespace tr::devices
