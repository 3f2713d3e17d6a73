#pragma once
// The clipboard hand-off of each live session: the session's files channel
// (tr/session_files/endpoint.hpp: the reliable-stream table over the
// session's link, made anew when it failed, and its thread "tr-files-chan")
// and the session's HandoffService with its accept thread "tr-cliphandoff".
// CliphandoffState maps session ids to them.
//
// Lock order: CliphandoffState's mutex, then the channel's, then a table's
// own lock (a channel may be closed while the state's mutex is held).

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
#include "tr/session_files/endpoint.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::cliphandoff {

inline constexpr const char* kHandoffClosed = "clipboard hand-off closed";

// One attached session: its service and its files channel. Dropping the
// last reference tears it down: the service is closed, the channel closed
// with "clipboard hand-off closed" (its table fails, its pump ends).
struct HandoffLink {
  std::shared_ptr<HandoffService> service;
  std::shared_ptr<session_files::FileChannel> channel;

  HandoffLink(std::shared_ptr<HandoffService> s, std::shared_ptr<session_files::FileChannel> c)
      : service(std::move(s)), channel(std::move(c)) {}
  ~HandoffLink();
  // The session has ended: every stream of the link fails now, waking
  // whatever waits on one, although commands may still hold the link.
  void close();
  HandoffLink(const HandoffLink&) = delete;
  HandoffLink& operator=(const HandoffLink&) = delete;
};

class CliphandoffState {
 public:
  std::shared_ptr<HandoffLink> find(std::string_view session_id);
  // Adds the link unless the session already has one; false then.
  bool insert_if_absent(const std::string& session_id, std::shared_ptr<HandoffLink> link);
  // Closes and releases the session's entry (the rest of the teardown runs
  // once the last holder lets go).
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
// files channel, or "This session has no file link to the other computer.".
// Its streams fail once the session's hand-off is torn down.
base::Result<std::shared_ptr<files::StreamConnector>, std::string> shared_folders_connector(
    CliphandoffState& state, std::string_view session_id);

struct AttachEnv {
  std::shared_ptr<CliphandoffState> state;
  std::shared_ptr<session_files::SessionLinks> links;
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

}  // namespace tr::cliphandoff
