#pragma once
// The loopback bridge between the front end and the program: one HTTP server
// on 127.0.0.1 at a port the system picks, serving the embedded front end,
// the command endpoint POST /invoke and one WebSocket per window at /bridge
// for events (text frames) and the window's binary channels.
//
// Every request must name the server exactly, in one Host header and in its
// target when that is in absolute form (no DNS rebinding), and, when it
// carries an Origin, come from the server's own origin. Commands carry the invoke key and the window label; the label must
// be the one the key was handed to, and the capability table decides whether
// that window may call the command at all. Only a keyed command call has a
// body read: a request that fails these checks, that announces a body in
// any form (a Content-Length other than "0", or a transfer coding) to the
// page's files or the WebSocket, whose announced length is not plain
// digits, or whose body passes `max_body_bytes` (announced or while it
// arrives), is answered and closed before any of its body is read. A keyed
// body is kept once, as it arrives, and handed on as the command's
// arguments without a copy. A
// WebSocket message, all its frames together, may hold 64 KiB. After its
// key, a page sends only binary frames that say it took a channel's message
// (bridge_messages.hpp), which is how a channel knows what the page has not
// taken yet. Idle
// connections are closed and their number is capped (bridge_connections.hpp).
//
// A command whose key is not this run's is refused with 401 and a JSON body
// {"error": kind, "message": words a page can show}: kind "restarted" for a
// key of another run (the page outlived the program that opened it),
// "missing-key" for none. A WebSocket whose key is refused is closed with
// 4401 and the reason "restarted".
//
// The server lives on one GLib main context (the GTK main loop in the
// desktop shell) and touches libsoup only there; emit() and the channels may
// be used from any thread: they queue and wake that context.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "asset_table.hpp"
#include "bridge_connections.hpp"
#include "tr/base/result.hpp"
#include "tr/base/text.hpp"

typedef struct _GMainContext GMainContext;

namespace tr::app {

inline constexpr std::string_view kRefusedRestarted = "restarted";
inline constexpr std::string_view kRefusedMissingKey = "missing-key";
inline constexpr std::string_view kRestartedText =
    "Tovak Remote was restarted, so this page no longer has its key. A Tovak Remote window reloads itself; in a "
    "browser, open the new address the program printed when it started (on its standard output, after \"Open this "
    "address in a browser on this computer:\").";
inline constexpr std::string_view kMissingKeyText =
    "This page has no key for Tovak Remote. Open the address the program printed when it started (on its standard "
    "output, after \"Open this address in a browser on this computer:\"), or use its window.";

// A channel's messages the window has not taken yet: those its socket has
// not taken or, once the page says which messages it took (see Bridge),
// those it has not said it took.
struct ChannelBacklog {
  std::size_t messages = 0;
  std::size_t bytes = 0;  // the messages' own
  // How long the last message the page said it took had waited for it (0
  // while the page says nothing).
  std::uint64_t last_wait_us = 0;
  // How long the oldest of `messages` has been on its way (0 when none).
  std::uint64_t oldest_wait_us = 0;
};

// Ordered binary messages to one window. send() never waits for the page: a
// window that does not keep up makes it fail instead.
class WindowChannel {
 public:
  virtual ~WindowChannel() = default;
  virtual base::Result<void, std::string> send(std::span<const std::uint8_t> message) = 0;
  virtual bool is_closed() const = 0;
  virtual ChannelBacklog backlog() const = 0;
};

// One command call from a page.
struct InvokeCall {
  std::string window_label;
  std::string command;
  std::string args_json;  // a JSON object
  // The calling window's binary channel `id` (allocated by the page).
  std::function<std::shared_ptr<WindowChannel>(std::uint32_t id)> open_channel;
};

// ok: `json` is the command's JSON value; !ok: `json` is the error text.
struct InvokeOutcome {
  bool ok = false;
  std::string json;
};
// Answers the call; only the first answer counts. May be called from any
// thread, before or after the handler returns.
using Reply = std::function<void(InvokeOutcome)>;
// The call is the handler's: its arguments move on without a copy.
using InvokeHandler = std::function<void(InvokeCall, Reply)>;

// The largest command call the page makes is a screenshot saved as a list of
// byte values; 64 MiB holds any the page takes.
inline constexpr std::size_t kMaxCommandBody = 64u << 20;

struct BridgeOptions {
  const AssetTableData* assets = nullptr;  // the front end to serve
  std::string rdv_origin;                  // named in the content-security policy
  std::string service_origin;              // the account and AI service's, when another; named there too
  std::string run_key;                     // empty: a new one
  // A command call's body, larger than any command takes, is refused at its
  // head when it announces more.
  std::size_t max_body_bytes = kMaxCommandBody;
  // Bytes a window's WebSocket may have waiting, queued or handed to the
  // WebSocket but not yet taken by its socket, before a channel send fails.
  std::size_t max_queued_bytes = 64u << 20;
  // A WebSocket that has not sent its key within this time is closed.
  unsigned hello_timeout_ms = 10'000;
  // The port of the last run, tried first: the pages' origin, and with it
  // their stored settings, stays the same from run to run while the port is
  // free. 0, or taken: a port the system picks.
  std::uint16_t preferred_port = 0;
  ConnectionLimits connection_limits;
};

class Bridge {
 public:
  // Starts listening on 127.0.0.1 (the preferred port, else 0) on `context` (nullptr: the global default
  // context); call it on the thread that runs that context.
  static base::Result<std::unique_ptr<Bridge>, std::string> start(BridgeOptions options, InvokeHandler handler,
                                                                  GMainContext* context = nullptr);
  ~Bridge();  // stops the server; on the context's thread
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Replaces the command handler (the command layer is made after the
  // bridge, as its event sink is the bridge). On the context's thread.
  void set_handler(InvokeHandler handler);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // The run's invoke key. Never log it.
  const std::string& run_key() const;
  // The key handed to a window: the run key for "main" and "viewer-*"
  // windows, a key of its own for every other label.
  std::string key_for_window(std::string_view label);
  // "<origin>/<page>?window=<label>" (page without its leading '/'; a page
  // with a query of its own gets "&window=<label>").
  std::string page_url(std::string_view page, std::string_view label) const;
  // The address for a browser outside the shell: the main page with the key
  // and the label in the fragment, which never reaches a server.
  std::string browser_url() const;

  // To every connected window: {"event":<name>,"payload":<payload_json>}.
  // Fails for an invalid event name. Thread-safe.
  base::Result<void, std::string> emit(std::string_view event, std::string_view payload_json);
  // A sender of binary messages on channel `id` of the window `label`'s
  // current WebSocket (closed when the window has none).
  std::shared_ptr<WindowChannel> open_channel(std::string_view label, std::uint32_t id);
  // Windows whose WebSocket has sent its key.
  std::size_t ready_windows() const;

  struct Impl;

 private:
  explicit Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

using base::percent_encode;

// Event names: letters, digits and "-/:_", not empty.
bool valid_event_name(std::string_view name);

}  // namespace tr::app
