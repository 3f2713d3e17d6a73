#pragma once
// One running program per user and role. The first launch holds a lock file
// for its whole life and listens on a Unix socket in the runtime folder
// (owner-only, 0700); a later launch finds it, hands over its arguments and
// working folder, waits for the running one to confirm, and exits with
// status 0 without opening a window. A program without a window answers
// with its page's address as well ("ok\n" then "page <address>\n"), the only
// way into it. A socket left behind by a program that died is replaced.
//
// A program that is closing answers "closing" instead: the later launch then
// waits for it to be gone (its lock comes free when the process ends) and
// becomes the first itself, so that a relaunch during a stop opens the
// program rather than vanishing into the one that is going.
//
// The person's program and the host service agent (the same program started
// under the service's name, without a window) are separate roles with a
// socket and a lock each: either runs beside the other, and a launch only
// ever hands over to a program of its own role.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tr/base/result.hpp"

namespace tr::shell {

enum class InstanceRole { Window, HostAgent };

inline constexpr std::string_view kInstanceSocketName = "instance.sock";
inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kHostAgentSocketName = "host-agent.sock";
inline constexpr std::string_view kHostAgentLockName = "host-agent.lock";

// The socket and lock file names of a role, in the runtime folder.
struct InstanceFiles {
  std::string_view socket;
  std::string_view lock;
};
InstanceFiles instance_files(InstanceRole role);
inline constexpr std::size_t kMaxInstanceMessageBytes = 256 * 1024;
// How long a launch waits for a program that is starting or closing.
inline constexpr std::chrono::seconds kInstanceWait{20};

// What a second launch hands over.
struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const InstanceMessage&) const = default;
};

// {"args":[...],"cwd":"..."}; reading refuses anything else (a missing or
// wrongly typed field, other fields, more than 256 KiB).
std::string encode_instance_message(const InstanceMessage& message);
base::Result<InstanceMessage, std::string> decode_instance_message(std::string_view text);

class InstanceServer;

struct InstanceStart {
  // Set when this process is the first: it listens until destroyed.
  std::unique_ptr<InstanceServer> server;
  // True when the message went to the running program (this one should exit 0).
  bool forwarded = false;
  // What the running program told the launch it took over: the address of
  // its page when it runs without a window, else nothing.
  std::string page_address;
};

// Called on the listening thread "tr-instance" with each later launch's message.
using SecondInstanceFn = std::function<void(InstanceMessage)>;

// Becomes the first instance of `role` in `runtime_dir`, or forwards `mine`
// to it. Fails with a text when the folder or the socket cannot be used.
base::Result<InstanceStart, std::string> start_single_instance(const std::filesystem::path& runtime_dir,
                                                               const InstanceMessage& mine,
                                                               SecondInstanceFn on_second_instance,
                                                               InstanceRole role = InstanceRole::Window);

class InstanceServer {
 public:
  // Holds `lock_fd` (the instance lock, taken) until it is gone.
  InstanceServer(int listen_fd, std::filesystem::path socket_path, SecondInstanceFn on_second, int lock_fd = -1);
  ~InstanceServer();  // stops listening, removes the socket (the exit event) and lets the lock go
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // The program is closing: later launches are told so, and wait for it to
  // be gone instead of handing their arguments over.
  void set_closing();
  // A program without a window tells each later launch where its page is
  // (the address holds the run's key: only launches of this user are
  // answered). Empty: nothing is told.
  void set_page_address(std::string address);

 private:
  void run();
  void serve(int fd);
  int listen_fd_;
  int lock_fd_;
  std::atomic<bool> closing_{false};
  std::mutex page_mutex_;
  std::string page_address_;
  int stop_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  unsigned long bound_inode_ = 0;
  SecondInstanceFn on_second_;
  std::thread thread_;
};

}  // namespace tr::shell
