#pragma once
// The clipboard hand-off of each live session: a reliable-stream endpoint
// over the session's link, the thread "tr-files-chan" that feeds it the
// link's stream datagrams, and the session's HandoffService with its accept
// thread "tr-cliphandoff". CliphandoffState maps session ids to them.
//
// Lock order: CliphandoffState's mutex, then an endpoint's own lock (a table
// may be failed while the state's mutex is held).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/cliphandoff/service.hpp"
#include "tr/files/stream.hpp"
#include "tr/stream/datagram_sink.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::cliphandoff {

inline constexpr const char* kNoFileLink = "This session has no file link to the other computer.";
inline constexpr const char* kHandoffClosed = "clipboard hand-off closed";
inline constexpr const char* kChannelClosed = "channel closed";

// Received stream datagrams of a session's link: up to `max` into `out`,
// waiting up to `wait` for the first; the count taken.
using DatagramReceive =
    std::function<std::size_t(std::vector<base::Bytes>& out, std::size_t max, std::chrono::milliseconds wait)>;

// What the attachment takes of a session's link: a sink that sends on it, a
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

// One attached session. Dropping the last reference tears it down: the
// service is closed, the table failed with "clipboard hand-off closed", the
// pump stopped.
struct HandoffLink {
  std::shared_ptr<HandoffService> service;
  std::shared_ptr<stream::StreamTable> table;
  std::shared_ptr<std::atomic<bool>> stop;

  HandoffLink(std::shared_ptr<HandoffService> s, std::shared_ptr<stream::StreamTable> t,
              std::shared_ptr<std::atomic<bool>> f)
      : service(std::move(s)), table(std::move(t)), stop(std::move(f)) {}
  ~HandoffLink();
  HandoffLink(const HandoffLink&) = delete;
  HandoffLink& operator=(const HandoffLink&) = delete;
};

class CliphandoffState {
 public:
  std::shared_ptr<HandoffLink> find(std::string_view session_id);
  // Adds the link unless the session already has one; false then.
  bool insert_if_absent(const std::string& session_id, std::shared_ptr<HandoffLink> link);
  // Removes and releases the session's entry (the teardown runs once the
  // last holder lets go).
  void remove(std::string_view session_id);
  std::size_t size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HandoffLink>> links_;
};

// The session's link, or "This session has no file link to the other computer.".
base::Result<std::shared_ptr<HandoffLink>, std::string> cliphandoff_session_link(CliphandoffState& state,
                                                                                 std::string_view session_id);

// A connector to the other computer's shared folders over the session's
// link, or "This session has no file link to the other computer.". Its
// streams fail once the session's hand-off is torn down.
base::Result<std::shared_ptr<files::StreamConnector>, std::string> shared_folders_connector(
    CliphandoffState& state, std::string_view session_id);

// The first 8 bytes (most significant first) of BLAKE3("tr-cliphandoff/" + id).
std::uint64_t handoff_connection_id(std::string_view session_id);
stream::StreamTableConfig handoff_table_config();

struct AttachEnv {
  std::shared_ptr<CliphandoffState> state;
  std::shared_ptr<SessionLinks> links;
  // The announcement of offers received in this session.
  std::function<OfferCallback(const std::string& session_id)> offer_callback;
  // Serves the other computer's file streams to this computer's shared
  // folders; empty: such streams are closed unserved.
  SharedFolderServer shared_folders;
  // The announcement of the other computer's asks for the shared folders,
  // and the grants this computer's person's answers make and end.
  std::function<ShareAskCallback(const std::string& session_id)> share_ask_callback;
  std::shared_ptr<ShareGrantor> share_grantor;
  std::chrono::milliseconds window{15'000};
  std::chrono::milliseconds poll{100};
};

// Body of thread "tr-cliphandoff-attach": waits up to the window for the
// session's link and attaches the hand-off once. Its outcome shows only as
// the state's entry, or as "tovak-remote: clipboard file hand-off not
// available for {}: {}" on standard error.
void attach_cliphandoff(const AttachEnv& env, const std::string& session_id);

// Body of thread "tr-files-chan": feeds received datagrams (up to 256 per
// wake) into the table and ticks it every 5 ms until `stop` is set.
void pump_stream_datagrams(DatagramReceive receive, std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<stream::StreamTable> table);

}  // namespace tr::cliphandoff
