#pragma once
// A TCP listener for a FileServer: one accept thread ("tr-files-accept") and
// one thread per connection ("tr-files-lane"), at most `max_connections` at
// once (more are closed at once) and each ended after `idle_timeout` without
// a request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tr/base/result.hpp"
#include "tr/files/file_server.hpp"

namespace tr::files {

struct ListenerOptions {
  std::size_t max_connections = 128;
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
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

  std::shared_ptr<FileServer> server_;
  ListenerOptions opts_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> conns_;  // sockets of live connections
};

}  // namespace tr::files
