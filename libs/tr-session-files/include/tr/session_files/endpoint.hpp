#pragma once
// A session's file stream endpoint: the reliable-stream table laid over the
// FILE lane of the session's link, and the thread "tr-files-chan" that feeds
// it the lane's datagrams. Both computers of a session derive the same
// connection id from the session id; the one that opened the session as the
// viewer is the initiator. Every stream on it begins with a prefix
// (frame.hpp); file streams are session_stream.hpp's.
//
// The clipboard hand-off attaches one endpoint per live session and keeps it
// (tr/cliphandoff/attachment.hpp); the file commands reach the other
// computer's shared folders over it through SessionFileLinks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// What the endpoint takes of a session's link: a sink that sends on it, a
// receive side, whether this computer opened the session as the viewer, and
// the computer at its other end.
struct SessionLinkEnds {
  std::unique_ptr<stream::DatagramSink> sink;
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

// The first 8 bytes (most significant first) of BLAKE3("tr-cliphandoff/" + id).
std::uint64_t handoff_connection_id(std::string_view session_id);
stream::StreamTableConfig handoff_table_config();

// A running endpoint: its table, and the flag that stops its pump.
struct FileEndpoint {
  std::shared_ptr<stream::StreamTable> table;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Lays the endpoint of session `session_id` over `ends` (sink and receive
// side taken) and starts its thread "tr-files-chan"; the error is the
// system's text when the thread cannot start.
base::Result<FileEndpoint, std::string> start_file_endpoint(SessionLinkEnds& ends, std::string_view session_id);

// Body of thread "tr-files-chan": feeds received datagrams (up to 256 per
// wake) into the table and ticks it every 5 ms until `stop` is set.
void pump_stream_datagrams(DatagramReceive receive, std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<stream::StreamTable> table);

// A connector to the other computer's shared folders over the endpoint; its
// streams fail once the endpoint's table has failed.
std::shared_ptr<files::StreamConnector> shared_folders_connector(std::shared_ptr<stream::StreamTable> table);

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
