#pragma once
// One session's hand-off service on one computer: the offers this computer
// made (served when the other computer pulls them), the offers it received
// (pasted by the user), and the file servers of the pastes running here. One
// thread accepts the streams the other computer opens; each stream is handled
// on a detached thread of its own.
//
// The three collections each have their own mutex, held only around list or
// map work; never two at once, never across stream, file or network work or
// a callback.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tr/cliphandoff/manifest.hpp"
#include "tr/cliphandoff/messages.hpp"
#include "tr/cliphandoff/share_ask.hpp"
#include "tr/files/byte_stream.hpp"
#include "tr/files/file_server.hpp"
#include "tr/files/transfer_records.hpp"
#include "tr/session_files/endpoint.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::cliphandoff {

inline constexpr std::size_t kMaxQueuedOffers = 8;

struct OutgoingOffer {
  std::string id;
  FileHandoff manifest;  // with the local source paths
  bool recheck = true;   // verify the sources again before serving a pull
};

using OfferCallback = std::function<void(const OfferSummary&)>;

// Serves one file-service connection that `peer`, the other computer of
// session `session_id`, opened to this computer's shared folders, with the
// local file service's folders; its hello must carry a code granted to
// that peer in that session. Returns when the connection ends; a stream it
// cannot serve it closes.
using SharedFolderServer = std::function<files::IoResult(const std::string& session_id, const SessionPeer& peer,
                                                         std::unique_ptr<files::DuplexStream>)>;

// How one session's hand-off answers the other computer's share streams.
struct ShareSide {
  // Empty: file streams to the shared folders are closed unserved.
  SharedFolderServer shared_folders;
  // The other computer's asks for the shared folders go to this computer's
  // person; without both, they are refused at once.
  ShareAskCallback on_ask;
  std::shared_ptr<ShareGrantor> grantor;
};

class HandoffService {
 public:
  HandoffService(std::string session_id, std::shared_ptr<session_files::FileChannel> channel, OfferCallback on_offer,
                 std::uint64_t byte_cap = kByteCap, bool verify = true, SessionPeer peer = {}, ShareSide share = {})
      : session_id(std::move(session_id)),
        byte_cap(byte_cap),
        verify(verify),
        channel(std::move(channel)),
        on_offer(std::move(on_offer)),
        peer(std::move(peer)),
        share(std::move(share)) {}

  const std::string session_id;
  const std::uint64_t byte_cap;
  const bool verify;
  // Streams of its own go on channel->table(); the other computer's arrive
  // on whichever table is current.
  const std::shared_ptr<session_files::FileChannel> channel;
  const OfferCallback on_offer;
  // The other computer, as the session knows it.
  const SessionPeer peer;
  const ShareSide share;
  ShareAsks share_asks;
  // How long an ask waits for the person; set before the session is used.
  std::chrono::milliseconds share_ask_wait{kShareAskWait};

  std::mutex outgoing_mu;
  std::deque<OutgoingOffer> outgoing;
  std::mutex incoming_mu;
  std::deque<OfferMsg> incoming;
  std::mutex pastes_mu;
  std::unordered_map<std::string, std::shared_ptr<files::FileServer>> pastes;
  std::atomic<bool> closed{false};

  // Appends and trims to the last eight.
  void push_outgoing(OutgoingOffer offer);
  void remove_outgoing(const std::string& id);
  void push_incoming(OfferMsg offer);
  // The received offers, oldest first.
  std::vector<OfferSummary> pending_offers();
};

// Body of thread "tr-cliphandoff": accepts streams until the service or its
// channel is closed, waking at least every 200 ms; a table that failed is
// waited out until the channel has made another.
void accept_handoff_streams(std::shared_ptr<HandoffService> service);

// Handles one stream the other computer opened (offer, pull, file or share stream).
base::Result<void, IoError> serve_handoff_stream(const std::shared_ptr<HandoffService>& service,
                                                 stream::StreamHandle stream);

}  // namespace tr::cliphandoff
