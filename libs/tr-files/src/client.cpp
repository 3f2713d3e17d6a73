/*
 * Speaks the client side of the file service protocol over pooled connections. A new stream
 * becomes a connection through a hello exchange; after that, each exchange writes a request frame
 * and reads its reply into the connection's own receive buffer. A request takes a connection out
 * of the pool, uses it without holding the pool's lock, and puts it back once a reply has come,
 * while a broken one is simply dropped. The typed calls at the end build one message each and turn
 * its reply into a result.
 */
#include "tr/files/client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "tr/files/frame.hpp"

namespace tr::files {

namespace {
// Runs before the reply is checked for an error, so refusals are traced too. The texts are built
// only while tracing is on.
void trace_exchange(const Msg& request, const Msg& reply) {
  if (!trace_enabled()) return;
  std::string line =
      "cli -> " + take_chars(msg_debug_fmt(request), 90) + " | <- " + take_chars(msg_debug_fmt(reply), 140) + "\n";
  std::fputs(line.c_str(), stderr);
}
}  // namespace

FileClientError FileClientError::remote(ErrorCode code, std::string message) {
  FileClientError e;
  e.kind = Kind::Remote;
  e.code = code;
  e.text = std::move(message);
  return e;
}

FileClientError FileClientError::connection(FileIoError io) {
  FileClientError e;
  e.kind = Kind::Connection;
  // Copied before `io` is moved away in the next step.
  e.text = io.text;
  e.io = std::move(io);
  return e;
}

FileClientError FileClientError::unexpected_reply() {
  FileClientError e;
  e.kind = Kind::UnexpectedReply;
  return e;
}

FileClientError FileClientError::cancelled() {
  FileClientError e;
  e.kind = Kind::Cancelled;
  return e;
}

FileClientError FileClientError::other(std::string text) {
  FileClientError e;
  e.kind = Kind::Other;
  e.text = std::move(text);
  return e;
}

std::string FileClientError::message() const {
  switch (kind) {
    case Kind::Remote: return text;
    case Kind::Connection:
      // The socket's own receive or send time-out: no system text, which
      // would only say "Resource temporarily unavailable".
      if (io.kind == IoKind::TimedOut && (io.err == EAGAIN || io.err == EWOULDBLOCK)) return std::string(kNoAnswerText);
      return "connection: " + text;
    case Kind::UnexpectedReply: return "unexpected reply from the remote file service";
    case Kind::Cancelled: return "cancelled";
    case Kind::Other: return text;
  }
  return text;
}

std::string fmt_files_client_error(const FileClientError& e) { return e.message(); }

// Owns the stream from the start: it passes into the connection only after a HelloOk, so on every
// error path it is destroyed on return.
ClientResult<FileConnection> client_hello(std::unique_ptr<DuplexStream> stream, const std::string& token) {
  if (auto w = write_frame(*stream, Hello{kProtocolVersion, token}); !w) {
    return tr::base::Err{FileClientError::connection(w.error())};
  }
  FileConnection conn;
  auto reply = read_frame(*stream, conn.recv);
  if (!reply) return tr::base::Err{FileClientError::connection(reply.error())};
  if (auto* ok = std::get_if<HelloOk>(&*reply)) {
    conn.stream = std::move(stream);
    conn.roots = std::move(ok->roots);
    conn.perms = ok->perms;
    conn.recv.clear();
    return conn;
  }
  if (auto* err = std::get_if<Error>(&*reply)) return tr::base::Err{FileClientError::remote(err->code, err->message)};
  return tr::base::Err{FileClientError::unexpected_reply()};
}

// The returned payload is a view into `connection.recv`, so it must be used before the next
// exchange on this connection. An Error reply becomes a remote error but was read as a whole
// frame, so the connection stays in step; after a failed write or read it may have stopped inside
// a frame.
ClientResult<Exchanged> file_connection_exchange(FileConnection& connection, const Msg& request,
                                                 tr::base::ByteView payload) {
  if (auto w = write_frame(*connection.stream, request, payload); !w) {
    return tr::base::Err{FileClientError::connection(w.error())};
  }
  auto reply = read_frame(*connection.stream, connection.recv);
  if (!reply) return tr::base::Err{FileClientError::connection(reply.error())};
  trace_exchange(request, *reply);
  if (auto* err = std::get_if<Error>(&*reply)) return tr::base::Err{FileClientError::remote(err->code, err->message)};
  return Exchanged{std::move(*reply), tr::base::ByteView(connection.recv.data(), connection.recv.size())};
}

// Sends both requests before reading, which saves waiting one round trip, and matches replies by
// order. Unlike the single exchange, it hands Error replies back as plain messages, so the caller
// must check both. Reply payloads are not returned, as both replies share one receive buffer.
ClientResult<std::pair<Msg, Msg>> file_connection_exchange_two(FileConnection& connection, const Msg& first,
                                                               tr::base::ByteView first_payload, const Msg& second) {
  if (auto w = write_frame(*connection.stream, first, first_payload); !w)
    return tr::base::Err{FileClientError::connection(w.error())};
  if (auto w = write_frame(*connection.stream, second); !w)
    return tr::base::Err{FileClientError::connection(w.error())};
  auto a = read_frame(*connection.stream, connection.recv);
  if (!a) return tr::base::Err{FileClientError::connection(a.error())};
  trace_exchange(first, *a);
  // Read even when the first reply is an Error; otherwise this reply would be taken for the answer
  // to the next request.
  auto b = read_frame(*connection.stream, connection.recv);
  if (!b) return tr::base::Err{FileClientError::connection(b.error())};
  trace_exchange(second, *b);
  return std::pair{std::move(*a), std::move(*b)};
}

std::shared_ptr<FileClient> FileClient::make(std::shared_ptr<StreamConnector> connector, std::string token,
                                             std::size_t max_idle) {
  return std::shared_ptr<FileClient>(new FileClient(std::move(connector), std::move(token), max_idle));
}

void FileClient::put_idle(FileConnection connection) {
  std::deque<FileConnection> closing;
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(connection));
    // The oldest connections go first. At least one is kept even with a `max_idle_` of 0; with 2,
    // returning a third closes the one at the front.
    while (idle_.size() > std::max<std::size_t>(max_idle_, 1)) {
      closing.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }
  // `closing` closes here, outside the lock.
}

