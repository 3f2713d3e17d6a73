#pragma once
// A session's file stream endpoint: the files channel, a reliable-stream
// table laid over the FILE lane of the session's link, and the thread
// "tr-files-chan" that feeds it the lane's datagrams. Both computers of a
// session derive the same connection id from the session id; the one that
// opened the session as the viewer is the initiator. Every stream on it
// begins with a prefix (frame.hpp); file streams are session_stream.hpp's.
//
// A table fails for good ("peer stopped answering" after 10 s without
// progress, say), while the session's picture may go on. So the channel
// makes a new table in place of one that failed by itself, under the next
// connection id (the first id plus one for each table made anew), and tells
// the other computer of it: a reset of stream 0, which no stream ever is,
// under the new id; the first datagram of a new stream tells it too. The
// other computer's channel, hearing a newer id, fails its old table (what
// waits on it ends with kChannelMadeAnew) and makes the same; hearing an
// older one, it tells the other computer again. So both computers talk on
// the newest table either made, whichever one failed, and nothing waits on
// a table the other computer gave up. What ran on a failed table fails;
// what the hand-off keeps (its offers) stays. An older peer keeps one table
// for the whole session and never hears the new id: with it a channel that
// failed stays unusable, as it was, each use failing after 10 s.

// The clipboard hand-off attaches one channel per live session and keeps it
// (tr/cliphandoff/attachment.hpp); the file commands reach the other
// computer's shared folders over it through SessionFileLinks.
//
// Lock order: the channel's mutex, then a table's own locks. A table is
// never failed, and nobody is woken, while the channel's mutex is held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/files/stream.hpp"
#include "tr/stream/datagram_sink.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::session_files {

inline constexpr const char* kNoFileLink = "This session has no file link to the other computer.";
inline constexpr const char* kChannelClosed = "channel closed";
// Why a channel's table fails when the other computer made the channel anew.
inline constexpr const char* kChannelMadeAnew = "the other computer made the file link anew";
// What a person is told of an operation the file link broke under; the
// link's own text follows as details (file_link_failure_text).
inline constexpr std::string_view kFileLinkBroke = "The file link to the other computer broke off. Try again.";

// The other computer of a session, as this computer knows it from the
// session itself (the device the key exchange proved), never as it names
// itself over the endpoint.
struct SessionPeer {
  std::string device_id;  // decimal
  std::string device_name;
  bool operator==(const SessionPeer&) const = default;
};

// Received stream datagrams of a session's link: up to `max` into `out`,
// waiting up to `wait` for the first; the count taken.
using DatagramReceive =
    std::function<std::size_t(std::vector<base::Bytes>& out, std::size_t max, std::chrono::milliseconds wait)>;

// What the channel takes of a session's link: a maker of sinks that send
// on it (one for each table the channel makes, and one of its own), a
// receive side, whether this computer opened the session as the viewer, and
// the computer at its other end.
struct SessionLinkEnds {
  std::function<std::unique_ptr<stream::DatagramSink>()> make_sink;
  DatagramReceive receive;
  bool initiator = false;
  SessionPeer peer;
};

class SessionLinks {
 public:
  virtual ~SessionLinks() = default;
  // An error ("no engine") when there is no engine to ask; nothing while the
  // session or its link is not there yet.
  virtual base::Result<std::optional<SessionLinkEnds>, std::string> find(const std::string& session_id) = 0;
};

// The first 8 bytes (most significant first) of BLAKE3("tr-cliphandoff/" + id):
// the connection id of a channel's first table.
std::uint64_t handoff_connection_id(std::string_view session_id);
stream::StreamTableConfig handoff_table_config();

class FileChannel {
 public:
  // The channel's first table (generation 0) over the sinks `make_sink` makes.
  FileChannel(std::function<std::unique_ptr<stream::DatagramSink>()> make_sink, std::uint64_t first_id, bool initiator);
  ~FileChannel();
  FileChannel(const FileChannel&) = delete;
  FileChannel& operator=(const FileChannel&) = delete;

  // The table to open a stream on: the current one, or, when it has failed
  // (and the pump has not made the next yet) and the channel is still open,
  // a new one in its place.
  std::shared_ptr<stream::StreamTable> table();
  // The current table as it is, failed or not.
  std::shared_ptr<stream::StreamTable> current();
  // The current table once it is another than `seen` or the channel has
  // closed, waiting at most `wait`.
  std::shared_ptr<stream::StreamTable> next_table(const std::shared_ptr<stream::StreamTable>& seen,
                                                  std::chrono::milliseconds wait);
  // How many tables were made anew so far.
  std::uint64_t generation();
  // Fails the current table with `reason` for good: no table is made after
  // it, and the thread feeding the channel ends.
  void close(std::string_view reason);
  bool closed();

  // Body of thread "tr-files-chan": feeds received datagrams (up to 256 per
  // wake) into the current table and ticks it every 5 ms, follows the other
  // computer to a table it made anew and tells it of one made here, until
  // the channel closes or is gone.
  // `tell` is the thread's own sink, for telling the other computer.
  static void pump(std::weak_ptr<FileChannel> channel, DatagramReceive receive,
                   std::shared_ptr<stream::DatagramSink> tell);

 private:
  // Under mu_: the table of `generation` in place of the current one, which
  // is returned to be failed once the lock is let go.
  std::shared_ptr<stream::StreamTable> replace_locked(std::uint64_t generation);
  // In place of `failed`, when it is still current: a new table, the next
  // generation, which the other computer is told of.
  void renew(const std::shared_ptr<stream::StreamTable>& failed);
  // The other computer talks on table `generation`, newer than the current one.
  void follow(std::uint64_t generation);

  const std::function<std::unique_ptr<stream::DatagramSink>()> make_sink_;
  const std::uint64_t first_id_;
  const bool initiator_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<stream::StreamTable> table_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  // A table was made here: the pump tells the other computer its id.
  std::atomic<bool> tell_{false};
};

// Lays the channel of session `session_id` over `ends` (its sink maker and
// receive side taken) and starts its thread "tr-files-chan"; the error is
// the system's text when the thread cannot start. The thread ends once the
// channel is closed or released.
base::Result<std::shared_ptr<FileChannel>, std::string> start_file_channel(SessionLinkEnds& ends,
                                                                           std::string_view session_id);

// A connector to the other computer's shared folders over the channel: each
// stream goes on the channel's table of the moment (made anew when it had
// failed).
std::shared_ptr<files::StreamConnector> shared_folders_connector(std::shared_ptr<FileChannel> channel);

// What a person is told of a failure over the file link: when the link
// broke under it (its table failed by itself, or the other computer made it
// anew) kFileLinkBroke with `text` as the details, else `text` as it is.
std::string file_link_failure_text(std::string text);

// How a file peer is reached over a session's endpoint; the clipboard
// hand-off, which keeps the endpoints, supplies the implementation.
class SessionFileLinks {
 public:
  virtual ~SessionFileLinks() = default;
  // A connector to the other computer's local file service, or kNoFileLink.
  virtual base::Result<std::shared_ptr<files::StreamConnector>, std::string> connector(
      const std::string& session_id) = 0;
};

}  // namespace tr::session_files
