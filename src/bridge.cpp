#include "bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>

#include <libsoup/soup.h>

#include "app_config.hpp"
#include "bridge_messages.hpp"
#include "counted_output.hpp"
#include "message_capped_input.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/json.hpp"
#include "tr/base/utf8.hpp"
#include "z85.hpp"

namespace tr::app {

namespace {

constexpr std::size_t kMaxIncomingWsPayload = 64 * 1024;
constexpr unsigned short kCloseBadKey = 4401;
// On a window's WebSocket stream: the HTTP connection's stream it came from.
constexpr const char* kHttpStreamKey = "tr-http-stream";

bool keys_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::constant_time_equal(base::as_bytes(a), base::as_bytes(b));
}

void set_plain(SoupServerMessage* msg, guint status, std::string_view text) {
  soup_server_message_set_status(msg, status, nullptr);
  std::string body(text);
  body += '\n';
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, body.data(), body.size());
}

void common_headers(SoupServerMessage* msg) {
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
}

// The server ends every connection after its answer (see bridge_connections):
// said in the answer, or a client would keep the connection for its next
// request and lose that request to the close.
void ends_connection(SoupServerMessage* msg) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

struct Outgoing {
  bool binary = false;
  std::string bytes;
  std::optional<std::uint32_t> channel;  // the binary channel it belongs to
};

// The bytes a message takes on the wire: the server's frames are unmasked and
// uncompressed, so its frame header and its payload.
std::size_t wire_size(std::size_t payload) { return payload + (payload < 126 ? 2 : payload < 65536 ? 4 : 10); }

// Messages through the socket of a channel whose page has not said what it
// takes kept in its count, in case it starts to.
constexpr std::size_t kUntoldKept = 256;

// A message handed to the WebSocket, and how much of it the socket has not
// taken yet.
struct Handed {
  std::optional<std::uint32_t> channel;
  std::size_t left = 0;   // wire bytes
  std::size_t bytes = 0;  // the message's own
};

}  // namespace

// One window's WebSocket. `ws` and `ready` belong to the context thread; the
// queue is shared with the senders.
struct Connection {
  SoupWebsocketConnection* ws = nullptr;
  std::uint64_t conn_id = 0;  // BridgeConnections' name for it
  std::string label;
  std::atomic<bool> ready{false};
  GSource* hello_timer = nullptr;
  std::atomic<bool> closed{false};

  // One binary channel's messages on their way to the page, counted in the
  // messages' own bytes (channel id included) from the channel's first on.
  struct Flow {
    std::uint64_t sent = 0;     // queued
    std::uint64_t through = 0;  // wholly taken by the socket
    std::uint64_t taken = 0;    // the page said it took
    bool told = false;          // the page says what it takes on this channel
    // Where each message the page has not taken yet ends, in order, and
    // when it was queued. While the page says nothing, those through the
    // socket are kept (the page may start to speak) up to kUntoldKept.
    struct Pending {
      std::uint64_t end = 0;
      std::uint64_t queued_us = 0;
    };
    std::deque<Pending> pending;
    // How long the last message the page took had waited for it.
    std::uint64_t last_wait_us = 0;

    // Past the socket, bytes still wait in the two sides' socket buffers and
    // in the browser before the page has them: the page's own word counts
    // once it gives it.
    std::uint64_t done() const { return told ? taken : through; }
    void forget_done() {
      while (!pending.empty() && (pending.front().end <= taken ||
                                  (!told && pending.size() > kUntoldKept && pending.front().end <= through)))
        pending.pop_front();
    }
    // The first message the page has not taken yet (pending.end() when none).
    std::deque<Pending>::const_iterator first_waiting() const {
      return std::upper_bound(pending.begin(), pending.end(), done(),
                              [](std::uint64_t at, const Pending& p) { return at < p.end; });
    }
    std::size_t waiting() const { return static_cast<std::size_t>(pending.end() - first_waiting()); }
  };

  std::mutex mutex;
  std::deque<Outgoing> queue;
  // Wire bytes queued here or handed to the WebSocket that the socket has
  // not taken yet. They go down only as the socket takes them, so a page
  // that does not read keeps them up.
  std::size_t unsent = 0;
  std::map<std::uint32_t, Flow> flows;
  std::deque<Handed> handed;  // in the order the WebSocket writes them
  bool flush_scheduled = false;

