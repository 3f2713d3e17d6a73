#pragma once
// The client side of the file service: the hello handshake, one request and
// one reply at a time per connection, and FileClient, which keeps a small
// pool of idle, authenticated connections for reuse and reconnects once when
// a reused connection turns out to be dead.
//
// A FileClient's lock guards only its pool (it is also held while
// file_client_request opens a new connection, so requests that find the pool
// empty connect one after another). Exchanges run without it, each on a
// connection the request owns, so any number of threads may share one client.
// Transfer jobs borrow pooled connections too and give back the ones whose
// last exchange went well: a queue of small files then costs no connect and
// no hello per file.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/files/file_io_error.hpp"
#include "tr/files/messages.hpp"
#include "tr/files/stream.hpp"

namespace tr::files {

// The error of every client operation; message() is what the user sees.
struct FileClientError {
  enum class Kind {
    Remote,           // the server's error reply: its code and message
    Connection,       // connect, frame read or write, time-out, end of stream, undecodable frame
    UnexpectedReply,  // a reply of the wrong kind
    Cancelled,
    Other,  // a text of the transfer jobs' own
  };
  Kind kind = Kind::Other;
  ErrorCode code = ErrorCode::Io;  // Remote only
  std::string text;                // Remote: the server's message; Connection: the I/O text; Other: the text
  FileIoError io;                  // Connection only

  static FileClientError remote(ErrorCode code, std::string message);
  static FileClientError connection(FileIoError io);
  static FileClientError unexpected_reply();
  static FileClientError cancelled();
  static FileClientError other(std::string text);

  // Connection and UnexpectedReply: the connection can no longer be trusted.
  bool breaks_connection() const { return kind == Kind::Connection || kind == Kind::UnexpectedReply; }
  std::string message() const;
};

// A connection whose peer took nothing and sent nothing for the stream's
// time-out (kTcpIoTimeout): a computer that accepts but never answers.
inline constexpr std::string_view kNoAnswerText = "The other computer did not answer within 30 s.";
static_assert(kTcpIoTimeout == std::chrono::seconds(30), "kNoAnswerText names the time-out");

// "connection: {}", kNoAnswerText, "unexpected reply from the remote file service", ...
std::string fmt_files_client_error(const FileClientError& e);

template <class T>
using ClientResult = tr::base::Result<T, FileClientError>;

// One open, authenticated connection, owned by one user at a time.
struct FileConnection {
  std::unique_ptr<DuplexStream> stream;
  tr::base::Bytes recv;  // payload of the last reply, reused for every reply
  std::vector<RootInfo> roots;
  Perms perms;
};

// A reply and its payload; the payload points into the connection's receive
// buffer and stays valid until the next exchange on that connection.
struct Exchanged {
  Msg reply;
  tr::base::ByteView payload;
};

// Says hello on a freshly opened stream; on failure the stream is closed.
// A HelloOk of any version is accepted.
ClientResult<FileConnection> client_hello(std::unique_ptr<DuplexStream> stream, const std::string& token);

// One request (with payload) and its reply. An Error reply is Remote. With
// TR_FILES_TRACE present, each completed exchange writes one "cli -> {} | <- {}"
// line to standard error.
ClientResult<Exchanged> file_connection_exchange(FileConnection& connection, const Msg& request,
                                                 tr::base::ByteView payload = {});

// Two requests written one after the other, then their two replies read in
// order: one round trip for both, for a second request that does not depend
// on the first one's reply. The replies come back as they are (an Error reply
// is not turned into Remote) and their payloads are not kept; only a
// connection failure is an error. Traced like two exchanges.
ClientResult<std::pair<Msg, Msg>> file_connection_exchange_two(FileConnection& connection, const Msg& first,
                                                               tr::base::ByteView first_payload, const Msg& second);

class FileClient {
 public:
  // Idle connections kept per client (per peer): enough for a queue's jobs
  // and their lanes to find one each, few enough that an idle peer holds
  // little on the serving side.
  static constexpr std::size_t kDefaultMaxIdle = 8;

  static std::shared_ptr<FileClient> make(std::shared_ptr<StreamConnector> connector, std::string token,
                                          std::size_t max_idle = kDefaultMaxIdle);

  const std::string& token() const { return token_; }
  const std::shared_ptr<StreamConnector>& connector() const { return connector_; }

  // Puts a connection in the pool; when the pool is full, the longest idle
  // one is closed. Only a connection whose last exchange went well (a reply,
  // or the server's error reply) may be put back.
  void put_idle(FileConnection connection);
  // Takes the most recently used idle connection out of the pool, closing on
  // the way every one whose peer ended it (its server went away, closed it
  // for idleness, or ended it because its share was revoked).
  std::optional<FileConnection> take_idle();
  // Closes every idle connection (one was found dead: the others most likely
  // share its fate).
  void drop_idle();
  bool has_idle() const;
  std::size_t idle_count() const;

 private:
  FileClient(std::shared_ptr<StreamConnector> connector, std::string token, std::size_t max_idle)
      : token_(std::move(token)), connector_(std::move(connector)), max_idle_(max_idle) {}
  friend ClientResult<Msg> file_client_request(FileClient& client, const Msg& request);
  // A connection and whether it came from the pool.
  ClientResult<std::pair<FileConnection, bool>> take_or_open();
  std::optional<FileConnection> take_live_locked(std::deque<FileConnection>& closing);

  const std::string token_;
  const std::shared_ptr<StreamConnector> connector_;
  const std::size_t max_idle_;
  mutable std::mutex mu_;
  std::deque<FileConnection> idle_;  // most recently used last
};

// One request without payload; the reply's payload is not returned. At most
// two attempts: a connection that fails with Connection or UnexpectedReply is
// dropped and the request tried once more; a connect or hello failure is
// never retried.
ClientResult<Msg> file_client_request(FileClient& client, const Msg& request);

// The entry, or nothing when the server reports none.
ClientResult<std::optional<FileEntry>> file_client_stat(FileClient& client, const std::string& root,
                                                        const std::string& path);
struct TreeListing {
  std::vector<FileEntry> entries;
  bool truncated = false;
  std::vector<std::string> unreadable;  // folders found but not read (paths as in the entries)
};
ClientResult<TreeListing> file_client_tree(FileClient& client, const std::string& root, const std::string& path,
                                           std::uint32_t max_entries);
// Success for any reply but an error.
ClientResult<void> file_client_mkdir(FileClient& client, const std::string& root, const std::string& path);
// Success for any reply but an error. Without `expect` whatever is there goes
// (a folder with its contents); with it, only an entry still as it describes
// (the server answers kKeptChanged otherwise), and only a folder recursively.
ClientResult<void> file_client_delete(FileClient& client, const std::string& root, const std::string& path,
                                      std::optional<EntryState> expect = std::nullopt);

// Modification times in milliseconds: mtime_ms_of (partial_file.hpp).

}  // namespace tr::files
