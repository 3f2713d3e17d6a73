/*
 * Runs a remote shell as a series of posts to the rendezvous service. Opening gets a pipe id and a
 * ticket, sends the ticket as the first frame, records the shell in FleetShellState and starts a
 * detached thread, which polls for bytes, decodes them and emits the resulting events. Writes and
 * resizes look the shell up by id and post frames with the token it was opened with. Closing takes
 * the shell out of the state and wakes its reader. State and reader share ownership of the shell,
 * so either may let go first.
 */
#include "tr/accounts/fleet_shell.hpp"

#include "tr/base/base64.hpp"
#include "tr/base/text.hpp"
#include "tr/base/thread.hpp"
#include "tr/rdv_client/address.hpp"
#include "tr/rdv_client/api.hpp"

namespace tr::accounts {
namespace {

using base::Err;
using base::Json;

base::Result<Json, std::string> post(const FleetShellConfig& config, const std::string& path, const std::string& token,
                                     const Json& body) {
  return rdv_client::api_request_to(rdv_client::strip_trailing_slashes(config.base), path, token, body);
}

std::string pipe_path(const FleetShell& shell, std::string_view what) {
  return "/v1/fleet/pipe/" + shell.pipe_id() + "/" + std::string(what);
}

}  // namespace

FleetShellConfig make_fleet_shell_config(std::shared_ptr<const FleetTokenStore> tokens, EmitEvent emit) {
  FleetShellConfig config;
  config.base = rdv_client::rdv_base_url();
  // The token is read anew at each call, so a sign-in after the config was made is seen. A null
  // store gives an empty string, which fleet_shell_open reports as not signed in.
  config.read_token = [tokens = std::move(tokens)] { return tokens ? read_fleet_token(*tokens) : std::string(); };
  config.emit = std::move(emit);
  return config;
}

void FleetShell::close() {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise the store and the notify could
    // both fall between the check in pause() and its going to sleep, and the reader would sleep
    // out its whole backoff.
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool FleetShell::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // wait_for gives the predicate's last value, so true here means the time ran out with the shell
  // still open. A shell closed before or during the wait gives false without waiting further.
  return !cv_.wait_for(lock, d, [&] { return closed(); });
}

bool FleetShell::reader_done() const {
  std::lock_guard lock(mutex_);
  return reader_done_;
}

bool FleetShell::wait_reader_done(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return reader_done_; });
}

void FleetShell::mark_reader_done() {
  {
    std::lock_guard lock(mutex_);
    reader_done_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<FleetShell> FleetShellState::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = shells_.find(id);
  return it == shells_.end() ? nullptr : it->second;
}

void FleetShellState::put(std::shared_ptr<FleetShell> shell) {
  std::shared_ptr<FleetShell> replaced;  // released after the lock
  std::lock_guard lock(mutex_);
  // A new id makes an empty slot, so replaced stays null then. The id is read here, before shell
  // is moved from below.
  auto& slot = shells_[shell->pipe_id()];
  replaced = std::move(slot);
  slot = std::move(shell);
}

// Finding and erasing happen under one lock, so of two callers with the same id just one gets the
// shell and the other gets null. fleet_shell_close relies on this to post its close once.
std::shared_ptr<FleetShell> FleetShellState::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = shells_.find(id);
  if (it == shells_.end()) return nullptr;
  auto shell = std::move(it->second);
  shells_.erase(it);
  return shell;
}

bool is_valid_pipe_id(std::string_view id) { return base::is_token_text(id, kMaxPipeIdChars); }

base::Result<std::shared_ptr<FleetShell>, std::string> find_shell(const FleetShellState& state, std::string_view id) {
  auto shell = state.find(id);
  if (!shell) return Err{std::string("no such shell")};
  return shell;
}

base::Result<void, std::string> send_shell_frame(const FleetShellConfig& config, const FleetShell& shell,
                                                 base::ByteView frame) {
  Json body = Json::object();
  body["data"] = base::base64_encode(frame);
  auto reply = post(config, pipe_path(shell, "send"), shell.token(), body);
  if (!reply) return Err{std::move(reply).error()};
  return base::ok_result;
}