  // `out` is on its way (under `mutex`).
  void queued(const Outgoing& out) {
    unsent += wire_size(out.bytes.size());
    if (!out.channel) return;
    Flow& f = flows[*out.channel];
    f.sent += out.bytes.size();
    f.pending.push_back(Flow::Pending{f.sent, base::monotonic_us()});
  }
  // `out` never reached the WebSocket (it closed): no one will take it (under `mutex`).
  void unqueued(const Outgoing& out) {
    unsent -= std::min(unsent, wire_size(out.bytes.size()));
    if (!out.channel) return;
    Flow& f = flows[*out.channel];
    f.through += out.bytes.size();
    f.taken += out.bytes.size();
    f.forget_done();
  }
  // The page took `bytes` of the channel's messages (never more than was sent).
  void took(std::uint32_t channel, std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    auto it = flows.find(channel);
    if (it == flows.end()) return;
    Flow& f = it->second;
    f.taken = std::min(f.sent, f.taken + bytes);
    f.told = true;
    // The last message this word completes: how long it waited for the page.
    const auto last =
        std::find_if(f.pending.rbegin(), f.pending.rend(), [&](const Flow::Pending& p) { return p.end <= f.taken; });
    if (last != f.pending.rend()) {
      const std::uint64_t now = base::monotonic_us();
      f.last_wait_us = now - std::min(now, last->queued_us);
    }
    f.forget_done();
  }
  // The socket took `n` bytes of what the WebSocket wrote, in the order the
  // messages were handed to it.
  void written(std::size_t n) {
    std::lock_guard lock(mutex);
    while (n > 0 && !handed.empty()) {
      Handed& front = handed.front();
      const std::size_t take = std::min(n, front.left);
      front.left -= take;
      n -= take;
      unsent -= std::min(unsent, take);
      if (front.left > 0) break;
      if (front.channel) {
        Flow& f = flows[*front.channel];
        f.through += front.bytes;
        f.forget_done();
      }
      handed.pop_front();
    }
  }
  ChannelBacklog backlog(std::uint32_t channel) {
    std::lock_guard lock(mutex);
    auto it = flows.find(channel);
    if (it == flows.end()) return {};
    const Flow& f = it->second;
    ChannelBacklog b{f.waiting(), static_cast<std::size_t>(f.sent - std::min(f.sent, f.done())),
                     f.told ? f.last_wait_us : 0, 0};
    if (const auto first = f.first_waiting(); first != f.pending.end()) {
      const std::uint64_t now = base::monotonic_us();
      b.oldest_wait_us = now - std::min(now, first->queued_us);
    }
    return b;
  }
};

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  BridgeOptions options;
  InvokeHandler handler;
  GMainContext* context = nullptr;
  SoupServer* server = nullptr;
  std::unique_ptr<BridgeConnections> accepted;  // the listener and its HTTP connections
  std::uint16_t port = 0;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  std::atomic<bool> stopped{false};

  mutable std::mutex mutex;  // guards the maps below
  std::map<std::string, std::string, std::less<>> window_keys;
  std::vector<std::shared_ptr<Connection>> connections;                    // every open WebSocket
  std::map<std::string, std::weak_ptr<Connection>, std::less<>> by_label;  // ready ones, latest wins

  bool accepts(std::string_view key, std::string_view label) {
    if (shares_run_key(label)) return keys_equal(key, options.run_key);
    std::lock_guard lock(mutex);
    auto it = window_keys.find(label);
    return it != window_keys.end() && keys_equal(key, it->second);
  }

  // Host and Origin: the only checks every path shares. A header given
  // twice reads as its values joined by commas, which never equal ours. The
  // target, which libsoup takes from an absolute-form request line when
  // there is one, must name this server too.
  bool foreign(SoupServerMessage* msg) const {
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    const char* hosts = soup_message_headers_get_list(h, "Host");
    if (hosts == nullptr || host != hosts) return true;
    GUri* uri = soup_server_message_get_uri(msg);
    if (uri == nullptr || g_strcmp0(g_uri_get_scheme(uri), "http") != 0 ||
        g_strcmp0(g_uri_get_host(uri), "127.0.0.1") != 0 || g_uri_get_port(uri) != port)
      return true;
    const char* origins = soup_message_headers_get_list(h, "Origin");
    return origins != nullptr && origin != origins;
  }

  void schedule_flush(const std::shared_ptr<Connection>& conn);
  base::Result<void, std::string> enqueue(const std::shared_ptr<Connection>& conn, Outgoing out, bool bounded);
};

namespace {

struct FlushJob {
  std::weak_ptr<Bridge::Impl> impl;
  std::shared_ptr<Connection> conn;
};

gboolean flush_connection(gpointer data) {
  auto* job = static_cast<FlushJob*>(data);
  auto impl = job->impl.lock();
  auto& conn = *job->conn;
  std::deque<Outgoing> items;
  {
    std::lock_guard lock(conn.mutex);
    items.swap(conn.queue);
    conn.flush_scheduled = false;
  }
  const auto unqueue = [&conn](const Outgoing& item) {
    std::lock_guard lock(conn.mutex);
    conn.unqueued(item);
  };
  if (!impl || impl->stopped || conn.closed) {
    for (const auto& item : items) unqueue(item);
    return G_SOURCE_REMOVE;
  }
  SoupWebsocketConnection* ws = conn.ws;
  for (auto& item : items) {
    if (conn.closed || ws == nullptr || soup_websocket_connection_get_state(ws) != SOUP_WEBSOCKET_STATE_OPEN) {
      conn.closed = true;
      unqueue(item);
      continue;
    }
    {
      // Listed before the WebSocket is given the message: it may write it at once.
      std::lock_guard lock(conn.mutex);
      conn.handed.push_back(Handed{item.channel, wire_size(item.bytes.size()), item.bytes.size()});
    }
    GBytes* bytes = g_bytes_new(item.bytes.data(), item.bytes.size());
    soup_websocket_connection_send_message(ws, item.binary ? SOUP_WEBSOCKET_DATA_BINARY : SOUP_WEBSOCKET_DATA_TEXT,
                                           bytes);
    g_bytes_unref(bytes);
  }
  return G_SOURCE_REMOVE;
}

void free_flush_job(gpointer data) { delete static_cast<FlushJob*>(data); }

}  // namespace

