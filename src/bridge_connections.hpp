#pragma once
// The loopback bridge's listening socket and the connections it accepted.
// Any local process can connect without a key, so this keeps them from
// locking the page out:
//
// - a request is given up when no byte of it arrives for `stall_ms` (within
//   a quarter of a second of it); one without the key must also arrive
//   whole within `request_ms` of its start, however fast it sends (it has
//   no body: one it announces is refused at its head), while a keyed
//   command call may take as long as its bytes keep coming. A request given up is
//   answered (408, or 503 when it made room for a newcomer) before its
//   connection is closed, so that the page can say why;
// - a connection that has not shown the key is closed after `unkeyed_idle_ms`
//   without a request on its way; one that has, after `keyed_idle_ms`
//   (WebSockets are left to the bridge: they are its windows' event streams);
// - at most `max_connections` are open and at most `max_unkeyed` have not
//   shown the key: a newcomer past either closes a connection without the
//   key, oldest first;
// - a shortage of descriptors when accepting (EMFILE, ENFILE) closes the
//   older half of the connections without the key and tries again shortly;
//   the listener never stops accepting for it.
//
// Room is made by the connections that owe the server bytes: silent ones,
// idle ones and those whose request has not fully arrived although the
// server has read all they sent. Holding an unfinished request costs its
// sender nothing, so it buys no place. Kept are a request that has fully
// arrived and awaits its answer, and a connection with bytes the server has
// not read yet (it is judged once they are read): while only those are
// left, a newcomer is let in beside them up to twice the limits, else
// turned away.
//
// Accepted connections are handed to the SoupServer as streams; libsoup's
// own listener is not used, because it stops accepting for good on the first
// failed accept. Having none, the server ends each connection after its
// answer (see listen()). A connection is tracked by a weak reference to its
// socket: its descriptor goes when libsoup lets the connection go, whoever
// ended it (the client, the server, or a close from here), and the entry
// with it.
// Everything here runs on the server's main context.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GSocket GSocket;
typedef struct _GObject GObject;

namespace tr::app {

struct ConnectionLimits {
  std::size_t max_connections = 256;
  std::size_t max_unkeyed = 64;
  unsigned unkeyed_idle_ms = 10'000;
  unsigned keyed_idle_ms = 120'000;
  unsigned request_ms = 10'000;
  unsigned stall_ms = 5'000;
};

// The answer's words to a request given up after `stall_ms` without a byte.
std::string stopped_arriving_text(unsigned stall_ms);

class BridgeConnections {
 public:
  // Listens on 127.0.0.1: the preferred port when it is free, else one the
  // system picks. Call on the thread of `context`.
  static base::Result<std::unique_ptr<BridgeConnections>, std::string> listen(SoupServer* server, GMainContext* context,
                                                                              std::uint16_t preferred_port,
                                                                              ConnectionLimits limits);
  ~BridgeConnections();  // stops accepting; on the context's thread
  BridgeConnections(const BridgeConnections&) = delete;
  BridgeConnections& operator=(const BridgeConnections&) = delete;

  std::uint16_t port() const { return port_; }

  // A request's head has arrived on the connection of `msg` / its body too
  // (the server hands it to its handler) / its answer has gone or it was
  // given up. Between the first and the last the connection is not idle.
  void request_began(SoupServerMessage* msg);
  void request_arrived(SoupServerMessage* msg);
  void request_ended(SoupServerMessage* msg);
  // The request showed the key.
  void keyed(SoupServerMessage* msg);
  // The request was refused at its head: its answer is on its way and its
  // connection is done, whatever of its body is still unread, so it is the
  // first to make room and never given up for what it does not send.
  void refused(SoupServerMessage* msg);
  // The connection of `msg` became a WebSocket; the number returned names it
  // to socket_keyed (the message is gone by the time the socket shows its key).
  std::uint64_t became_socket(SoupServerMessage* msg);
  void socket_keyed(std::uint64_t socket_id);

  // Connections open now (those closed by us and not yet let go by the
  // server are not counted).
  std::size_t open_connections() const;

 private:
  BridgeConnections() = default;

  struct Conn {
    GSocket* socket = nullptr;  // weak: the server owns the connection
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point last_active;
    int active = 0;            // requests in progress
    bool arrived = false;      // the request in progress has fully arrived
    bool keyed = false;        // has shown the key
    bool socket_kind = false;  // a WebSocket now
    bool closing = false;      // shut down by us, on its way out
    bool refused = false;      // answered at its head, ending
    // The bytes received by the end of its last answer: more since then is
    // a next request on its way.
    std::uint64_t received_at_last_end = 0;
    // When the request on its way began (a new connection's at once).
    std::optional<std::chrono::steady_clock::time_point> request_start;
  };

  static gboolean on_readable(GSocket* socket, GIOCondition condition, gpointer self);
  static gboolean on_retry(gpointer self);
  static gboolean on_sweep(gpointer self);
  static void on_socket_gone(gpointer self, GObject* socket);

  void accept_some();
  void admit(int fd);
  // Room for one more connection without the key; false: the newcomer is
  // turned away.
  bool make_room();
  void shortage();
  void arm_accept();
  void sweep();
  // Shuts up to `count` connections without the key that owe the server
  // bytes down, oldest first. The number shut down.
  std::size_t close_unkeyed(std::size_t count);
  void close_conn(Conn& conn);
  // Closes a connection whose request is on its way, answering it first
  // with `status` and `text`.
  void cut(Conn& conn, unsigned status, std::string_view text);
  // Whether a request is on its way on the connection (its head or body
  // arriving): `received` is what it has received in all.
  static bool request_on_its_way(const Conn& conn, std::uint64_t received);
  void forget(std::map<std::uint64_t, Conn>::iterator it);
  Conn* find(SoupServerMessage* msg);
  std::size_t count_open(bool unkeyed_only) const;

  SoupServer* server_ = nullptr;
  GMainContext* context_ = nullptr;
  ConnectionLimits limits_;
  GSocket* listener_ = nullptr;
  std::uint16_t port_ = 0;
  GSource* accept_source_ = nullptr;
  GSource* retry_source_ = nullptr;
  GSource* sweep_source_ = nullptr;
  unsigned retry_ms_ = 0;
  std::chrono::steady_clock::time_point next_report_{};
  std::map<std::uint64_t, Conn> conns_;  // by the peer's address and port
};

}  // namespace tr::app