// The arguments are taken by value because the detached thread outlives the call that started it.
// One decoder serves the whole loop, since a frame may be split across recv replies.
void run_shell_reader(std::shared_ptr<FleetShell> shell, std::string event_name, FleetShellConfig config) {
  ShellStreamDecoder decoder;
  auto emit = [&](const Json& payload) {
    if (config.emit) config.emit(event_name, payload);
  };
  std::chrono::milliseconds backoff = config.first_backoff;
  while (!shell->closed()) {
    auto reply = post(config, pipe_path(*shell, "recv"), shell->token(), Json::object());
    if (!reply) {
      // After a close the service forgets the pipe; the page asked for that and needs no error.
      if (!shell->closed()) emit(ShellEvent{ShellEvent::Kind::Error, {}, 0, reply.error()}.payload());
      break;
    }
    bool got_bytes = false;
    if (reply->is_object()) {
      if (auto it = reply->find("data"); it != reply->end() && it->is_string()) {
        // Text that does not decode adds nothing.
        if (auto bytes = base::base64_decode(it->get_ref<const std::string&>(), tr::base::SpareBits::must_be_zero);
            bytes && !bytes->empty()) {
          got_bytes = true;
          for (const auto& event : decoder.push(*bytes)) emit(event.payload());
        }
      }
    }
    // The decoder drops all input after it has finished, so further polling could bring nothing.
    // The events of the last piece are already emitted.
    if (decoder.finished()) break;
    if (got_bytes) {
      backoff = config.first_backoff;
      continue;
    }
    // Nothing came: do not hammer a service that answers at once.
    if (!shell->pause(backoff)) break;
    // Empty replies stretch the wait: with a first backoff of f it goes f, 2f, 4f and so on up to
    // max_backoff. A reply with bytes resets it to f and is followed by the next recv without a
    // pause, even if it completed no frame.
    backoff = std::min(backoff * 2, config.max_backoff);
  }
  // Each way out of the loop lands here, so wait_reader_done() wakes whether the shell was closed,
  // failed or ended by itself.
  shell->mark_reader_done();
}

base::Result<std::string, std::string> fleet_shell_open(FleetShellState& state, const FleetShellConfig& config,
                                                        std::uint64_t device_id, std::uint16_t cols,
                                                        std::uint16_t rows) {
  std::string token = config.read_token ? config.read_token() : std::string();
  if (token.empty()) return Err{std::string("not signed in to an organisation")};
  auto reply = post(config, "/v1/fleet/shell/" + std::to_string(device_id) + "/open", token, Json::object());
  if (!reply) return Err{std::move(reply).error()};
  const Json* pipe_id = nullptr;
  const Json* ticket = nullptr;
  if (reply->is_object()) {
    if (auto it = reply->find("pipe_id"); it != reply->end() && it->is_string()) pipe_id = &*it;
    if (auto it = reply->find("ticket"); it != reply->end() && it->is_string()) ticket = &*it;
  }
  if (pipe_id == nullptr) return Err{std::string("no pipe id")};
  if (ticket == nullptr) return Err{std::string("no ticket")};
  const std::string id = pipe_id->get<std::string>();
  // The id goes into request paths and the event name.
  if (!is_valid_pipe_id(id)) return Err{std::string("invalid pipe id")};

  // The shell keeps the token it was opened with; later sends and polls use that one and do not
  // ask read_token again.
  auto shell = std::make_shared<FleetShell>(id, std::move(token));
  // The ticket goes out before the shell enters the state, so no write or resize can find the
  // shell and get its frame in first. If sending fails, nothing has to be taken back from the
  // state.
  if (auto sent = send_shell_frame(config, *shell, ticket_frame(cols, rows, ticket->get<std::string>())); !sent)
    return Err{std::move(sent).error()};
  state.put(shell);

  std::string event_name = std::string(kShellEventPrefix) + id;
  auto thread =
      base::spawn_named("tr-fleet-shell", [shell, event_name, config] { run_shell_reader(shell, event_name, config); });
  if (!thread) {
    // Undoes the put above. A null result means that a close got there first, and then there is
    // nothing left to do.
    if (auto taken = state.take(id)) taken->close();
    return Err{"could not start the shell reader: " + thread.error()};
  }
  thread->detach();
  return id;
}

base::Result<void, std::string> fleet_shell_write(FleetShellState& state, const FleetShellConfig& config,
                                                  std::string_view id, base::ByteView data) {
  auto shell = find_shell(state, id);
  if (!shell) return Err{std::move(shell).error()};
  std::size_t at = 0;
  // The body runs once even for empty data, which sends a single Data frame with no payload. Data
  // one byte over kMaxShellPayloadBytes makes two frames, the second holding one byte. A failure
  // stops the loop, and the pieces before it stay sent.
  do {
    const std::size_t n = std::min(kMaxShellPayloadBytes, data.size() - at);
    auto sent = send_shell_frame(config, **shell, encode_shell_frame(ShellFrameKind::Data, data.subspan(at, n)));
    if (!sent) return sent;
    at += n;
  } while (at < data.size());
  return base::ok_result;
}

base::Result<void, std::string> fleet_shell_resize(FleetShellState& state, const FleetShellConfig& config,
                                                   std::string_view id, std::uint16_t cols, std::uint16_t rows) {
  auto shell = find_shell(state, id);
  if (!shell) return Err{std::move(shell).error()};
  return send_shell_frame(config, **shell, resize_frame(cols, rows));
}

void fleet_shell_close(FleetShellState& state, const FleetShellConfig& config, std::string_view id) {
  auto shell = state.take(id);
  if (!shell) return;
  // The shell is marked closed before the service is told, so that a recv failing because the pipe
  // is gone is not emitted as an error.
  shell->close();
  (void)post(config, pipe_path(*shell, "close"), shell->token(), Json::object());
}

}  // namespace tr::accounts