void Bridge::Impl::schedule_flush(const std::shared_ptr<Connection>& conn) {
  auto* job = new FlushJob{weak_from_this(), conn};
  g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, flush_connection, job, free_flush_job);
}

base::Result<void, std::string> Bridge::Impl::enqueue(const std::shared_ptr<Connection>& conn, Outgoing out,
                                                      bool bounded) {
  if (stopped || conn->closed) return base::Err{std::string("the window's bridge connection is closed")};
  bool schedule = false;
  {
    std::lock_guard lock(conn->mutex);
    if (bounded && conn->unsent + wire_size(out.bytes.size()) > options.max_queued_bytes)
      return base::Err{std::string("the window is not keeping up")};
    conn->queued(out);
    conn->queue.push_back(std::move(out));
    schedule = !conn->flush_scheduled;
    conn->flush_scheduled = true;
  }
  if (schedule) schedule_flush(conn);
  return base::ok_result;
}

namespace {

class ConnectionChannel final : public WindowChannel {
 public:
  ConnectionChannel(std::weak_ptr<Bridge::Impl> impl, std::weak_ptr<Connection> conn, std::uint32_t id)
      : impl_(std::move(impl)), conn_(std::move(conn)), id_(id) {}

  base::Result<void, std::string> send(std::span<const std::uint8_t> message) override {
    auto impl = impl_.lock();
    auto conn = conn_.lock();
    if (!impl || !conn) return base::Err{std::string("the window's bridge connection is closed")};
    Outgoing out{true, std::string(4 + message.size(), '\0'), id_};
    auto* p = reinterpret_cast<std::uint8_t*>(out.bytes.data());
    base::store_le<std::uint32_t>(p, id_);
    if (!message.empty()) std::memcpy(p + 4, message.data(), message.size());
    return impl->enqueue(conn, std::move(out), true);
  }
  bool is_closed() const override {
    auto impl = impl_.lock();
    auto conn = conn_.lock();
    return !impl || !conn || impl->stopped || conn->closed;
  }
  ChannelBacklog backlog() const override {
    auto conn = conn_.lock();
    return conn ? conn->backlog(id_) : ChannelBacklog{};
  }

