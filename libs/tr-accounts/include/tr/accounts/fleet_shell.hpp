#pragma once
// The fleet remote shell: a terminal on a device of the organisation's fleet,
// relayed by the service as a byte pipe. Opening asks the service for a pipe
// and a ticket, presents the ticket in the first frame, and starts a reader
// thread that polls the pipe and turns the device side's frames into events
// "fleet://shell/{pipe id}" for the page: {"data":[bytes]} for output,
// {"exit":n} once, {"error":"text"} once; exit and error end the reader.
//
// Pipe ids come from the service and go into request paths and event names,
// so they must match [A-Za-z0-9_-]{1,64}. Between polls that bring nothing the
// reader waits, doubling from 50 ms up to 2 s, and starts again at once when
// output arrives.
//
// Commands (all asynchronous; they block on the network and run on the pool):
//   fleet_shell_open {deviceId: u64, cols: u16, rows: u16} -> pipe id (string)
//       "not signed in to an organisation", "no pipe id", "no ticket", "invalid pipe id", or the service's text
//   fleet_shell_write {id: string, data: [u8...]} -> null      "no such shell", or the service's text
//   fleet_shell_resize {id: string, cols: u16, rows: u16} -> null
//   fleet_shell_close {id: string} -> null, always

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tr/accounts/fleet_token.hpp"
#include "tr/accounts/shell_frame.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::accounts {

inline constexpr std::size_t kMaxPipeIdChars = 64;
inline constexpr std::string_view kShellEventPrefix = "fleet://shell/";

// Hands one event to the page's listeners; failures are the caller's to ignore.
using EmitEvent = std::function<void(const std::string& name, const base::Json& payload)>;

struct FleetShellConfig {
  std::string base;                         // service base address, no trailing '/'
  std::function<std::string()> read_token;  // the stored fleet token, empty when none
  EmitEvent emit;
  std::chrono::milliseconds first_backoff{50};
  std::chrono::milliseconds max_backoff{2000};
};

// The program's configuration: rdv_base_url() and the token `tokens` holds,
// read anew at every open.
FleetShellConfig make_fleet_shell_config(std::shared_ptr<const FleetTokenStore> tokens, EmitEvent emit);

class FleetShell {
 public:
  FleetShell(std::string pipe_id, std::string token) : pipe_id_(std::move(pipe_id)), token_(std::move(token)) {}
  const std::string& pipe_id() const { return pipe_id_; }
  const std::string& token() const { return token_; }

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Sets the flag and wakes a reader that waits between polls.
  void close();
  // Waits up to `d`; false when the shell was closed meanwhile.
  bool pause(std::chrono::milliseconds d);

  // For tests and shutdown: whether the reader has ended, and waiting for it.
  bool reader_done() const;
  bool wait_reader_done(std::chrono::milliseconds timeout) const;
  void mark_reader_done();

 private:
  std::string pipe_id_;
  std::string token_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool reader_done_ = false;
};

// The registered shells by pipe id. The lock is held only to look up, insert
// or remove, never across a network call.
class FleetShellState {
 public:
  std::shared_ptr<FleetShell> find(std::string_view id) const;
  void put(std::shared_ptr<FleetShell> shell);
  std::shared_ptr<FleetShell> take(std::string_view id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FleetShell>, std::less<>> shells_;
};

bool is_valid_pipe_id(std::string_view id);

base::Result<std::shared_ptr<FleetShell>, std::string> find_shell(const FleetShellState& state, std::string_view id);
base::Result<void, std::string> send_shell_frame(const FleetShellConfig& config, const FleetShell& shell,
                                                 base::ByteView frame);
// The reader thread's body: polls until the shell is closed or the stream ends.
void run_shell_reader(std::shared_ptr<FleetShell> shell, std::string event_name, FleetShellConfig config);

base::Result<std::string, std::string> fleet_shell_open(FleetShellState& state, const FleetShellConfig& config,
                                                        std::uint64_t device_id, std::uint16_t cols,
                                                        std::uint16_t rows);
// Input longer than one frame's 64 KiB goes out as several frames, in order.
base::Result<void, std::string> fleet_shell_write(FleetShellState& state, const FleetShellConfig& config,
                                                  std::string_view id, base::ByteView data);
base::Result<void, std::string> fleet_shell_resize(FleetShellState& state, const FleetShellConfig& config,
                                                   std::string_view id, std::uint16_t cols, std::uint16_t rows);
void fleet_shell_close(FleetShellState& state, const FleetShellConfig& config, std::string_view id);

}  // namespace tr::accounts