// The caller holds `mu_` and owns `closing`, which must outlive the lock so that dead connections
// close after it. The newest connection is tried first, being the least likely to have timed out.
std::optional<FileConnection> FileClient::take_live_locked(std::deque<FileConnection>& closing) {
  while (!idle_.empty()) {
    FileConnection c = std::move(idle_.back());
    idle_.pop_back();
    // FdStream also reports waiting input as ended: no reply is due on an idle connection, and
    // stray bytes would be read as the next answer.
    if (c.stream && !c.stream->ended_while_idle()) return c;
    closing.push_back(std::move(c));
  }
  return std::nullopt;
}

std::optional<FileConnection> FileClient::take_idle() {
  std::deque<FileConnection> closing;  // declared first: closes after the unlock
  std::lock_guard lock(mu_);
  return take_live_locked(closing);
}

// Connections in use are not in the pool and are left alone.
void FileClient::drop_idle() {
  std::deque<FileConnection> closing;
  std::lock_guard lock(mu_);
  closing.swap(idle_);
}

bool FileClient::has_idle() const {
  std::lock_guard lock(mu_);
  return !idle_.empty();
}

std::size_t FileClient::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// The flag is true for a pooled connection, false for a new one. The lock is held through connect
// and hello, so connections open one at a time and other users of the pool wait meanwhile.
ClientResult<std::pair<FileConnection, bool>> FileClient::take_or_open() {
  std::deque<FileConnection> closing;
  std::lock_guard lock(mu_);
  if (auto idle = take_live_locked(closing)) return std::pair{std::move(*idle), true};
  auto stream = connector_->connect();
  if (!stream) return tr::base::Err{FileClientError::connection(stream.error())};
  auto conn = client_hello(std::move(*stream), token_);
  if (!conn) return tr::base::Err{std::move(conn.error())};
  return std::pair{std::move(*conn), false};
}

// Tries at most twice, and only a broken exchange is repeated; a failure to connect is returned at
// once. When just the reply was lost, the peer may already have acted, so a request can be carried
// out twice.
ClientResult<Msg> file_client_request(FileClient& client, const Msg& request) {
  for (int attempt = 0;; ++attempt) {
    auto taken = client.take_or_open();
    if (!taken) return tr::base::Err{std::move(taken.error())};
    auto& [conn, reused] = *taken;
    auto reply = file_connection_exchange(conn, request);
    if (!reply && reply.error().breaks_connection()) {
      // A reused connection that died unnoticed: the rest of the pool most
      // likely went with it (the server restarted or ended its connections).
      if (reused) client.drop_idle();
      if (attempt == 0) continue;  // `conn` is dropped
      return tr::base::Err{std::move(reply.error())};
    }
    ClientResult<Msg> out =
        reply ? ClientResult<Msg>(std::move(reply->reply)) : ClientResult<Msg>(tr::base::Err{std::move(reply.error())});
    // Remote refusals get here too, since the connection is still usable. Another thread may take
    // it from now on, so the reply was moved out first and its payload view is not kept.
    client.put_idle(std::move(conn));
    return out;
  }
}

// An empty entry is a successful answer, distinct from an error.
ClientResult<std::optional<FileEntry>> file_client_stat(FileClient& client, const std::string& root,
                                                        const std::string& path) {
  auto reply = file_client_request(client, Stat{root, path});
  if (!reply) return tr::base::Err{std::move(reply.error())};
  if (auto* ok = std::get_if<StatOk>(&*reply)) return std::move(ok->entry);
  return tr::base::Err{FileClientError::unexpected_reply()};
}

ClientResult<TreeListing> file_client_tree(FileClient& client, const std::string& root, const std::string& path,
                                           std::uint32_t max_entries) {
  auto reply = file_client_request(client, Tree{root, path, max_entries});
  if (!reply) return tr::base::Err{std::move(reply.error())};
  if (auto* e = std::get_if<Entries>(&*reply))
    return TreeListing{std::move(e->entries), e->truncated,
                       std::move(e->unreadable).value_or(std::vector<std::string>{})};
  return tr::base::Err{FileClientError::unexpected_reply()};
}

// Any reply other than an Error counts as success.
ClientResult<void> file_client_mkdir(FileClient& client, const std::string& root, const std::string& path) {
  auto reply = file_client_request(client, Mkdir{root, path});
  if (!reply) return tr::base::Err{std::move(reply.error())};
  return {};
}

ClientResult<void> file_client_delete(FileClient& client, const std::string& root, const std::string& path,
                                      std::optional<EntryState> expect) {
  // An entry seen as a file is never taken with a folder's contents, even by
  // a server that does not look at `expect`.
  const bool recursive = !expect || expect->kind == EntryKind::Dir;
  auto reply = file_client_request(client, Delete{root, path, recursive, expect});
  if (!reply) return tr::base::Err{std::move(reply.error())};
  return {};
}

}  // namespace tr::files