 private:
  std::weak_ptr<Bridge::Impl> impl_;
  std::weak_ptr<Connection> conn_;
  std::uint32_t id_;
};

// -- Refusals ----------------------------------------------------------------
//
// Who may send a request, and how large its body may be, is known from its
// head. A refused request costs nothing: its connection is taken from the
// server before the body is read, gets the answer and is closed, so a body
// that a foreign page or process sends is never read, let alone kept.

struct Refusal {
  guint status = 0;
  std::string text;
  const char* allow = nullptr;  // the Allow header of a 405
  bool json = false;            // `text` is a JSON object
};

// A command without the key of this run. Keys change only when the program
// starts, so a key that is not this run's comes from a page that outlived
// the run that opened it: the page is told so, in a form it can recognise
// ("error") and in words it can show ("message").
Refusal key_refusal(bool key_given) {
  base::Json body = base::Json::object();
  body["error"] = key_given ? std::string(kRefusedRestarted) : std::string(kRefusedMissingKey);
  body["message"] = key_given ? std::string(kRestartedText) : std::string(kMissingKeyText);
  return Refusal{SOUP_STATUS_UNAUTHORIZED, base::dump_json(body), nullptr, true};
}

// The whole answer, as it goes on the wire.
std::string refusal_bytes(const Refusal& r) {
  const std::string body = r.text + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + soup_status_get_phrase(r.status) + "\r\n";
  out += "Server: tovak-remote\r\n";
  out += r.json ? "Content-Type: application/json\r\n" : "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n";
  if (r.allow != nullptr) out += std::string("Allow: ") + r.allow + "\r\n";
  return out + "\r\n" + body;
}

std::string too_large_text(std::size_t limit) {
  return "The request is larger than any command takes (" + std::to_string(limit >> 20) + " MiB at most).";
}

struct RefusalJob {
  std::weak_ptr<Bridge::Impl> impl;
  SoupServerMessage* msg = nullptr;  // one reference
  std::string answer;
};

gboolean send_refusal(gpointer data) {
  auto* job = static_cast<RefusalJob*>(data);
  auto impl = job->impl.lock();
  // A stopped server has closed the connection already.
  if (!impl || impl->stopped) return G_SOURCE_REMOVE;
  GIOStream* stream = soup_server_message_steal_connection(job->msg);
  if (stream == nullptr) return G_SOURCE_REMOVE;
  GOutputStream* out = g_io_stream_get_output_stream(stream);
  // A few hundred bytes on a connection that has nothing else to send: they
  // go at once, or the peer is not reading and gets nothing; never a wait.
  if (G_IS_POLLABLE_OUTPUT_STREAM(out)) {
    std::string_view left = job->answer;
    while (!left.empty()) {
      const gssize n = g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(out), left.data(),
                                                                  left.size(), nullptr, nullptr);
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  g_io_stream_close(stream, nullptr, nullptr);
  g_object_unref(stream);
  return G_SOURCE_REMOVE;
}

void free_refusal_job(gpointer data) {
  auto* job = static_cast<RefusalJob*>(data);
  g_object_unref(job->msg);
  delete job;
}

// Stops reading `msg` at once and answers it from the next turn of the loop
// (the connection cannot be taken inside the server's own read).
void refuse(Bridge::Impl& impl, SoupServerMessage* msg, const Refusal& refusal) {
  soup_server_message_pause(msg);
  if (impl.accepted) impl.accepted->refused(msg);
  auto* job =
      new RefusalJob{impl.weak_from_this(), static_cast<SoupServerMessage*>(g_object_ref(msg)), refusal_bytes(refusal)};
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, send_refusal, job, free_refusal_job);
  g_source_attach(source, impl.context);
  g_source_unref(source);
}

// A keyed command call's body, kept as it arrives (libsoup keeps none of
// it): once, in one buffer of the announced size. One without a length
// (chunked) is refused once past the limit.
constexpr const char* kCallBodyKey = "tr-call-body";

struct CallBody {
  std::weak_ptr<Bridge::Impl> impl;
  std::string bytes;
  std::uint64_t last_us = 0;  // when its head or its last piece came
  bool refused = false;
};

void take_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer data) {
  auto* body = static_cast<CallBody*>(data);
  auto impl = body->impl.lock();
  if (!impl || body->refused) return;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  // A piece after a silence past the limit comes too late, whether or not
  // the connections' sweep has given the call up yet.
  const std::uint64_t now = base::monotonic_us();
  const unsigned stall_ms = impl->options.connection_limits.stall_ms;
  std::optional<Refusal> refusal;
  if (now - body->last_us > std::uint64_t{stall_ms} * 1000)
    refusal = Refusal{SOUP_STATUS_REQUEST_TIMEOUT, stopped_arriving_text(stall_ms)};
  else if (body->bytes.size() + size > impl->options.max_body_bytes)
    refusal = Refusal{SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, too_large_text(impl->options.max_body_bytes)};
  body->last_us = now;
  if (refusal) {
    body->refused = true;
    std::string().swap(body->bytes);
    return refuse(*impl, msg, *refusal);
  }
  body->bytes.append(bytes, size);
}

void free_call_body(gpointer data, GClosure*) { delete static_cast<CallBody*>(data); }

