#include "bridge_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_received
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <libsoup/soup.h>

namespace tr::app {

namespace {

using Clock = std::chrono::steady_clock;

// Set on a message between request_began and request_ended, so that an end
// is counted only for a request whose beginning was.
constexpr const char* kCountedKey = "tr-bridge-counted";
// Deep enough that a flood of connections that are accepted and closed
// again at once never fills it: a full queue drops the page's own connection
// attempt, which the kernel retries only after a second, then three.
constexpr int kListenBacklog = 1024;
constexpr int kAcceptsPerWake = 64;
// Often enough that a request standing still is given up within a quarter
// of a second of its limit.
constexpr unsigned kSweepMs = 250;
// After a shortage: soon when connections were closed to make room (their
// descriptors come back as the server lets them go), else backing off.
constexpr unsigned kRetryAfterClosingMs = 20;
constexpr unsigned kFirstBackoffMs = 100;
constexpr unsigned kMaxBackoffMs = 2000;
// A shortage that lasts is reported once in this time.
constexpr auto kReportEvery = std::chrono::minutes(1);

int listen_loopback(std::uint16_t port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, kListenBacklog) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The peer's IPv4 address and port as one number (0: none). Any 127.x.y.z
// reaches the listener, so the port alone does not tell peers apart.
std::uint64_t peer_key(GSocketAddress* address) {
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) return 0;
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  GInetAddress* ip = g_inet_socket_address_get_address(inet);
  if (g_inet_address_get_native_size(ip) != 4) return 0;
  std::uint32_t v4 = 0;
  std::memcpy(&v4, g_inet_address_to_bytes(ip), 4);
  return (std::uint64_t{ntohl(v4)} << 16) | g_inet_socket_address_get_port(inet);
}

// The bytes the connection has received in all, whether the server has read
// them yet or not.
std::uint64_t bytes_received(GSocket* socket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(g_socket_get_fd(socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_received;
}

// How long ago the connection last received data (the kernel's own clock,
// to a few milliseconds).
std::chrono::milliseconds since_last_data(GSocket* socket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(g_socket_get_fd(socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// The bytes that have arrived and the server has not read yet.
std::size_t unread_bytes(GSocket* socket) {
  int n = 0;
  if (::ioctl(g_socket_get_fd(socket), SIOCINQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

void destroy_source(GSource*& source) {
  if (source != nullptr) {
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }
}

}  // namespace

std::string stopped_arriving_text(unsigned stall_ms) {
  return "The request stopped arriving: nothing more of it came for " + std::to_string((stall_ms + 999) / 1000) + " s.";
}

base::Result<std::unique_ptr<BridgeConnections>, std::string> BridgeConnections::listen(SoupServer* server,
                                                                                        GMainContext* context,
                                                                                        std::uint16_t preferred_port,
                                                                                        ConnectionLimits limits) {
  std::string error;
  int fd = preferred_port != 0 ? listen_loopback(preferred_port, error) : -1;
  if (fd < 0) fd = listen_loopback(0, error);
  if (fd < 0) return base::Err{"cannot listen on 127.0.0.1: " + error};
  std::unique_ptr<BridgeConnections> c(new BridgeConnections());
  GError* gerror = nullptr;
  c->listener_ = g_socket_new_from_fd(fd, &gerror);
  if (c->listener_ == nullptr) {
    error = gerror->message;
    g_error_free(gerror);
    ::close(fd);
    return base::Err{"cannot listen on 127.0.0.1: " + error};
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  c->port_ = ntohs(a.sin_port);
  c->server_ = server;
  c->context_ = context;
  c->limits_ = limits;
  // No listener of libsoup's own: without one it ends every connection once
  // its answer has gone. A connection kept alive for a next request that its
  // client then ends while idle is never let go by libsoup (3.2), descriptor
  // and all, however it ends; the page's calls on loopback gain nothing from
  // keeping them.
  c->arm_accept();
  c->sweep_source_ = g_timeout_source_new(kSweepMs);
  g_source_set_callback(c->sweep_source_, on_sweep, c.get(), nullptr);
  g_source_attach(c->sweep_source_, context);
  return c;
}

BridgeConnections::~BridgeConnections() {
  destroy_source(accept_source_);
  destroy_source(retry_source_);
  destroy_source(sweep_source_);
  for (auto& [key, conn] : conns_) g_object_weak_unref(G_OBJECT(conn.socket), on_socket_gone, this);
  conns_.clear();
  if (listener_ != nullptr) {
    g_socket_close(listener_, nullptr);
    g_object_unref(listener_);
  }
}

void BridgeConnections::arm_accept() {
  accept_source_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
  g_source_set_callback(accept_source_, G_SOURCE_FUNC(on_readable), this, nullptr);
  g_source_attach(accept_source_, context_);
}

gboolean BridgeConnections::on_readable(GSocket*, GIOCondition, gpointer self) {
  auto* c = static_cast<BridgeConnections*>(self);
  // libsoup attaches a new connection's sources to the thread's default
  // context: make it the server's.
  const bool push = g_main_context_get_thread_default() != c->context_ &&
                    !(g_main_context_get_thread_default() == nullptr && c->context_ == g_main_context_default());
  if (push) g_main_context_push_thread_default(c->context_);
  c->accept_some();
  if (push) g_main_context_pop_thread_default(c->context_);
  // accept_some may have paused accepting (a shortage): the source is gone then.
  return c->accept_source_ != nullptr ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void BridgeConnections::accept_some() {
  const int fd = g_socket_get_fd(listener_);
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      retry_ms_ = 0;
      admit(c);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // EMFILE, ENFILE, ENOBUFS, ENOMEM, or anything else: never a reason to
    // stop accepting for good.
    const auto now = Clock::now();
    if (now >= next_report_) {
      std::fprintf(stderr,
                   "tovak-remote: loopback server cannot accept a connection (%s); closing idle connections without "
                   "the key and trying again\n",
                   std::strerror(errno));
      next_report_ = now + kReportEvery;
    }
    shortage();
    return;
  }
}

void BridgeConnections::shortage() {
  const std::size_t closed = close_unkeyed(std::max<std::size_t>(1, count_open(true) / 2));
  retry_ms_ = closed > 0 ? kRetryAfterClosingMs : std::clamp(retry_ms_ * 2, kFirstBackoffMs, kMaxBackoffMs);
  // The listening socket stays readable while the connection waits: accepting
  // pauses until the retry, or it would spin.
  if (accept_source_ != nullptr) {
    g_source_destroy(accept_source_);
    g_source_unref(accept_source_);
    accept_source_ = nullptr;
  }
  if (retry_source_ == nullptr) {
    retry_source_ = g_timeout_source_new(retry_ms_);
    g_source_set_callback(retry_source_, on_retry, this, nullptr);
    g_source_attach(retry_source_, context_);
  }
}

gboolean BridgeConnections::on_retry(gpointer self) {
  auto* c = static_cast<BridgeConnections*>(self);
  g_source_unref(c->retry_source_);
  c->retry_source_ = nullptr;
  if (c->accept_source_ == nullptr) c->arm_accept();
  return G_SOURCE_REMOVE;
}

void BridgeConnections::admit(int fd) {
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(fd, &error);
  if (socket == nullptr) {
    g_error_free(error);
    ::close(fd);
    return;
  }
  GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  const std::uint64_t key = peer_key(remote);
  // Room for the newcomer, which has not shown the key (make_room).
  const bool room = key != 0 && local != nullptr && make_room();
  if (room) {
    // The same address and port again: the connection that had them has
    // ended, whatever the server still holds of it.
    if (auto old = conns_.find(key); old != conns_.end()) forget(old);
    const auto now = Clock::now();
    conns_[key] = Conn{.socket = socket, .accepted = now, .last_active = now, .request_start = now};
    g_object_weak_ref(G_OBJECT(socket), on_socket_gone, this);
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    if (!soup_server_accept_iostream(server_, G_IO_STREAM(stream), local, remote, &error)) {
      g_error_free(error);
      g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
    }
    g_object_unref(stream);
  } else {
    g_socket_close(socket, nullptr);
  }
  if (remote != nullptr) g_object_unref(remote);
  if (local != nullptr) g_object_unref(local);
  g_object_unref(socket);
}

bool BridgeConnections::make_room() {
  const std::size_t open = count_open(false);
  const std::size_t unkeyed = count_open(true);
  std::size_t over = 0;
  if (open >= limits_.max_connections) over = open - limits_.max_connections + 1;
  if (unkeyed >= limits_.max_unkeyed) over = std::max(over, unkeyed - limits_.max_unkeyed + 1);
  if (over == 0 || close_unkeyed(over) == over) return true;
  // The rest have bytes the server has not read yet, or a request that has
  // arrived: they are judged once read, so the newcomer may wait beside
  // them up to twice the limit rather than be turned away for the server's
  // own delay.
  return unkeyed < 2 * limits_.max_unkeyed && open < limits_.max_connections + limits_.max_unkeyed;
}

std::size_t BridgeConnections::count_open(bool unkeyed_only) const {
  std::size_t n = 0;
  for (const auto& [key, conn] : conns_) {
    if (conn.closing || g_socket_is_closed(conn.socket)) continue;
    if (unkeyed_only && conn.keyed) continue;
    ++n;
  }
  return n;
}

std::size_t BridgeConnections::close_unkeyed(std::size_t count) {
  std::vector<Conn*> candidates;
  for (auto& [key, conn] : conns_) {
    if (conn.keyed || conn.closing || g_socket_is_closed(conn.socket)) continue;
    if (!conn.refused && ((conn.active > 0 && conn.arrived) || unread_bytes(conn.socket) > 0)) continue;
    candidates.push_back(&conn);
  }
  const std::size_t n = std::min(count, candidates.size());
  // Refused ones first, then the oldest.
  std::partial_sort(
      candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(),
      [](const Conn* a, const Conn* b) { return a->refused != b->refused ? a->refused : a->accepted < b->accepted; });
  for (std::size_t i = 0; i < n; ++i) {
    Conn& conn = *candidates[i];
    if (!conn.refused && request_on_its_way(conn, bytes_received(conn.socket))) {
      cut(conn, SOUP_STATUS_SERVICE_UNAVAILABLE,
          "Too many connections are waiting without the key; this request was given up. Try again.");
    } else {
      close_conn(conn);
    }
  }
  return n;
}

bool BridgeConnections::request_on_its_way(const Conn& conn, std::uint64_t received) {
  return conn.active > 0 || received != conn.received_at_last_end;
}

void BridgeConnections::cut(Conn& conn, unsigned status, std::string_view text) {
  // The server answers only a request that has arrived whole, so nothing of
  // an answer has gone on this connection yet: these few bytes are all of
  // it. They go at once or not at all (a peer that does not read gets none).
  const std::string body = std::string(text) + "\n";
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) +
                             "\r\nServer: tovak-remote\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) +
                             "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nCache-Control: "
                             "no-store\r\n\r\n" +
                             body;
  (void)::send(g_socket_get_fd(conn.socket), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close_conn(conn);
}

void BridgeConnections::on_socket_gone(gpointer self, GObject* socket) {
  auto* c = static_cast<BridgeConnections*>(self);
  for (auto it = c->conns_.begin(); it != c->conns_.end(); ++it) {
    if (G_OBJECT(it->second.socket) != socket) continue;
    c->conns_.erase(it);
    return;
  }
}

void BridgeConnections::forget(std::map<std::uint64_t, Conn>::iterator it) {
  g_object_weak_unref(G_OBJECT(it->second.socket), on_socket_gone, this);
  conns_.erase(it);
}

void BridgeConnections::close_conn(Conn& conn) {
  // The server sees the end of its stream and lets the connection go (the
  // descriptor with it, and on_socket_gone the entry); closing it under the
  // server would not be safe.
  g_socket_shutdown(conn.socket, TRUE, TRUE, nullptr);
  conn.closing = true;
}

gboolean BridgeConnections::on_sweep(gpointer self) {
  static_cast<BridgeConnections*>(self)->sweep();
  return G_SOURCE_CONTINUE;
}

void BridgeConnections::sweep() {
  using std::chrono::milliseconds;
  const auto now = Clock::now();
  for (auto& [key, conn] : conns_) {
    if (conn.closing || conn.socket_kind || conn.refused || g_socket_is_closed(conn.socket)) continue;
    // A request that has arrived waits for its answer as long as its
    // command takes.
    if (conn.active > 0 && conn.arrived) continue;
    const std::uint64_t received = bytes_received(conn.socket);
    if (request_on_its_way(conn, received)) {
      // On its way: never silent for long, and without the key whole by a
      // fixed time from its start, whatever it sends. A keyed call's body
      // may take as long as it keeps coming.
      if (!conn.request_start) conn.request_start = now;
      // Silence counts from the last byte of this request, or from its
      // start when none has come yet.
      const auto silent = std::min<Clock::duration>(since_last_data(conn.socket), now - *conn.request_start);
      if (silent >= milliseconds(limits_.stall_ms)) {
        cut(conn, SOUP_STATUS_REQUEST_TIMEOUT, stopped_arriving_text(limits_.stall_ms));
      } else if (!conn.keyed && now - *conn.request_start >= milliseconds(limits_.request_ms)) {
        cut(conn, SOUP_STATUS_REQUEST_TIMEOUT, "The request did not arrive whole in time.");
      }
      continue;
    }
    const auto idle_limit = milliseconds(conn.keyed ? limits_.keyed_idle_ms : limits_.unkeyed_idle_ms);
    if (now - conn.last_active >= idle_limit) close_conn(conn);
  }
}

BridgeConnections::Conn* BridgeConnections::find(SoupServerMessage* msg) {
  auto it = conns_.find(peer_key(soup_server_message_get_remote_address(msg)));
  return it == conns_.end() ? nullptr : &it->second;
}

void BridgeConnections::request_began(SoupServerMessage* msg) {
  Conn* conn = find(msg);
  if (conn == nullptr || g_object_get_data(G_OBJECT(msg), kCountedKey) != nullptr) return;
  g_object_set_data(G_OBJECT(msg), kCountedKey, GINT_TO_POINTER(1));
  ++conn->active;
  conn->last_active = Clock::now();
}

void BridgeConnections::request_arrived(SoupServerMessage* msg) {
  if (g_object_get_data(G_OBJECT(msg), kCountedKey) == nullptr) return;
  if (Conn* conn = find(msg)) conn->arrived = true;
}

void BridgeConnections::request_ended(SoupServerMessage* msg) {
  if (g_object_get_data(G_OBJECT(msg), kCountedKey) == nullptr) return;
  g_object_set_data(G_OBJECT(msg), kCountedKey, nullptr);
  Conn* conn = find(msg);
  if (conn == nullptr) return;
  if (conn->active > 0) --conn->active;
  conn->arrived = false;
  conn->last_active = Clock::now();
  conn->received_at_last_end = bytes_received(conn->socket);
  conn->request_start.reset();
}

void BridgeConnections::keyed(SoupServerMessage* msg) {
  if (Conn* conn = find(msg)) conn->keyed = true;
}

void BridgeConnections::refused(SoupServerMessage* msg) {
  if (Conn* conn = find(msg)) {
    conn->refused = true;
    conn->keyed = false;  // a refused call's key, if any, buys no place
  }
}

std::uint64_t BridgeConnections::became_socket(SoupServerMessage* msg) {
  g_object_set_data(G_OBJECT(msg), kCountedKey, nullptr);
  Conn* conn = find(msg);
  if (conn == nullptr) return 0;
  conn->socket_kind = true;
  conn->active = 0;
  conn->arrived = false;
  conn->received_at_last_end = bytes_received(conn->socket);
  return peer_key(soup_server_message_get_remote_address(msg));
}

void BridgeConnections::socket_keyed(std::uint64_t socket_id) {
  if (auto it = conns_.find(socket_id); it != conns_.end() && it->second.socket_kind) it->second.keyed = true;
}

std::size_t BridgeConnections::open_connections() const { return count_open(false); }

}  // namespace tr::app
