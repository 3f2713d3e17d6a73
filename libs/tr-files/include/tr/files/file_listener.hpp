#pragma once
// A TCP listener for a FileServer: one accept thread ("tr-files-accept") and
// one thread per connection ("tr-files-lane"), at most `max_connections` at
// once (more are closed at once) and each ended after `idle_timeout` without
// a request.
//
// Anyone on this computer can connect, so connections that have not yet
// passed the hello are kept few and short: each has `hello_timeout` to send
// it, and at most `max_unauthenticated` wait at once — a new connection
// beyond that (or beyond `max_connections`) closes the oldest waiting one.
// However many idle connections are opened, the token holder's next one gets
// in, and the rest of the room stays for authenticated connections.
//
// The accept thread also lets go of the server's idle uploads once a second
// (expire_idle_uploads). When accept finds no descriptor free it waits for
// one of its connections to end, or 50 ms doubling to 1 s, and says so on
// standard error at most once a minute.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <thread>

#include "tr/base/result.hpp"
#include "tr/files/file_server.hpp"

namespace tr::files {

struct ListenerOptions {
  std::size_t max_connections = 128;
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  std::chrono::milliseconds hello_timeout = std::chrono::seconds(10);
  std::size_t max_unauthenticated = 64;
};

class FileListener {
 public:
  // Binds 127.0.0.1 on a port the system chooses.
  static tr::base::Result<std::unique_ptr<FileListener>, FileIoError> start(std::shared_ptr<FileServer> server,
                                                                            ListenerOptions opts = {});
  ~FileListener();
  std::uint16_t port() const { return port_; }
  std::size_t active_connections() const;
  void stop();

 private:
  FileListener() = default;
  void accept_loop();
  void admit(int c);
  // Under mu_: ends waiting connections past their hello deadline.
  void expire_hellos(std::chrono::steady_clock::time_point now);
  // Under mu_: shuts the longest-waiting connection down; false when none waits.
  bool evict_oldest_waiting();
  // A connection passed the hello; false when it was already shut down.
  bool authenticated(int c);

  struct Conn {
    std::chrono::steady_clock::time_point accepted;
    bool authenticated = false;
    bool evicted = false;  // shut down; its thread is on the way out
  };

  std::shared_ptr<FileServer> server_;
  ListenerOptions opts_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a connection ended, or the stop began
  std::map<int, Conn> conns_;   // sockets of live connections
  std::size_t evicted_ = 0;     // of conns_, those shut down and leaving
  std::uint64_t closed_ = 0;    // connections ended so far: each gave a descriptor back
};

}  // namespace tr::files