std::optional<Refusal> invoke_refusal(Bridge::Impl& impl, SoupServerMessage* msg) {
  if (std::string_view(soup_server_message_get_method(msg)) != "POST")
    return Refusal{SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed", "POST"};
  SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
  const char* key = soup_message_headers_get_one(h, "X-TR-Key");
  const char* label = soup_message_headers_get_one(h, "X-TR-Window");
  if (key == nullptr || *key == '\0') return key_refusal(false);
  if (label == nullptr || !valid_window_label(label))
    return Refusal{SOUP_STATUS_BAD_REQUEST, "missing or invalid X-TR-Window"};
  if (!impl.accepts(key, label)) return key_refusal(true);
  const char* type = soup_message_headers_get_content_type(h, nullptr);
  if (type == nullptr || std::string_view(type) != "application/json")
    return Refusal{SOUP_STATUS_BAD_REQUEST, "Content-Type must be application/json"};
  return std::nullopt;
}

std::optional<Refusal> asset_refusal(SoupServerMessage* msg) {
  const std::string_view method = soup_server_message_get_method(msg);
  if (method != "GET" && method != "HEAD")
    return Refusal{SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed", "GET, HEAD"};
  return std::nullopt;
}

enum class Route { Asset, Invoke, Socket };

// Whether the head announces a body in any form: a Content-Length other
// than exactly "0" (a sign, a space, a second length, a number of any size)
// or any transfer coding. Read from the header lines themselves: libsoup
// reads "-1" or a length past 2^63 as a negative one, and that as none.
bool announces_body(SoupMessageHeaders* h) {
  if (soup_message_headers_get_one(h, "Transfer-Encoding") != nullptr) return true;
  const char* length = soup_message_headers_get_list(h, "Content-Length");
  return length != nullptr && std::string_view(length) != "0";
}

// A keyed call's announced body: a length of plain digits within the limit,
// or chunks; never both, and nothing else.
std::optional<Refusal> body_refusal(SoupMessageHeaders* h, std::size_t limit) {
  const char* coding = soup_message_headers_get_list(h, "Transfer-Encoding");
  const char* length = soup_message_headers_get_list(h, "Content-Length");
  if (coding != nullptr && length != nullptr)
    return Refusal{SOUP_STATUS_BAD_REQUEST, "a request gives a length or a transfer coding, not both"};
  if (coding != nullptr && g_ascii_strcasecmp(coding, "chunked") != 0)
    return Refusal{SOUP_STATUS_BAD_REQUEST, "the only transfer coding taken is chunked"};
  if (length == nullptr) return std::nullopt;
  const std::string_view digits(length);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Refusal{SOUP_STATUS_BAD_REQUEST, "Content-Length must be one number of digits"};
  // Past the limit the number stops growing: any count of digits reads.
  std::uint64_t n = 0;
  for (char c : digits)
    if (n <= limit) n = n * 10 + static_cast<unsigned>(c - '0');
  if (n > limit) return Refusal{SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, too_large_text(limit)};
  return std::nullopt;
}

// Every request's head, before any of its body is read. Only a keyed command
// call has a body read: the page's files and the WebSocket take none, so a
// request to them that announces one is refused at its head, and a command
// call without the key is refused before its body.
void screen_request(Bridge::Impl& impl, SoupServerMessage* msg, Route route) {
  if (impl.accepted) impl.accepted->request_began(msg);
  SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
  std::optional<Refusal> refusal;
  if (impl.foreign(msg)) {
    refusal = Refusal{SOUP_STATUS_FORBIDDEN, "forbidden"};
  } else if (route == Route::Asset && (refusal = asset_refusal(msg))) {
    // a method the page's files do not take
  } else if (route != Route::Invoke && announces_body(h)) {
    refusal = Refusal{SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "this address takes no request body"};
  } else if (route == Route::Invoke && !(refusal = body_refusal(h, impl.options.max_body_bytes))) {
    refusal = invoke_refusal(impl, msg);
  }
  if (refusal) return refuse(impl, msg, *refusal);
  if (route != Route::Invoke) return;
  if (impl.accepted) impl.accepted->keyed(msg);
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  auto* body = new CallBody{impl.weak_from_this(), {}, base::monotonic_us()};
  const goffset announced = soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH
                                ? soup_message_headers_get_content_length(h)
                                : 0;
  if (announced > 0) body->bytes.reserve(static_cast<std::size_t>(announced));
  g_object_set_data(G_OBJECT(msg), kCallBodyKey, body);
  g_signal_connect_data(msg, "got-chunk", G_CALLBACK(take_chunk), body, free_call_body, GConnectFlags(0));
}

void early_asset(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  screen_request(*static_cast<Bridge::Impl*>(data), msg, Route::Asset);
}
void early_invoke(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  screen_request(*static_cast<Bridge::Impl*>(data), msg, Route::Invoke);
}
void early_socket(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  screen_request(*static_cast<Bridge::Impl*>(data), msg, Route::Socket);
}

// -- HTTP handlers -----------------------------------------------------------
// The early handler of each path has admitted the request's head.

void serve_asset(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* impl = static_cast<Bridge::Impl*>(data);
  if (impl->accepted) impl->accepted->request_arrived(msg);
  common_headers(msg);
  ends_connection(msg);
  AssetTable table(*impl->options.assets);
  auto bytes = table.get(path);
  if (!bytes) return set_plain(msg, SOUP_STATUS_NOT_FOUND, "not found");
  const std::string_view type = content_type_for(path);
  if (std::string_view(path).ends_with(".html")) {
    const auto hashes = table.hash_sources(path);
    const std::string csp =
        content_security_policy(impl->port, impl->options.rdv_origin, hashes, impl->options.service_origin);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Content-Security-Policy", csp.c_str());
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  const std::string type_text(type);
  soup_server_message_set_response(msg, type_text.c_str(), SOUP_MEMORY_COPY,
                                   reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// The answer to one /invoke, which may come from any thread.
struct PendingReply {
  std::weak_ptr<Bridge::Impl> impl;
  SoupServerMessage* msg = nullptr;  // one reference held until answered; context thread only
  bool finished = false;             // context thread only
  std::atomic<bool> answered{false};
  InvokeOutcome outcome;
};

void on_message_gone(SoupServerMessage*, gpointer data) {
  (*static_cast<std::shared_ptr<PendingReply>*>(data))->finished = true;
}
void free_pending_ref(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PendingReply>*>(data); }

struct AnswerJob {
  std::shared_ptr<PendingReply> pending;
};

gboolean deliver_answer(gpointer data) {
  auto& p = *static_cast<AnswerJob*>(data)->pending;
  if (p.msg == nullptr) return G_SOURCE_REMOVE;
  auto impl = p.impl.lock();
  if (!p.finished && impl && !impl->stopped) {
    std::string body;
    if (p.outcome.ok) {
      body = "{\"ok\":true,\"value\":" + (p.outcome.json.empty() ? std::string("null") : p.outcome.json) + "}";
    } else {
      body = "{\"ok\":false,\"error\":" + base::dump_json(base::Json(base::utf8_lossy(p.outcome.json))) + "}";
    }
    soup_server_message_set_status(p.msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(p.msg, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
    soup_server_message_unpause(p.msg);
  }
  g_signal_handlers_disconnect_matched(p.msg, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(on_message_gone), nullptr);
  g_object_unref(p.msg);
  p.msg = nullptr;
  return G_SOURCE_REMOVE;
}
void free_answer_job(gpointer data) { delete static_cast<AnswerJob*>(data); }

void serve_invoke(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* impl = static_cast<Bridge::Impl*>(data);
  if (impl->accepted) impl->accepted->request_arrived(msg);
  common_headers(msg);
  ends_connection(msg);
  const char* label = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "X-TR-Window");

  auto* kept = static_cast<CallBody*>(g_object_get_data(G_OBJECT(msg), kCallBodyKey));
  auto parsed = parse_invoke_body(kept != nullptr ? std::exchange(kept->bytes, {}) : std::string());
  if (!parsed) return set_plain(msg, SOUP_STATUS_BAD_REQUEST, parsed.error());

  InvokeCall call;
  call.window_label = label;
  call.command = std::move(parsed->command);
  call.args_json = std::move(parsed->args_json);

  auto pending = std::make_shared<PendingReply>();
  pending->impl = impl->weak_from_this();
  pending->msg = static_cast<SoupServerMessage*>(g_object_ref(msg));
  g_signal_connect_data(msg, "finished", G_CALLBACK(on_message_gone), new std::shared_ptr<PendingReply>(pending),
                        free_pending_ref, GConnectFlags(0));
  g_signal_connect_data(msg, "disconnected", G_CALLBACK(on_message_gone), new std::shared_ptr<PendingReply>(pending),
                        free_pending_ref, GConnectFlags(0));
  soup_server_message_pause(msg);

  // A late answer may come after the bridge is gone: the context stays alive
  // for it, and deliver_answer finds the bridge stopped.
  std::shared_ptr<GMainContext> context(g_main_context_ref(impl->context), g_main_context_unref);
  Reply reply = [pending, context](InvokeOutcome outcome) {
    if (pending->answered.exchange(true)) return;
    pending->outcome = std::move(outcome);
    g_main_context_invoke_full(context.get(), G_PRIORITY_DEFAULT, deliver_answer, new AnswerJob{pending},
                               free_answer_job);
  };

  if (auto allowed = check_command(call.window_label, call.command); !allowed) {
    reply(InvokeOutcome{false, allowed.error()});
    return;
  }
  std::weak_ptr<Bridge::Impl> weak = impl->weak_from_this();
  const std::string channel_label = call.window_label;
  call.open_channel = [weak, channel_label](std::uint32_t id) -> std::shared_ptr<WindowChannel> {
    auto strong = weak.lock();
    if (!strong) return std::make_shared<ConnectionChannel>(weak, std::weak_ptr<Connection>(), id);
    std::weak_ptr<Connection> conn;
    {
      std::lock_guard lock(strong->mutex);
      if (auto it = strong->by_label.find(channel_label); it != strong->by_label.end()) conn = it->second;
    }
    return std::make_shared<ConnectionChannel>(weak, conn, id);
  };
  if (!impl->handler) {
    reply(InvokeOutcome{false, "no command handler is installed"});
    return;
  }
  impl->handler(std::move(call), reply);
}

// -- WebSocket ---------------------------------------------------------------

struct WsData {
  std::weak_ptr<Bridge::Impl> impl;
  std::shared_ptr<Connection> conn;
};

void forget_connection(Bridge::Impl& impl, const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(impl.mutex);
  std::erase(impl.connections, conn);
  if (auto it = impl.by_label.find(conn->label); it != impl.by_label.end() && it->second.lock() == conn)
    impl.by_label.erase(it);
}

void stop_hello_timer(Connection& conn) {
  if (conn.hello_timer != nullptr) {
    g_source_destroy(conn.hello_timer);
    g_source_unref(conn.hello_timer);
    conn.hello_timer = nullptr;
  }
}

void on_ws_message(SoupWebsocketConnection* ws, gint type, GBytes* message, gpointer data) {
  auto* d = static_cast<WsData*>(data);
  auto impl = d->impl.lock();
  if (!impl) return;
  gsize size = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(message, &size));
  if (d->conn->ready) {
    // After the key, a page only says which channel messages it took.
    if (type != SOUP_WEBSOCKET_DATA_BINARY) return;
    if (auto took = parse_channel_took({reinterpret_cast<const std::uint8_t*>(text), size}))
      d->conn->took(took->channel, took->bytes);
    return;
  }
  stop_hello_timer(*d->conn);
  std::string label;
  bool good = false;
  if (type == SOUP_WEBSOCKET_DATA_TEXT) {
    auto hello = parse_socket_hello(std::string_view(text == nullptr ? "" : text, size));
    if (hello) {
      label = hello->window;
      good = impl->accepts(hello->key, label);
    }
  }
  if (!good) {
    soup_websocket_connection_close(ws, kCloseBadKey, std::string(kRefusedRestarted).c_str());
    return;
  }
  d->conn->label = label;
  d->conn->ready = true;
  if (impl->accepted) impl->accepted->socket_keyed(d->conn->conn_id);
  {
    std::lock_guard lock(impl->mutex);
    impl->by_label[label] = d->conn;
  }
  (void)impl->enqueue(d->conn, Outgoing{false, "{\"ready\":true}"}, false);
}

void on_ws_closed(SoupWebsocketConnection* ws, gpointer data) {
  auto* d = static_cast<WsData*>(data);
  d->conn->closed = true;
  stop_hello_timer(*d->conn);
  if (auto impl = d->impl.lock()) forget_connection(*impl, d->conn);
  // The WebSocket has closed its own streams; the socket goes with the HTTP
  // connection's stream beneath them.
  GIOStream* stream = soup_websocket_connection_get_io_stream(ws);
  if (auto* http = static_cast<GIOStream*>(g_object_get_data(G_OBJECT(stream), kHttpStreamKey)))
    g_io_stream_close(http, nullptr, nullptr);
  // The connection holds this handler's data, so our reference would keep
  // it forever: it goes once the emission is over.
  if (SoupWebsocketConnection* own = std::exchange(d->conn->ws, nullptr)) {
    GSource* later = g_idle_source_new();
    g_source_set_callback(
        later, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, own, g_object_unref);
    g_source_attach(later, g_main_context_get_thread_default());
    g_source_unref(later);
  }
}

void free_ws_data(gpointer data, GClosure*) {
  auto* d = static_cast<WsData*>(data);
  stop_hello_timer(*d->conn);
  if (d->conn->ws != nullptr) {
    SoupWebsocketConnection* ws = d->conn->ws;
    d->conn->ws = nullptr;
    g_object_unref(ws);
  }
  delete d;
}

gboolean hello_timeout(gpointer data) {
  auto* conn = static_cast<Connection*>(data);
  if (conn->hello_timer != nullptr) {
    g_source_unref(conn->hello_timer);
    conn->hello_timer = nullptr;
  }
  if (!conn->ready && conn->ws != nullptr) soup_websocket_connection_close(conn->ws, kCloseBadKey, "no invoke key");
  return G_SOURCE_REMOVE;
}

void start_socket(Bridge::Impl& impl, const std::shared_ptr<Connection>& conn, SoupWebsocketConnection* ws,
                  std::uint64_t conn_id) {
  conn->ws = static_cast<SoupWebsocketConnection*>(g_object_ref(ws));
  conn->conn_id = conn_id;
  soup_websocket_connection_set_max_incoming_payload_size(ws, kMaxIncomingWsPayload);
  {
    std::lock_guard lock(impl.mutex);
    impl.connections.push_back(conn);
  }
  // One WsData per connection, freed with the "closed" handler (the last one).
  auto* d = new WsData{impl.weak_from_this(), conn};
  g_signal_connect_data(ws, "message", G_CALLBACK(on_ws_message), d, nullptr, GConnectFlags(0));
  g_signal_connect_data(ws, "closed", G_CALLBACK(on_ws_closed), d, free_ws_data, GConnectFlags(0));
  conn->hello_timer = g_timeout_source_new(impl.options.hello_timeout_ms);
  g_source_set_callback(conn->hello_timer, hello_timeout, conn.get(), nullptr);
  g_source_attach(conn->hello_timer, impl.context);
}

struct Upgrade {
  std::weak_ptr<Bridge::Impl> impl;
};

// After the 101 has gone out: the connection leaves the HTTP server and
// becomes the window's WebSocket, its input read through the message cap.
void complete_upgrade(SoupServerMessage* msg, gpointer data) {
  auto impl = static_cast<Upgrade*>(data)->impl.lock();
  if (!impl || impl->stopped) return;
  const std::uint64_t conn_id = impl->accepted ? impl->accepted->became_socket(msg) : 0;
  GIOStream* http = soup_server_message_steal_connection(msg);
  if (http == nullptr) return;
  GInputStream* capped = message_capped_input_new(g_io_stream_get_input_stream(http), kMaxIncomingWsPayload);
  auto conn = std::make_shared<Connection>();
  GOutputStream* counted =
      counted_output_new(g_io_stream_get_output_stream(http), [weak = std::weak_ptr<Connection>(conn)](std::size_t n) {
        if (auto c = weak.lock()) c->written(n);
      });
  GIOStream* stream = g_simple_io_stream_new(capped, counted);
  g_object_unref(capped);
  g_object_unref(counted);
  g_object_set_data_full(G_OBJECT(stream), kHttpStreamKey, http, g_object_unref);
  const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
  SoupWebsocketConnection* ws = soup_websocket_connection_new(
      stream, soup_server_message_get_uri(msg), SOUP_WEBSOCKET_CONNECTION_SERVER, origin, nullptr, nullptr);
  g_object_unref(stream);
  start_socket(*impl, conn, ws, conn_id);
  g_object_unref(ws);
}

void free_upgrade(gpointer data, GClosure*) { delete static_cast<Upgrade*>(data); }

void on_request_done(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto* impl = static_cast<Bridge::Impl*>(data);
  if (impl->accepted) impl->accepted->request_ended(msg);
}

void serve_socket(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* impl = static_cast<Bridge::Impl*>(data);
  if (impl->accepted) impl->accepted->request_arrived(msg);
  common_headers(msg);
  // No extensions: with compression the cap would count compressed bytes, and
  // pages send nothing but their small hello.
  if (!soup_websocket_server_process_handshake(msg, nullptr, nullptr, nullptr, nullptr)) return;
  g_signal_connect_data(msg, "wrote-informational", G_CALLBACK(complete_upgrade), new Upgrade{impl->weak_from_this()},
                        free_upgrade, GConnectFlags(0));
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

base::Result<std::unique_ptr<Bridge>, std::string> Bridge::start(BridgeOptions options, InvokeHandler handler,
                                                                 GMainContext* context) {
  if (options.assets == nullptr) options.assets = &embedded_assets();
  if (options.run_key.empty()) options.run_key = new_invoke_key();
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->context = context != nullptr ? context : g_main_context_default();
  g_main_context_ref(impl->context);

  const bool push = context != nullptr && context != g_main_context_get_thread_default();
  if (push) g_main_context_push_thread_default(context);
  impl->server = soup_server_new("server-header", "tovak-remote", nullptr);
  // Early and normal handlers are matched by the same path, so each path
  // has its own early check.
  soup_server_add_early_handler(impl->server, nullptr, early_asset, impl.get(), nullptr);
  soup_server_add_early_handler(impl->server, "/invoke", early_invoke, impl.get(), nullptr);
  soup_server_add_early_handler(impl->server, "/bridge", early_socket, impl.get(), nullptr);
  soup_server_add_handler(impl->server, nullptr, serve_asset, impl.get(), nullptr);
  soup_server_add_handler(impl->server, "/invoke", serve_invoke, impl.get(), nullptr);
  soup_server_add_handler(impl->server, "/bridge", serve_socket, impl.get(), nullptr);
  g_signal_connect(impl->server, "request-finished", G_CALLBACK(on_request_done), impl.get());
  g_signal_connect(impl->server, "request-aborted", G_CALLBACK(on_request_done), impl.get());
  auto listening = BridgeConnections::listen(impl->server, impl->context, impl->options.preferred_port,
                                             impl->options.connection_limits);
  if (push) g_main_context_pop_thread_default(context);
  auto bridge = std::unique_ptr<Bridge>(new Bridge(impl));
  if (!listening) return base::Err{std::move(listening).error()};
  impl->accepted = std::move(*listening);
  impl->port = impl->accepted->port();
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;
  return bridge;
}

Bridge::~Bridge() {
  impl_->stopped = true;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(impl_->mutex);
    conns = impl_->connections;
    impl_->by_label.clear();
  }
  for (auto& c : conns) {
    c->closed = true;
    stop_hello_timer(*c);
    if (c->ws != nullptr && soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(c->ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  }
  if (impl_->server != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->server, impl_.get());
    impl_->accepted.reset();
    soup_server_disconnect(impl_->server);
    g_object_unref(impl_->server);
    impl_->server = nullptr;
  }
  g_main_context_unref(impl_->context);
}

void Bridge::set_handler(InvokeHandler handler) { impl_->handler = std::move(handler); }

std::uint16_t Bridge::port() const { return impl_->port; }
std::string Bridge::origin() const { return impl_->origin; }
const std::string& Bridge::run_key() const { return impl_->options.run_key; }

std::string Bridge::key_for_window(std::string_view label) {
  if (shares_run_key(label)) return impl_->options.run_key;
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->window_keys.find(label);
  if (it == impl_->window_keys.end()) it = impl_->window_keys.emplace(std::string(label), new_invoke_key()).first;
  return it->second;
}

std::string Bridge::page_url(std::string_view page, std::string_view label) const {
  // A page may bring its own query ("…/index.html?collab=overlay&s=…").
  const char joiner = page.find('?') == std::string_view::npos ? '?' : '&';
  return impl_->origin + "/" + std::string(page) + joiner + "window=" + percent_encode(label);
}

std::string Bridge::browser_url() const {
  // Z85 uses '&', '%', '+', '#' and '?': the key is percent-encoded so that
  // the page's URLSearchParams reads it back unchanged.
  return page_url(kMainWindow.page, kMainWindowLabel) + "#k=" + percent_encode(impl_->options.run_key) +
         "&w=" + std::string(kMainWindowLabel);
}

base::Result<void, std::string> Bridge::emit(std::string_view event, std::string_view payload_json) {
  if (!valid_event_name(event)) return base::Err{"invalid event name `" + std::string(event) + "`"};
  std::string text = "{\"event\":\"" + std::string(event) +
                     "\",\"payload\":" + (payload_json.empty() ? std::string("null") : std::string(payload_json)) + "}";
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& c : impl_->connections)
      if (c->ready) targets.push_back(c);
  }
  for (auto& c : targets) (void)impl_->enqueue(c, Outgoing{false, text}, false);
  return base::ok_result;
}

std::shared_ptr<WindowChannel> Bridge::open_channel(std::string_view label, std::uint32_t id) {
  std::weak_ptr<Connection> conn;
  {
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->by_label.find(label); it != impl_->by_label.end()) conn = it->second;
  }
  return std::make_shared<ConnectionChannel>(impl_->weak_from_this(), conn, id);
}

std::size_t Bridge::ready_windows() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (auto& c : impl_->connections)
    if (c->ready && !c->closed) ++n;
  return n;
}

}  // namespace tr::app
