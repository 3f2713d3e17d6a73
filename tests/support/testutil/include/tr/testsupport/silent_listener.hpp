#pragma once
// A listener on 127.0.0.1, at a port the system picks, whose connections are
// taken and never answered: a service that hangs, or a network that drops
// every packet after the handshake. Connections wait in the system's queue
// unless a test accepts one; hang_up() resets all of them and frees the
// port, so that a real service can take it over.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tr::testsupport {

class SilentListener {
 public:
  SilentListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener_, 0);
    // A service that takes the port over while connections taken here are
    // still held binds beside them only when both sides allow it.
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { hang_up(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // True once a connection came within the wait; it is held (still unanswered).
  bool accept_one(std::chrono::milliseconds wait) {
    pollfd p{listener_, POLLIN, 0};
    if (listener_ < 0 || ::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }

  // Closes the listener only (connections still queued are reset): those
  // taken stay held, unanswered, and the port is free for a real service.
  void stop_listening() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  // Reads what the connections taken so far have sent, until each has been
  // quiet for `quiet` (their requests read, so that closing them ends them
  // cleanly rather than resetting them).
  void read_taken(std::chrono::milliseconds quiet) {
    char buf[4096];
    for (int fd : accepted_) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {}
    }
  }

  // Closes the connections taken so far; the listener stays.
  void hang_up_taken() {
    for (int fd : accepted_) ::close(fd);
    accepted_.clear();
  }

  // Closes every connection (those still queued are reset) and the listener.
  void hang_up() {
    hang_up_taken();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace tr::testsupport
