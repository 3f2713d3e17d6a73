#pragma once
// Helpers shared by the link tests: handshake parameters for two devices,
// running both ends of an establishment at once, and the process's thread
// and descriptor counts for leak checks.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tr/link/link.hpp"

namespace tr::link::test {

// Two devices with fixed keys, one session id and one relay token.
struct LinkPeers {
  rdv_client::DeviceKey host_key;
  rdv_client::DeviceKey controller_key;
  transport::SessionId session_id{};
  base::Bytes token;

  LinkPeers();
  // Parameters of one side. Mesh off, no relay, no candidates.
  LinkParams params(std::uint8_t role) const;
};

// Records the states an observer saw.
class StateLog {
 public:
  LinkObserver observer();
  std::vector<std::string> texts() const;
  std::vector<LinkState> states() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LinkState> states_;
};

struct EstablishedPair {
  base::Result<LinkHandle, std::string> host = base::Err{std::string("not run")};
  base::Result<LinkHandle, std::string> controller = base::Err{std::string("not run")};
};

// A UDP socket bound to `ip` port 0, as a session socket with no candidates.
SessionSocket loopback_session_socket(const std::string& ip = "127.0.0.1");
std::uint16_t local_port(const SessionSocket& s);

// Runs establish_link for both sides at once, on two threads.
EstablishedPair establish_both(SessionSocket host_socket, const LinkParams& host, StateLog* host_log,
                               SessionSocket controller_socket, const LinkParams& controller, StateLog* controller_log);

std::size_t thread_count();
std::size_t open_fd_count();

// Polls `pred` every 5 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tr::link::test
