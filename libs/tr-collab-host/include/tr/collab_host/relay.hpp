#pragma once
// The relay link: a collaboration session's link to the other computer of the
// live remote session with the same id. Reliable messages go over a reliable
// stream of the session's secure link (the COLL lane, through tr-link's
// collaboration relay); unreliable ones go as single datagrams on the PRES
// lane, at most 1140 bytes each.
//
// A relay has three threads: "tr-files-chan" feeds the lane's datagrams to the
// relay's stream table, "tr-collab-tx" and "tr-collab-rx" move messages
// between the relay's queues and the streams. All three end when the relay is
// released (its endpoint is failed with "channel closed" and its pump flag
// raised) or when the session's link stops.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tr/collab/wire.hpp"
#include "tr/collab_host/state.hpp"
#include "tr/link/collab_relay.hpp"
#include "tr/link/media_link.hpp"

namespace tr::ipc {
struct VideoState;
}

namespace tr::collab_host {

inline constexpr const char* kConnectionIdPrefix = "tr-collab-rel/";
inline constexpr const char* kRelayReleasedText = "channel closed";

// The live remote sessions of the process, as the relay needs them.
class RemoteSessions {
 public:
  virtual ~RemoteSessions() = default;
  // The session's link while it is live (none when the id names no live
  // remote session or its link is not up yet).
  virtual std::optional<link::LinkHandle> live_link(std::string_view session_id) = 0;
};

// Over the engine of the video state (none: nothing is live).
std::shared_ptr<RemoteSessions> engine_remote_sessions(std::shared_ptr<ipc::VideoState> video);

// The first 8 bytes, most significant first, of BLAKE3("tr-collab-rel/" + id):
// both computers of a session derive the same id.
std::uint64_t relay_connection_id(std::string_view session_id);

struct CollabRelay {
  CollabRelay() = default;
  CollabRelay(const CollabRelay&) = delete;
  CollabRelay& operator=(const CollabRelay&) = delete;
  // Fails the endpoint and stops the datagram pump; the relay threads end.
  ~CollabRelay();

  std::mutex mutex;
  link::CollabRelayLink link;  // queues, queued bytes, down flag, endpoint
  std::shared_ptr<std::atomic<bool>> pump_stop = std::make_shared<std::atomic<bool>>(false);
};

// Up while neither relay thread has failed and the endpoint has no failure.
bool relay_up(CollabRelay& relay);

// Starts a relay over the link's lanes; none when a thread cannot start.
std::shared_ptr<CollabRelay> start_collab_relay(const link::LinkHandle& session_link, std::string_view session_id);

class RelayLink final : public collab::CollabLink {
 public:
  RelayLink(link::LaneHandle datagrams, std::shared_ptr<CollabRelay> relay)
      : datagrams_(std::move(datagrams)), relay_(std::move(relay)) {}
  base::Result<void, collab::LinkError> send(std::string message) override;
  base::Result<std::optional<std::string>, collab::LinkError> try_recv() override;
  base::Result<void, collab::LinkError> send_unreliable(std::string message) override;
  base::Result<std::optional<std::string>, collab::LinkError> try_recv_unreliable() override;

 private:
  link::LaneHandle datagrams_;
  std::shared_ptr<CollabRelay> relay_;
};

// collab_attach_presence: true when a relay link to the other computer is
// registered, false (and nothing changed) when no remote session with this id
// is live. A second attach keeps an up relay and replaces the relay link.
bool attach_relay_link(const CollabEnv& env, std::string_view session_id, std::optional<u64> peer_actor);

}  // namespace tr::collab_host
