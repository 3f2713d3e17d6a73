#pragma once
// Opening further streams to one file service (StreamConnector), its TCP form
// (TcpConnector, connect_tcp), and the control block that ties a transfer's
// streams to its pause and cancel (CancelToken).
//
// DuplexStream and AbortHandle themselves live in byte_stream.hpp, beside the
// descriptor stream that implements them.
//
// CancelToken invariant: a handle registered while another thread cancels is
// always called, by the cancel or by the register: cancel stores the state
// before it takes the lock, register checks the state and appends under it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/base/socket_addr.hpp"
#include "tr/files/byte_stream.hpp"
#include "tr/files/file_io_error.hpp"

namespace tr::files {

using StreamResult = tr::base::Result<std::unique_ptr<DuplexStream>, FileIoError>;

// Opens a new, independent stream to the same file service on every call.
// Shared among a FileClient and the lanes of its transfers; keeps no state
// between calls, so it may be called from many threads at once.
class StreamConnector {
 public:
  virtual ~StreamConnector() = default;
  virtual StreamResult connect() = 0;
};

inline constexpr std::chrono::seconds kPeerConnectTimeout{5};
inline constexpr std::chrono::seconds kTcpIoTimeout{30};

// A TCP connection with TCP_NODELAY and 30-second receive and send time-outs.
// Refusal, a connect that takes longer than `connect_timeout` ("connection
// timed out") or any other failure is the I/O error.
StreamResult connect_tcp(const tr::base::SocketAddr& address, std::chrono::milliseconds connect_timeout);

class TcpConnector final : public StreamConnector {
 public:
  explicit TcpConnector(tr::base::SocketAddr address, std::chrono::milliseconds connect_timeout = kPeerConnectTimeout)
      : address_(address), connect_timeout_(connect_timeout) {}
  StreamResult connect() override { return connect_tcp(address_, connect_timeout_); }
  const tr::base::SocketAddr& address() const { return address_; }

 private:
  tr::base::SocketAddr address_;
  std::chrono::milliseconds connect_timeout_;
};

// The control of one transfer job or sync run. Jobs and lanes read state()
// before each chunk and stop on anything but Active. It never returns to
// Active: a resumed job gets a new token.
class CancelToken {
 public:
  enum class State : std::uint8_t { Active = 0, PauseRequested = 1, Cancelled = 2 };

  State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }
  bool active() const { return state() == State::Active; }
  bool cancelled() const { return state() == State::Cancelled; }

  // Called for every stream a job or lane opens. Nothing: nothing happens
  // (that stream is then not broken by a cancel). Already cancelled: the
  // handle is called at once and dropped.
  void register_abort(std::optional<AbortHandle> handle);
  // Marks the token cancelled and calls (then drops) every listed handle.
  void cancel();
  // Active -> PauseRequested; true when it applied. Aborts nothing: a paused
  // job stops at its next look at the state.
  bool request_pause();
  // Handles still listed (for tests and diagnostics).
  std::size_t registered() const;

 private:
  std::atomic<std::uint8_t> state_{0};
  mutable std::mutex mu_;
  std::vector<AbortHandle> handles_;
};

}  // namespace tr::files
