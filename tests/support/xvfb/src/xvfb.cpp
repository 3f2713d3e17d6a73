#include "tr/testsupport/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tr::testsupport {

std::unique_ptr<Xvfb> Xvfb::launch(const std::vector<std::string>& args, int start_wait_ms) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  // Made before the fork: the child of a threaded process must not allocate.
  const std::string fd = std::to_string(fds[1]);
  std::vector<std::string> words = args;
  for (auto& w : words)
    if (w == "{fd}") w = fd;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    close(fds[0]);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    dup2(devnull, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  auto server = std::unique_ptr<Xvfb>(new Xvfb(pid));
  // The server writes the display number and a line feed once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&p, 1, start_wait_ms) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return nullptr;
  server->display_ = ":" + number;
  return server;
}

std::unique_ptr<Xvfb> Xvfb::start(int width, int height, int start_wait_ms) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  return launch({"Xvfb", "-displayfd", "{fd}", "-screen", "0", screen, "-nolisten", "tcp", "-br", "-noreset"},
                start_wait_ms);
}

std::unique_ptr<Xvfb> Xvfb::start_xvnc(int width, int height, int start_wait_ms) {
  const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
  return launch({"Xvnc", "-displayfd", "{fd}", "-geometry", geometry, "-depth", "24", "-SecurityTypes", "None",
                 "-rfbport", "-1", "-nolisten", "tcp", "-noreset"},
                start_wait_ms);
}

Xvfb::~Xvfb() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace tr::testsupport
